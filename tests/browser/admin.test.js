// The network, clock and disk cards of the device-settings tab in a real browser (ns/admin.sh: the
// namespaces of the administration suites). No radio: the scan reads a fixture through tests/fakes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ADMIN_PASSWORD, BASE, launchBrowser, screenshot, startAppliance } from './harness.js';

const FAKES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fakes');
const SSID = '<b>"\'';

let appliance;
let browser;
let fakesLog;

function ip(...args) {
  execFileSync('ip', args);
}

before(async () => {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const bnd = BigInt('0x' + /CapBnd:\s*([0-9a-f]+)/.exec(status)[1]);
  if ((bnd >> 25n) & 1n || !fs.existsSync('/run/sonarch-test-images')) {
    throw new Error('run this suite through tests/browser/ns/admin.sh');
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonarch-admin-'));
  fs.writeFileSync(path.join(dir, 'iwlist-scan'),
    'wlan0     Scan completed :\n          Cell 01 - Address: 00:11:22:33:44:55\n' +
    `                    ESSID:"${SSID}"\n                    Quality=70/70  Signal level=-30 dBm\n` +
    '                    Encryption key:off\n');
  fakesLog = path.join(dir, 'fakes.log');
  process.env.SONARCH_FAKE_OUTCOMES = dir;
  process.env.SONARCH_FAKES_LOG = fakesLog;
  process.env.PATH = `${FAKES}:${process.env.PATH}`;
  ip('link', 'add', 'eth1', 'type', 'veth', 'peer', 'name', 'veth1p');
  ip('link', 'set', 'eth1', 'up');
  ip('link', 'set', 'veth1p', 'up');
  ip('addr', 'add', '10.50.0.2/20', 'dev', 'eth1');
  ip('link', 'add', 'wlan0', 'type', 'veth', 'peer', 'name', 'veth2p');
  appliance = await startAppliance();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (appliance) await appliance.stop();
  for (const l of ['eth1', 'wlan0']) {
    try { ip('link', 'del', l); } catch (e) { /* already gone */ }
  }
});

async function openSettings() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(BASE + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', ADMIN_PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForURL(BASE + '/');
  // The page listens for tab changes only at the end of its start-up: click until the tab has loaded.
  for (let attempt = 0; ; attempt++) {
    await page.click('.tab-btn[data-tab=storage]');
    try {
      await page.waitForSelector('#networkInterface option[value=eth1]', { state: 'attached', timeout: 5000 });
      break;
    } catch (err) {
      if (attempt >= 11) throw err;
    }
  }
  return page;
}

test('an interface in state "UP" shows as on, with its address and IP settings', async () => {
  const page = await openSettings();
  const label = await page.textContent('#networkInterface option[value=eth1]');
  assert.equal(label, '🔌 eth1 - UP - 10.50.0.2/20');
  await page.selectOption('#networkInterface', 'eth1');
  await page.waitForSelector('#interfaceInfo', { state: 'visible' });
  assert.equal(await page.textContent('#interfaceStatus'), '✅ Включен');
  assert.equal(await page.textContent('#interfaceIp'), '10.50.0.2/20');
  assert.equal(await page.isVisible('#ethernetSettings'), true);
  assert.equal(await page.isVisible('#wifiSettings'), false);
  await page.waitForFunction(() => document.getElementById('ipMode').value === 'static');
  assert.equal(await page.inputValue('#staticIP'), '10.50.0.2');
  // /20 is none of the choices: no netmask is selected.
  assert.equal(await page.evaluate(() => document.getElementById('staticNetmask').selectedIndex), -1);
  await page.waitForSelector('#ipStatus', { state: 'visible' });
  assert.match(await page.textContent('#ipStatus'), /Режим: Статический/);
  await screenshot(page, 'admin-network');
  await page.close();
});

test('an SSID with markup and quotes is shown and copied literally', async () => {
  const page = await openSettings();
  await page.selectOption('#networkInterface', 'wlan0');
  await page.waitForSelector('#wifiSettings', { state: 'visible' });
  await page.waitForSelector('#networksList .wifi-network');
  assert.equal(await page.textContent('#networksList .wifi-ssid'), SSID);
  assert.equal(await page.$('#networksList b'), null);
  assert.match(await page.textContent('#networksList .wifi-network'), /📶 100% 🔓/);
  await page.click('#networksList .wifi-network');
  assert.equal(await page.inputValue('#wifiSSID'), SSID);
  assert.equal(await page.textContent('#wifiConnectionStatus'), '⏹ Не подключен');
  await page.close();
});

test('a dismissed format confirmation sends nothing', async () => {
  const page = await openSettings();
  await page.waitForSelector('#diskSelect option:nth-child(2)', { state: 'attached' });
  const device = await page.getAttribute('#diskSelect option:nth-child(2)', 'value');
  await page.selectOption('#diskSelect', device);
  await page.waitForSelector('#formatSettings', { state: 'visible' });
  let asked = '';
  page.on('dialog', (d) => {
    asked = d.message();
    d.dismiss();
  });
  let sent = false;
  page.on('request', (r) => {
    if (r.url().includes('/api/disk/format')) sent = true;
  });
  await page.click('#formatDiskBtn');
  await page.waitForTimeout(500);
  assert.equal(asked, `⚠️ ВНИМАНИЕ! Вы собираетесь отформатировать диск ${device}\n\n` +
    'Это удалит ВСЕ данные на диске. Продолжить?');
  assert.equal(sent, false);
  const log = fs.existsSync(fakesLog) ? fs.readFileSync(fakesLog, 'utf8') : '';
  assert.ok(!/mkfs/.test(log));
  await page.close();
});

test('the time card shows the appliance settings and the browser clock', async () => {
  const page = await openSettings();
  await page.waitForFunction(() => document.getElementById('utcOffset').textContent.startsWith('UTC'));
  assert.equal(await page.inputValue('#timeMode'), 'ntp');
  assert.equal(await page.inputValue('#timezone'), 'Europe/Moscow');
  assert.equal(await page.inputValue('#ntpServer'), 'pool.ntp.org');
  assert.equal(await page.textContent('#timeSyncStatus'), '✅ NTP синхронизация');
  await page.waitForFunction(() => /\d\d:\d\d:\d\d/.test(document.getElementById('currentLocalTime').textContent));
  await page.selectOption('#timeMode', 'manual');
  assert.equal(await page.isVisible('#manualTimeSettings'), true);
  assert.equal(await page.isVisible('#ntpSettings'), false);
  await page.click('#applyTimeSettingsBtn');
  await page.waitForSelector('.notification:has-text("Укажите дату и время")');
  await page.close();
});
