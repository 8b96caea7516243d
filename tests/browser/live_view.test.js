// Live listening and live video in a real browser against the real binary: real arecord capturing the
// paced sine of a private PulseAudio daemon, and the camera stand-in (the ffmpeg double turns the
// listed /dev/video0 into a paced test picture; the suite runs in a private /dev, see ns/live_view.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BASE, launchBrowser, logIn, screenshot, startAppliance, startPulse } from './harness.js';

const FAKES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fakes');

let appliance;
let browser;
let pulse;

before(async () => {
  pulse = startPulse();
  process.env.PATH = `${FAKES}:${process.env.PATH}`;
  process.env.SONARCH_FAKE_CAMERAS = '/dev/video0';
  appliance = await startAppliance();
  // Chromium buffers about 220 KB of an endless WAV before it plays: the channels are 48000 Hz stereo.
  browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
});

after(async () => {
  if (browser) await browser.close();
  if (appliance) await appliance.stop();
  if (pulse) pulse.stop();
});

// The appliance's live children: arecord of a live stream ("-t raw") or any ffmpeg.
function liveChildren(kind) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    let argv;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      argv = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch (err) {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z' || Number(fields[1]) !== appliance.pid) continue;
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    if (kind === 'arecord' && comm === 'arecord' && argv.includes('raw')) found.push(Number(entry));
    if (kind === 'ffmpeg' && comm === 'ffmpeg') found.push(Number(entry));
  }
  return found;
}

async function waitCount(kind, count, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (liveChildren(kind).length === count) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what}: ${liveChildren(kind).length} ${kind} instead of ${count}\n${appliance.log().slice(-3000)}`);
}

async function channelPage() {
  const page = await logIn(browser);
  for (const body of [
    { channel_id: 'st48k', channel_type: 'audio', device: 'default', sample_rate: 48000, channels: 2 },
    { channel_id: 'cam', channel_type: 'both', device: 'default', sample_rate: 48000, channels: 2,
      video_device: '/dev/video0', video_resolution: '320x240', video_framerate: 25 },
    { channel_id: 'nocam', channel_type: 'video', video_device: '' },
  ]) {
    const r = await page.request.post(BASE + '/api/channels', { data: body });
    assert.equal(r.status(), 200, await r.text());
  }
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#activeChannelSelect option').length >= 5);
  return page;
}

async function select(page, id) {
  await page.selectOption('#activeChannelSelect', id);
  await page.waitForFunction((cid) => document.getElementById('channelInfo').textContent.includes(cid), id);
}

const audioPlaying = () => {
  const a = document.getElementById('liveAudio');
  return a && !a.paused && a.currentTime > 0.5;
};

test('live audio plays, stops the server\'s arecord, and a double start leaves one', async () => {
  const page = await channelPage();
  await select(page, 'st48k');
  assert.equal(await page.isVisible('#liveAudioCard'), true);
  assert.equal(await page.isVisible('#liveVideoCard'), false);
  await page.click('#playLiveBtn');
  await page.waitForFunction(audioPlaying, null, { timeout: 30000 });
  assert.equal(await page.textContent('#liveStatus'), '🎵 Воспроизведение...');
  await page.waitForFunction(() => document.body.textContent.includes('Начато онлайн прослушивание канала st48k'));
  const src = await page.$eval('#liveAudio', (a) => a.getAttribute('src'));
  assert.match(src, /^\/api\/live-stream\?channel=st48k&nocache=\d+$/);
  await waitCount('arecord', 1, 'one stream while playing');
  await page.fill('#liveVolume', '40');
  await page.dispatchEvent('#liveVolume', 'input');
  assert.equal(await page.textContent('#volumeValue'), '40%');
  await screenshot(page, 'live-audio');

  await page.click('#stopLiveBtn');
  assert.equal(await page.textContent('#liveStatus'), 'Остановлено');
  assert.equal(await page.isDisabled('#playLiveBtn'), false);
  await waitCount('arecord', 0, 'stop ends the request and the server\'s program');

  // Two starts in a row: the first stream is dropped, one stays.
  await page.evaluate(() => {
    document.getElementById('playLiveBtn').disabled = false;
    document.getElementById('playLiveBtn').click();
    document.getElementById('playLiveBtn').disabled = false;
    document.getElementById('playLiveBtn').click();
  });
  await page.waitForFunction(audioPlaying, null, { timeout: 30000 });
  await waitCount('arecord', 1, 'a double start');
  await page.waitForTimeout(2000);
  assert.equal(liveChildren('arecord').length, 1);
  await page.click('#stopLiveBtn');
  await waitCount('arecord', 0, 'stop after a double start');
  await page.context().close();
});

test('live video plays; leaving the tab stops both views', async () => {
  const page = await channelPage();
  await select(page, 'cam');
  await page.waitForFunction(() => getComputedStyle(document.getElementById('liveVideoCard')).display !== 'none');
  await page.click('#playVideoStreamBtn');
  await page.waitForFunction(() => {
    const v = document.getElementById('videoStream');
    return v && !v.paused && v.readyState >= 2 && v.currentTime > 0.5;
  }, null, { timeout: 60000 });
  assert.equal(await page.textContent('#videoStreamStatus'), '📹 Воспроизведение...');
  await page.waitForFunction(() => document.body.textContent.includes('Начат просмотр видео канала cam'));
  const dims = await page.$eval('#videoStream', (v) => [v.videoWidth, v.videoHeight]);
  assert.deepEqual(dims, [320, 240]);
  await waitCount('ffmpeg', 1, 'one ffmpeg while showing');
  await screenshot(page, 'live-video');

  await page.click('#playLiveBtn');
  await page.waitForFunction(audioPlaying, null, { timeout: 30000 });
  await waitCount('arecord', 1, 'live audio beside the video');

  await page.click('.tab-btn[data-tab=archive]');
  await waitCount('ffmpeg', 0, 'leaving the status tab ends the video stream');
  await waitCount('arecord', 0, 'leaving the status tab ends live listening');
  await page.click('.tab-btn[data-tab=channel]');
  assert.equal(await page.textContent('#videoStreamStatus'), 'Остановлено');
  assert.equal(await page.isVisible('#videoStreamContainer'), false);
  await page.context().close();
});

test('a refused video stream shows the HEAD status and leaves the player stopped', async () => {
  const page = await channelPage();
  await select(page, 'nocam');
  await page.click('#playVideoStreamBtn');
  await page.waitForFunction(() => document.body.textContent
    .includes('Ошибка подключения к видеопотоку: Stream not available (400)'), null, { timeout: 15000 });
  assert.equal(await page.textContent('#videoStreamStatus'), 'Остановлено');
  assert.equal(await page.isDisabled('#playVideoStreamBtn'), false);
  assert.equal(await page.isDisabled('#stopVideoStreamBtn'), true);
  assert.equal(liveChildren('ffmpeg').length, 0);
  await page.context().close();
});

test('closing the page ends both streams', async () => {
  const page = await channelPage();
  await select(page, 'cam');
  await page.click('#playLiveBtn');
  await page.click('#playVideoStreamBtn');
  await page.waitForFunction(audioPlaying, null, { timeout: 30000 });
  await waitCount('ffmpeg', 1, 'video while the page is open', 60000);
  await page.close({ runBeforeUnload: true });
  await waitCount('ffmpeg', 0, 'a closed page leaves no ffmpeg');
  await waitCount('arecord', 0, 'a closed page leaves no arecord');
  await page.context().close();
});
