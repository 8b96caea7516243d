// The video-mix module in a real browser against the real binary, with the camera stand-in (a private
// /dev from ns/video_mix.sh, the ffmpeg double for /dev/video0) and a PulseAudio sine for the channel's
// arecord and the mix's audio. The delivered page has no mix panel; the test adds one with the ids the
// module works on, which the page then binds, and drives it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BASE, logIn, screenshot, suiteSetup } from './harness.js';

const FAKES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakes');
const PANEL_IDS = ['videoMixDevice', 'videoMixResolution', 'videoMixFramerate', 'videoMixBitrate',
  'videoMixBitrateValue', 'videoMixAudioOffset', 'videoMixAudioOffsetValue', 'startVideoMixBtn', 'stopVideoMixBtn',
  'videoMixStatus', 'videoMixCurrentFile'];

// The appliance inherits these: the doubles first on PATH, /dev/video0 as the listed camera.
process.env.PATH = `${FAKES}:${process.env.PATH}`;
process.env.SONARCH_FAKE_CAMERAS = '/dev/video0';
const suite = suiteSetup({ withPulse: true });

// Adds the panel; the entry script binds its buttons and sliders itself (once each, on the next
// binding pass), through the same module instance.
async function addPanel(page) {
  await page.evaluate(async (ids) => {
    const panel = document.createElement('div');
    panel.id = 'testMixPanel';
    for (const id of ids) {
      const tag = id.endsWith('Btn') ? 'button' : id.endsWith('Value') || id === 'videoMixStatus'
        || id === 'videoMixCurrentFile' ? 'span' : 'input';
      const el = document.createElement(tag);
      el.id = id;
      if (id === 'videoMixBitrate' || id === 'videoMixAudioOffset') el.type = 'range';
      if (id === 'videoMixBitrate') { el.min = '500'; el.max = '8000'; el.value = '1500'; }
      if (id === 'videoMixAudioOffset') { el.min = '-500'; el.max = '500'; el.value = '0'; }
      panel.appendChild(el);
    }
    document.body.appendChild(panel);
  }, PANEL_IDS);
  for (const id of ['startVideoMixBtn', 'stopVideoMixBtn', 'videoMixBitrate', 'videoMixAudioOffset']) {
    await page.waitForSelector(`#${id}[data-bound]`, { state: 'attached' });
  }
}

function notified(page, text) {
  return page.waitForFunction((t) => [...document.querySelectorAll('.notification')].some((n) => n.textContent === t),
    text, { timeout: 30000 });
}

test('the delivered page has no mix controls', async () => {
  const page = await logIn(suite.browser);
  for (const id of PANEL_IDS) assert.equal(await page.$(`#${id}`), null, id);
  await page.close();
});

test('start, poll and stop a mix from the module', async () => {
  const page = await logIn(suite.browser);
  const starts = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/video/mix/start')) starts.push(JSON.parse(r.postData()));
  });
  await page.waitForFunction(() => document.querySelectorAll('#activeChannelSelect option').length >= 2);
  await page.selectOption('#activeChannelSelect', 'channel1');
  let r = await page.request.post(BASE + '/api/channels', { data: { channel_id: 'channel1', device: 'default', duration: 3600 } });
  assert.equal(r.status(), 200);
  r = await page.request.post(BASE + '/api/start?channel=channel1');
  assert.equal(r.status(), 200, await r.text());

  await addPanel(page);
  assert.equal(await page.textContent('#videoMixBitrateValue'), '1500', 'the slider shows its value');
  await page.click('#startVideoMixBtn');
  await notified(page, 'Укажите видео устройство');
  assert.equal(starts.length, 0, 'nothing sent without a device');

  await page.fill('#videoMixDevice', '/dev/video0');
  await page.fill('#videoMixFramerate', 'abc');
  await page.click('#startVideoMixBtn');
  await notified(page, 'Синхронная запись запущена');
  assert.deepEqual(starts[0], {
    channel_id: 'channel1', video_device: '/dev/video0', width: 1280, height: 720, framerate: 30, bitrate: 1500,
    audio_offset: 0, auto_restart: false,
  });
  assert.equal(await page.textContent('#videoMixStatus'), '🔴 Идёт запись');
  assert.equal(await page.isDisabled('#startVideoMixBtn'), true);
  assert.equal(await page.isDisabled('#stopVideoMixBtn'), false);
  await page.waitForFunction(() => /_mixed\.mp4$/.test(document.getElementById('videoMixCurrentFile').textContent),
    null, { timeout: 30000 });
  const status = await (await page.request.get(BASE + '/api/video/mix/status?channel=channel1')).json();
  assert.equal(status.active, true);
  assert.equal(await page.textContent('#videoMixCurrentFile'), status.output_file);
  await screenshot(page, 'video-mix-running');
  const file = path.join(suite.appliance.workdir, 'recordings', 'channel1', 'videos', status.output_file);
  const grown = Date.now() + 60000;
  while ((!fs.existsSync(file) || fs.statSync(file).size < 50000) && Date.now() < grown) {
    await page.waitForTimeout(200);
  }

  await page.click('#stopVideoMixBtn');
  await notified(page, 'Синхронная запись остановлена');
  assert.equal(await page.textContent('#videoMixStatus'), '⏹ Не активна');
  assert.equal(await page.isDisabled('#startVideoMixBtn'), false);
  assert.deepEqual(await (await page.request.get(BASE + '/api/video/mix/status?channel=channel1')).json(),
    { active: false });
  const probe = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,width,height', '-of',
    'csv=p=0', file], { encoding: 'utf8' });
  assert.match(probe, /^h264,1280,720\naac/);

  // A refusal of the server ("no active mix") shows the failure notice.
  await page.$eval('#stopVideoMixBtn', (b) => { b.disabled = false; b.click(); });
  await notified(page, 'Ошибка остановки');
  assert.equal(starts.length, 1);
  await page.close();
});
