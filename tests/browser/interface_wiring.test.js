// The entry script's wiring in a real browser against the real binary: every module is loaded, the video
// mix controls are bound, the device-settings loads run one after another in their order (at start-up
// and on each visit of the tab), the tab's cards stand in their order, the network module carries the
// binding table's names, the archive's video player reports a failed load, and the listing shows its
// error texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { logIn, suiteSetup } from './harness.js';

const suite = suiteSetup();

const MODULES = ['api.js', 'channels.js', 'devices.js', 'disks.js', 'filebrowser.js', 'liveplayer.js', 'logs.js',
  'network.js', 'openvpn.js', 'player.js', 'recordings.js', 'smb.js', 'storage.js', 'time.js', 'ui.js',
  'video_mix.js', 'video_stream.js', 'vpn_manager.js', 'websocket.js', 'wireguard.js'];

// The device-settings tab's loads, in their order.
const DEVICE_LOADS = ['/api/storage/settings', '/api/ftp/settings', '/api/smb/settings', '/api/openvpn/settings',
  '/api/wireguard/settings', '/api/vpn/settings', '/api/network/interfaces', '/api/time/settings', '/api/disks'];

function notification(page, text) {
  return page.locator('.notification', { hasText: text }).first().waitFor({ timeout: 30000 });
}

// Records, in the order the browser reports them, the start and the end of every request to the API.
function watchRequests(page) {
  const events = [];
  const pathOf = (r) => new URL(r.url()).pathname;
  page.on('request', (r) => events.push(['start', pathOf(r), r.method()]));
  page.on('requestfinished', (r) => events.push(['end', pathOf(r), r.method()]));
  page.on('requestfailed', (r) => events.push(['end', pathOf(r), r.method()]));
  return events;
}

// The device-settings loads among `events`: each starts once the one before it has ended, in their order.
function assertLoadedInOrder(events) {
  const gets = events.filter(([, p, m]) => m === 'GET' && DEVICE_LOADS.includes(p));
  const starts = gets.filter(([kind]) => kind === 'start').map(([, p]) => p);
  assert.deepEqual(starts.filter((p, i) => starts.indexOf(p) === i), DEVICE_LOADS);
  for (let i = 1; i < DEVICE_LOADS.length; i += 1) {
    const prevEnd = events.findIndex(([kind, p, m]) => kind === 'end' && m === 'GET' && p === DEVICE_LOADS[i - 1]);
    const start = events.findIndex(([kind, p, m]) => kind === 'start' && m === 'GET' && p === DEVICE_LOADS[i]);
    assert.ok(prevEnd >= 0 && prevEnd < start, `${DEVICE_LOADS[i]} started before ${DEVICE_LOADS[i - 1]} ended`);
  }
}

async function waitForEnd(page, events, path) {
  const end = Date.now() + 60000;
  while (!events.some(([kind, p]) => kind === 'end' && p === path)) {
    assert.ok(Date.now() < end, `no reply to ${path}`);
    await page.waitForTimeout(50);
  }
}

test('every module is loaded, the mix controls are bound, the device-settings loads run in order', async () => {
  let events;
  const modules = new Set();
  const page = await logIn(suite.browser, {
    prepare: async (p) => {
      events = watchRequests(p);
      p.on('request', (r) => {
        const m = new URL(r.url()).pathname.match(/^\/static\/js\/modules\/(.+)$/);
        if (m) modules.add(m[1]);
      });
      // A mix panel, which the delivered page does not carry, put in before the entry script starts.
      await p.addInitScript(() => {
        document.addEventListener('DOMContentLoaded', () => {
          const panel = document.createElement('div');
          panel.id = 'testMixPanel';
          panel.innerHTML = '<button id="startVideoMixBtn">start</button><button id="stopVideoMixBtn">stop</button>'
            + '<input type="range" id="videoMixBitrate" min="500" max="8000" value="2500">'
            + '<span id="videoMixBitrateValue"></span>';
          document.body.appendChild(panel);
        });
      });
    },
  });
  await waitForEnd(page, events, '/api/disks');
  for (const m of MODULES) assert.ok(modules.has(m), `${m} was not loaded`);
  assert.equal(await page.getAttribute('#startVideoMixBtn', 'data-bound'), 'true');
  assert.equal(await page.getAttribute('#stopVideoMixBtn', 'data-bound'), 'true');
  assert.equal(await page.textContent('#videoMixBitrateValue'), '2500');
  // The bound start checks its fields before it sends anything.
  await page.click('#startVideoMixBtn');
  await page.locator('.notification', { hasText: /Укажите видео устройство|Выберите канал/ }).first()
    .waitFor({ timeout: 30000 });
  assert.ok(!events.some(([, p]) => p === '/api/video/mix/start'));
  assertLoadedInOrder(events);

  // Each visit of the device-settings tab runs the nine loads again, one after another.
  events.length = 0;
  await page.click('.tab-btn[data-tab=storage]');
  await waitForEnd(page, events, '/api/disks');
  assertLoadedInOrder(events);
  await page.context().close();
});

