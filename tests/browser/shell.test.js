// The interface shell in a real browser: login page, a refused login, the application page with its
// tabs, the status feed reaching the page, the password card, logout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ADMIN_PASSWORD, BASE, launchBrowser, screenshot, startAppliance } from './harness.js';

let appliance;
let browser;

before(async () => {
  appliance = await startAppliance();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (appliance) await appliance.stop();
});

async function login(page, username, password) {
  await page.goto(BASE + '/login');
  await page.fill('#username', username);
  await page.fill('#password', password);
  await page.click('button[type=submit]');
}

test('the login page shows its form and no credentials', async () => {
  const page = await browser.newPage();
  await page.goto(BASE + '/');
  assert.equal(await page.title(), 'Вход - Sonarch');
  assert.equal(await page.textContent('h1'), '🎙️ Sonarch');
  assert.equal(await page.getAttribute('#username', 'autocomplete'), 'username');
  assert.equal(await page.getAttribute('#password', 'autocomplete'), 'current-password');
  assert.equal(await page.isVisible('#errorMessage'), false);
  const text = await page.textContent('body');
  assert.ok(!text.includes(ADMIN_PASSWORD));
  assert.ok(!/admin/i.test(await page.textContent('.login-card')), 'no default user name on the page');
  await screenshot(page, 'login');
  await page.close();
});

test('a wrong password shows the reply as text for three seconds', async () => {
  const page = await browser.newPage();
  await login(page, 'admin', 'wrong-password');
  await page.waitForSelector('#errorMessage.visible');
  assert.equal(await page.textContent('#errorMessage'),
    '{"error":true,"message":"Invalid username or password","result":false}\n');
  assert.equal(page.url(), BASE + '/login');
  await screenshot(page, 'login-refused');
  await page.waitForSelector('#errorMessage', { state: 'hidden', timeout: 6000 });

  // A name with markup stays text wherever the page shows it.
  await login(page, '<img src=x id=injected>', 'x');
  await page.waitForSelector('#errorMessage.visible');
  assert.equal(await page.$('#injected'), null);
  await page.close();
});

test('login leads to the application page with its tabs', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await login(page, 'admin', ADMIN_PASSWORD);
  await page.waitForURL(BASE + '/');
  assert.equal(await page.title(), 'Sonarch');
  const tabs = await page.$$eval('.tab-btn', (els) => els.map((e) => [e.dataset.tab, e.textContent]));
  assert.deepEqual(tabs, [
    ['channel', '📊 Состояние канала'],
    ['archive', '📀 Архив'],
    ['settings', '⚙️ Настройки канала'],
    ['storage', '💾 Настройки устройства'],
    ['logs', '📋 Логи'],
  ]);
  assert.equal(await page.isVisible('#tab-channel'), true);
  await screenshot(page, 'app');

  const changed = page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('tabChanged', (e) => resolve(e.detail.tabId), { once: true });
  }));
  await page.click('.tab-btn[data-tab=storage]');
  assert.equal(await changed, 'storage');
  assert.equal(await page.isVisible('#tab-storage'), true);
  assert.equal(await page.isVisible('#tab-channel'), false);

  // The password card checks its fields before asking the server.
  await page.waitForSelector('#changePasswordBtn[data-bound]');
  await page.fill('#oldPassword', 'x');
  await page.fill('#newPassword', 'abcd');
  await page.fill('#confirmPassword', 'abce');
  await page.click('#changePasswordBtn');
  await page.waitForSelector('text=Пароли не совпадают');
  await page.fill('#confirmPassword', 'abcd');
  await page.click('#changePasswordBtn');
  // A wrong old password is answered 401: the page goes to the login page.
  await page.waitForURL(BASE + '/login');
  await context.close();
});

test('the status feed reaches the page', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await login(page, 'admin', ADMIN_PASSWORD);
  await page.waitForURL(BASE + '/');
  const probe = await page.evaluate(async () => (await fetch('/ws?channel=channel1')).status);
  // Start-up's recorder creates the default channel; a 404 means the feed lost its wiring.
  assert.notStrictEqual(probe, 404, 'no channel "channel1": start-up did not wire the recorder into the server');
  const update = page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('channelStatusUpdate', (e) => resolve(e.detail), { once: true });
  }));
  await page.evaluate(async () => {
    const ws = await import('/static/js/modules/websocket.js');
    ws.connectWebSocket('channel1');
  });
  const detail = await update;
  assert.equal(detail.channel, 'channel1');
  assert.equal(typeof detail.recording, 'boolean');
  const status = await page.textContent('#statusText');
  assert.ok(status === '⚫ Остановлена' || status === '🔴 Идёт запись', status);
  await screenshot(page, 'app-status');
  await context.close();
});

test('the shared formats and escaping of ui.js', async () => {
  const page = await browser.newPage();
  await page.goto(BASE + '/login');
  const got = await page.evaluate(async () => {
    const ui = await import('/static/js/modules/ui.js');
    return {
      bytes: [0, 1536, 1048576, 1073741823].map(ui.formatBytes),
      duration: [undefined, 0, -5, 59, 3600, 3725, 86401, 'x'].map(ui.formatDuration),
      time: [125.7, -1, Infinity, NaN].map(ui.formatTime),
      escaped: ui.escapeHtml('<a href="x">\'&\'</a>\u00a0'),
    };
  });
  assert.deepEqual(got.bytes, ['0 Bytes', '1.5 KB', '1 MB', '1024 MB']);
  assert.deepEqual(got.duration, ['0:00', '0:00', '0:00', '0:59', '1:00:00', '1:02:05', '0:00', '0:00']);
  assert.deepEqual(got.time, ['2:05', '0:00', '0:00', '0:00']);
  assert.equal(got.escaped, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;&nbsp;');
  await page.close();
});

test('logout returns to the login page and ends the session', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await login(page, 'admin', ADMIN_PASSWORD);
  await page.waitForURL(BASE + '/');
  await page.waitForSelector('#logoutBtn[data-bound]');
  await page.click('#logoutBtn');
  await page.waitForURL(BASE + '/login');
  await page.goto(BASE + '/');
  assert.equal(await page.title(), 'Вход - Sonarch');
  await screenshot(page, 'logged-out');
  await context.close();
});
