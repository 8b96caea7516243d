// Channel settings, start and stop, and the archive in a real browser against the real binary, with
// real arecord capturing a paced sine from a private PulseAudio daemon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BASE, logIn, screenshot, suiteSetup } from './harness.js';

const HOSTILE_NAME = '<img src=x onerror=alert(1)>';

const suite = suiteSetup({ withPulse: true });
const loggedIn = () => logIn(suite.browser);

test('configure, record, find, download and delete a recording', async () => {
  const page = await loggedIn();
  // Listing loads in flight: each one that lands re-renders the list and clears the selection.
  let listings = 0;
  const isListing = (r) => new URL(r.url()).pathname === '/api/recordings';
  page.on('request', (r) => { if (isListing(r)) listings += 1; });
  page.on('requestfinished', (r) => { if (isListing(r)) listings -= 1; });
  page.on('requestfailed', (r) => { if (isListing(r)) listings -= 1; });
  const alerts = [];
  page.on('dialog', async (d) => {
    if (d.type() === 'alert') alerts.push(d.message());
    await d.accept();
  });
  const statusFrames = [];
  page.on('websocket', (ws) => {
    ws.on('framereceived', (f) => {
      try {
        const msg = JSON.parse(f.payload);
        if (msg.type === 'status') statusFrames.push(msg);
      } catch (err) {
        // not JSON
      }
    });
  });

  // Settings: the first default channel gets a hostile name, the paced device and long files.
  await page.click('.tab-btn[data-tab=settings]');
  await page.waitForFunction(() => document.querySelectorAll('#channelSelect option').length >= 2);
  await page.selectOption('#channelSelect', 'channel1');
  await page.waitForFunction(() => document.getElementById('channelName').value !== '');
  await page.fill('#channelName', HOSTILE_NAME);
  await page.selectOption('#channelType', 'audio');
  await page.evaluate(() => {
    const sel = document.getElementById('device');
    if (![...sel.options].some((o) => o.value === 'default')) {
      const o = document.createElement('option');
      o.value = 'default';
      o.textContent = 'default';
      sel.appendChild(o);
    }
    sel.value = 'default';
  });
  await page.selectOption('#format', 'low');
  await page.fill('#duration', '4000');
  await page.click('#saveChannelConfigBtn');
  await page.waitForFunction(() => document.body.textContent.includes('Настройки аудио канала')
    || document.body.textContent.includes('Настройки сохранены'));
  assert.equal(await page.inputValue('#duration'), '3600', 'the duration is clamped in the form');
  const stored = await (await page.request.get(BASE + '/api/config?channel=channel1')).json();
  assert.equal(stored.channel_name, HOSTILE_NAME);
  assert.equal(stored.duration, 3600);
  assert.equal(stored.sample_rate, 16000);

  // The name shows as text in the selects and the channel cards.
  await page.waitForFunction((name) => [...document.querySelectorAll('#channelSelect option')]
    .some((o) => o.textContent.includes(name)), HOSTILE_NAME);
  await page.waitForFunction((name) => document.getElementById('channelsList').textContent.includes(name), HOSTILE_NAME);
  assert.equal(await page.$$eval('img', (imgs) => imgs.length), 0, 'no element was made from the name');
  await screenshot(page, 'channel-settings');

  // Channel state: start, see it recording in the status block and on the feed, stop.
  await page.click('.tab-btn[data-tab=channel]');
  await page.selectOption('#activeChannelSelect', 'channel1');
  await page.waitForFunction(() => !document.getElementById('startBtn').disabled);
  await page.click('#startBtn');
  await page.waitForFunction(() => document.getElementById('statusText').textContent === '🔴 Идёт запись',
    null, { timeout: 30000 });
  assert.equal(await page.isDisabled('#startBtn'), true);
  assert.equal(await page.isDisabled('#stopBtn'), false);
  const currentFile = (await page.textContent('#currentFile')).trim();
  assert.match(currentFile, /\.wav$/);
  const deadline = Date.now() + 15000;
  while (!statusFrames.some((m) => m.recording === true) && Date.now() < deadline) {
    await page.waitForTimeout(100);
  }
  assert.ok(statusFrames.some((m) => m.recording === true), 'the feed reports the recording');
  const activeText = await page.$eval('#activeChannelSelect', (s) => s.options[s.selectedIndex].textContent);
  assert.ok(activeText.includes(HOSTILE_NAME) && activeText.startsWith('🔴'), activeText);
  await screenshot(page, 'recording');
  await page.waitForTimeout(2500);
  await page.click('#stopBtn');
  await page.waitForFunction(() => document.getElementById('statusText').textContent === '⚫ Остановлена',
    null, { timeout: 30000 });

  const file = path.join(suite.appliance.workdir, 'recordings', 'channel1', currentFile);
  const size = fs.statSync(file).size;
  assert.ok(size > 44 + 64000, `about two seconds of audio, got ${size} bytes`);

  // Archive: the file is listed, downloads whole, and is deleted.
  await page.click('.tab-btn[data-tab=archive]');
  const item = page.locator('.recording-item', { hasText: currentFile });
  await item.waitFor({ timeout: 15000 });
  assert.ok((await item.textContent()).includes('channel1'));
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    item.locator('button', { hasText: '💾 Скачать' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), currentFile);
  const saved = await download.path();
  assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(file));
  await page.waitForFunction((name) => document.body.textContent.includes(`Скачивание файла "${name}" начато`),
    currentFile);

  // The Stop and the tab each reload the listing, and a reload replaces the entries and clears the
  // selection, whenever it lands. Select, and delete while the selection holds; select again after a
  // reload took it away.
  const quiet = Date.now() + 15000;
  while (listings > 0 && Date.now() < quiet) await page.waitForTimeout(50);
  const selectBy = Date.now() + 30000;
  for (;;) {
    try {
      await item.locator('.recording-checkbox').check({ timeout: 2000 });
      await page.waitForFunction(() => document.getElementById('selectedCount').textContent === 'Выбрано: 1',
        null, { timeout: 2000 });
      await page.locator('#deleteSelectedBtn').click({ timeout: 2000 });
      break;
    } catch (err) {
      if (Date.now() > selectBy) throw err;
    }
  }
  await page.waitForFunction(() => document.body.textContent.includes('Удалено 1 из 1 записей'));
  await page.waitForFunction(() => document.getElementById('recordingsList').textContent.includes('Нет записей'));
  assert.equal(fs.existsSync(file), false);
  await screenshot(page, 'archive-after-delete');

  assert.deepEqual(alerts, [], 'no script ran from the channel name');
  await page.context().close();
});