test('the device-settings cards stand in order; the network module carries the binding names', async () => {
  const page = await logIn(suite.browser);
  await page.click('.tab-btn[data-tab=storage]');
  const headings = await page.$$eval('#tab-storage .card > h2', (hs) => hs.map((h) => h.textContent.trim()));
  assert.deepEqual(headings, ['🌐 Управление сетевыми интерфейсами', '🔀 Выбор VPN по умолчанию', '🔒 OpenVPN клиент',
    '🔒 WireGuard клиент', '💾 Настройки хранилища', '📡 FTP Сервер', '📁 SMB клиент (сетевая папка)',
    '⏰ Настройки времени', '💾 Управление дисками', '🔐 Смена пароля']);
  const exported = await page.evaluate(async () => Object.keys(await import('/static/js/modules/network.js')));
  for (const name of ['loadNetworkInterfaces', 'controlInterface', 'scanNetworks', 'connectToWiFi', 'disconnectWiFi',
    'toggleWifiPassword', 'applyIPSettings', 'showIPStatus']) {
    assert.ok(exported.includes(name), `network.js exports no ${name}`);
  }
  await page.waitForSelector('#refreshIpStatusBtn[data-bound]', { state: 'attached' });
  await page.context().close();
});

test('the archive video player reports a failed load of its address', async () => {
  const page = await logIn(suite.browser, {
    prepare: async (p) => {
      // A listing with a video whose file the appliance does not have: its download address answers 404.
      await p.route('**/api/recordings', (route) => route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify([{ id: 1, channel_id: 'channel1', filename: 'missing.mp4', file_type: 'video',
          size: 1000, duration_seconds: 5, created_at: '2026-03-01T10:00:00Z', smb_sent: false }]),
      }));
    },
  });
  const downloads = [];
  page.on('response', (r) => { if (r.url().includes('/api/download/')) downloads.push(r.status()); });
  await page.click('.tab-btn[data-tab=archive]');
  const item = page.locator('.recording-item', { hasText: 'missing.mp4' });
  await item.waitFor({ timeout: 30000 });
  await item.locator('button', { hasText: '▶ Просмотреть' }).click();
  await notification(page, 'Ошибка загрузки видео');
  assert.ok(downloads.includes(404), `the download answered ${downloads}`);
  await page.context().close();
});

test('the archive listing shows its error texts', async () => {
  const cases = [
    { reply: { status: 200, contentType: 'text/plain', body: 'not json' }, text: 'Ошибка: сервер вернул не JSON' },
    { reply: { status: 200, contentType: 'application/json', body: '{"recordings":[]}' },
      text: 'Ошибка: неверный формат данных' },
    { reply: { status: 200, contentType: 'application/json', body: 'null' }, text: 'Ошибка: неверный формат данных' },
    { reply: { status: 500, contentType: 'application/json', body: '{"error":true}' }, text: 'Ошибка загрузки записей' },
  ];
  const page = await logIn(suite.browser);
  await page.click('.tab-btn[data-tab=archive]');
  await page.waitForSelector('#refreshArchiveBtn[data-bound]');
  for (const c of cases) {
    await page.unroute('**/api/recordings');
    await page.route('**/api/recordings', (route) => route.fulfill(c.reply));
    await page.click('#refreshArchiveBtn');
    await page.waitForFunction((text) => document.getElementById('recordingsList').textContent.trim() === text,
      c.text, { timeout: 30000 });
    // The next case starts from an ordinary listing.
    await page.unroute('**/api/recordings');
    await page.click('#refreshArchiveBtn');
    await page.waitForFunction((text) => document.getElementById('recordingsList').textContent.trim() !== text,
      c.text, { timeout: 30000 });
  }
  await page.context().close();
});
