// The three VPN cards in a real browser against the real binary, with a WireGuard server on
// wireguard-go in a peer namespace: the cards lead the device settings tab, a WireGuard start shows
// "✅ Подключен" and its address, a stored key never comes back to the page, the default-VPN card
// starts the tunnel it names, and the OpenVPN card refuses a save without a path.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ADMIN_PASSWORD, BASE, launchBrowser, screenshot, startAppliance } from './harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
let appliance;
let browser;
let peer;
let keys;

async function startPeer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonarch-vpn-peer-'));
  const proc = spawn('python3', [path.join(here, '..', 'system', 'vpnpeer.py'), 'wireguard', dir],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0]);
    });
    proc.on('exit', (code) => reject(new Error(`vpnpeer.py ended with ${code}`)));
  });
  return { proc, keys: JSON.parse(line) };
}

before(async () => {
  ({ proc: peer, keys } = await startPeer());
  process.env.SONARCH_TEST_TIMINGS = 'wireguardMonitorInterval=1500,vpnStartPause=0';
  appliance = await startAppliance();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (appliance) await appliance.stop();
  if (peer) {
    peer.stdin.end();
    await new Promise((r) => peer.on('exit', r));
  }
});

async function loggedIn() {
  const page = await browser.newPage();
  await page.goto(BASE + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', ADMIN_PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForURL(BASE + '/');
  await page.click('.tab-btn[data-tab=storage]');
  await page.waitForSelector('#tab-storage.active');
  return page;
}

async function notification(page, text) {
  await page.waitForSelector(`.notification:has-text("${text}")`, { timeout: 15000 });
}

test('the VPN cards follow the network card at the head of the device settings tab', async () => {
  const page = await loggedIn();
  const headings = await page.$$eval('#tab-storage > .card > h2', (hs) => hs.map((h) => h.textContent));
  const first = headings.indexOf('🔀 Выбор VPN по умолчанию');
  assert.ok(first >= 0 && headings.slice(0, first).every((h) => h === '🌐 Управление сетевыми интерфейсами'),
    headings.join(' | '));
  assert.deepEqual(headings.slice(first, first + 3), ['🔀 Выбор VPN по умолчанию', '🔒 OpenVPN клиент', '🔒 WireGuard клиент']);
  assert.equal(await page.textContent('#vpnStatusText'), '⏹ Неактивен');
  assert.equal(await page.inputValue('#wireguardInterface'), 'wg0');
  assert.equal(await page.inputValue('#wireguardMTU'), '1420');
  assert.equal(await page.inputValue('#wireguardAllowedIPs'), '0.0.0.0/0');

  // OpenVPN: a save switched on without a path is refused in the page; the password can be shown.
  await page.check('#openvpnEnabled');
  await page.click('#saveOpenvpnBtn');
  await notification(page, 'Укажите путь к конфигурационному файлу');
  await page.click('#showOpenvpnPasswordBtn');
  assert.equal(await page.getAttribute('#openvpnPassword', 'type'), 'text');
  await page.close();
});

test('a WireGuard start shows the connected tunnel and its address', async () => {
  const page = await loggedIn();
  await page.fill('#wireguardPrivateKey', keys.private_key);
  await page.fill('#wireguardAddress', '10.8.0.2/24');
  await page.fill('#wireguardPeerPublicKey', keys.peer_public_key);
  await page.fill('#wireguardAllowedIPs', '10.8.0.0/24');
  await page.fill('#wireguardEndpoint', '192.168.77.1:51820');
  await page.fill('#wireguardPersistentKeepalive', '1');
  await page.click('#saveWireguardBtn');
  await notification(page, 'Настройки WireGuard сохранены');
  // The reload after the save shows the stored key as the mask, which a later save sends back unchanged.
  await page.waitForFunction(() => document.getElementById('wireguardPrivateKey').value === '********');

  await page.check('#wireguardEnabled');
  await page.click('#saveWireguardBtn');
  await notification(page, 'Настройки WireGuard сохранены');
  await page.click('#startWireguardBtn');
  await notification(page, 'WireGuard запущен');
  await page.waitForFunction(() => document.getElementById('wireguardConnectedStatus').textContent === '✅ Подключен');
  assert.equal(await page.$eval('#wireguardConnectedStatus', (e) => e.style.color), 'rgb(46, 213, 115)');
  // The address comes with the first status refresh of the tunnel; a visit of the tab reloads the card.
  const deadline = Date.now() + 60000;
  while ((await page.textContent('#wireguardIpAddress')) !== '10.8.0.2' && Date.now() < deadline) {
    await page.click('.tab-btn[data-tab=logs]');
    await page.click('.tab-btn[data-tab=storage]');
    await page.waitForTimeout(1000);
  }
  assert.equal(await page.textContent('#wireguardIpAddress'), '10.8.0.2');
  assert.ok(!(await page.content()).includes(keys.private_key), 'the key never comes back to the page');
  await screenshot(page, 'vpn-wireguard-connected');
  await page.close();
});

test('the default-VPN card starts and stops what it names', async () => {
  const page = await loggedIn();
  await page.selectOption('#defaultVPNSelect', 'wireguard');
  await page.click('#saveDefaultVPNBtn');
  await notification(page, 'Настройки VPN сохранены');
  await page.click('#startVPNBtn');
  await notification(page, 'VPN запущен');
  await page.waitForFunction(() => document.getElementById('vpnStatusText').textContent === '✅ Активен',
    null, { timeout: 60000 });
  assert.equal(await page.textContent('#currentVPNText'), 'WireGuard');
  await page.waitForFunction(() => document.getElementById('vpnIpAddress').textContent === '10.8.0.2',
    null, { timeout: 60000 });
  await page.click('#stopVPNBtn');
  await notification(page, 'VPN остановлен');
  await page.waitForFunction(() => document.getElementById('vpnStatusText').textContent === '⏹ Неактивен',
    null, { timeout: 60000 });
  await page.waitForFunction(() => document.getElementById('wireguardConnectedStatus').textContent === '⏹ Отключен',
    null, { timeout: 60000 });
  assert.equal(await page.textContent('#currentVPNText'), 'Нет');
  await page.close();
});