test('a refused start shows the error envelope as text', async () => {
  const page = await loggedIn();
  await page.request.post(BASE + '/api/channels', { data: { channel_id: 'channel2', device: 'hw:9,0' } });
  await page.selectOption('#activeChannelSelect', 'channel2');
  await page.waitForFunction(() => !document.getElementById('startBtn').disabled);
  await page.click('#startBtn');
  await page.waitForFunction(() => document.body.textContent.includes('Ошибка: {"error":true'), null,
    { timeout: 30000 });
  assert.equal(await page.textContent('#statusText'), '⚫ Остановлена');
  await page.context().close();
});

test('channel numbering, format rates, the device cache and the save checks', async () => {
  const page = await loggedIn();
  const calc = await page.evaluate(async () => {
    const m = await import('/static/js/modules/channels.js');
    return {
      gap: m.nextChannelNumber([{ id: 'channel1' }, { id: 'channel3' }]),
      none: m.nextChannelNumber([]),
      order: m.sortChannels([{ id: 'channel10' }, { id: 'x' }, { id: 'channel2' }]).map((c) => c.id),
      rates: ['economy', 'low', 'medium', 'high', 'other'].map(m.sampleRateForFormat),
    };
  });
  assert.deepEqual(calc, { gap: 2, none: 1, order: ['x', 'channel2', 'channel10'], rates: [8000, 16000, 22050, 48000, 16000] });

  const requests = [];
  page.on('request', (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  await page.click('.tab-btn[data-tab=settings]');
  await page.waitForFunction(() => document.querySelectorAll('#channelSelect option').length >= 2);
  const devicesBefore = requests.filter((r) => r === 'GET /api/devices').length;
  await page.click('#scanDevicesBtn');
  await page.waitForTimeout(300);
  await page.click('#scanDevicesBtn');
  await page.waitForTimeout(300);
  assert.equal(requests.filter((r) => r === 'GET /api/devices').length, devicesBefore + 2, 'the refresh is forced');
  await page.selectOption('#channelSelect', 'channel2');
  await page.waitForTimeout(500);
  assert.equal(requests.filter((r) => r === 'GET /api/devices').length, devicesBefore + 2, 'selection reuses the list');

  // An audio channel without a device is stopped in the browser.
  await page.selectOption('#channelType', 'audio');
  await page.evaluate(() => { document.getElementById('device').value = ''; });
  const posts = requests.filter((r) => r === 'POST /api/channels').length;
  await page.click('#saveChannelConfigBtn');
  await page.waitForFunction(() => document.body.textContent.includes('Для аудио записи выберите аудио устройство'));
  assert.equal(requests.filter((r) => r === 'POST /api/channels').length, posts);

  // Format "medium" is saved with 22050 Hz.
  await page.evaluate(() => {
    const sel = document.getElementById('device');
    const o = document.createElement('option');
    o.value = 'null';
    o.textContent = 'null';
    sel.appendChild(o);
    sel.value = 'null';
  });
  await page.selectOption('#format', 'medium');
  await page.click('#saveChannelConfigBtn');
  await page.waitForFunction(() => document.body.textContent.includes('канала и расписание сохранены')
    || document.body.textContent.includes('Настройки сохранены'));
  const cfg = await (await page.request.get(BASE + '/api/config?channel=channel2')).json();
  assert.equal(cfg.sample_rate, 22050);
  assert.equal(cfg.format, 'medium');
  await page.context().close();
});
