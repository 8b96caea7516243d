// The FTP and SMB cards of the device-settings tab in a real browser: the FTP card saves its settings and
// starts the server, which a real curl then lists; the SMB card's test button follows its fields, and a
// test against a real Samba server on loopback reports the connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { ADMIN_PASSWORD, BASE, launchBrowser, portAccepts, screenshot, startAppliance, waitFor } from './harness.js';

const SMB_USER = 'root';
const SMB_PASSWORD = 'Card-Secr3t!pw';
const FTP_PASSWORD = 'card-ftp-pw';

let appliance;
let browser;
let samba;
let tmp;

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// smbd on loopback with every state directory of its own, in its own process group (it signals its whole
// group when it ends), stopped by its pid.
async function startSamba(dir) {
  const port = await freePort();
  for (const d of ['private', 'lock', 'state', 'cache', 'pid', 'ncalrpc', 'log', 'share']) {
    fs.mkdirSync(path.join(dir, d), { recursive: true });
  }
  const conf = path.join(dir, 'smb.conf');
  fs.writeFileSync(conf, `[global]
server role = standalone server
smb ports = ${port}
interfaces = 127.0.0.1
bind interfaces only = yes
disable netbios = yes
passdb backend = tdbsam:${dir}/private/passdb.tdb
private dir = ${dir}/private
lock directory = ${dir}/lock
state directory = ${dir}/state
cache directory = ${dir}/cache
pid directory = ${dir}/pid
ncalrpc dir = ${dir}/ncalrpc
log file = ${dir}/log/log.%m
map to guest = never
load printers = no
printing = bsd
printcap name = /dev/null
disable spoolss = yes
server min protocol = SMB2_10
[rec]
path = ${dir}/share
read only = no
valid users = ${SMB_USER}
`);
  execFileSync('smbpasswd', ['-c', conf, '-s', '-a', SMB_USER], { input: `${SMB_PASSWORD}\n${SMB_PASSWORD}\n` });
  const proc = spawn('/usr/bin/python3', ['-c', 'import os, sys; os.setpgid(0, 0); os.execvp(sys.argv[1], sys.argv[1:])',
    'smbd', '-F', '--no-process-group', '-s', conf], { stdio: 'ignore' });
  await waitFor(() => portAccepts(port), 'smbd', 60000);
  return {
    port,
    stop() {
      try { process.kill(proc.pid, 'SIGTERM'); } catch { /* already gone */ }
    },
  };
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sonarch-cards-'));
  process.env.SONARCH_FTP_PASSWORD = FTP_PASSWORD;
  appliance = await startAppliance();
  browser = await launchBrowser();
  samba = await startSamba(path.join(tmp, 'smb'));
});

after(async () => {
  if (browser) await browser.close();
  if (appliance) await appliance.stop();
  if (samba) samba.stop();
});

async function openStorageTab(context) {
  const page = await context.newPage();
  await page.goto(BASE + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', ADMIN_PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForURL(BASE + '/');
  await page.click('.tab-btn[data-tab=storage]');
  await page.waitForSelector('#saveFtpBtn[data-bound]');
  await page.waitForSelector('#testSmbBtn[data-bound]');
  return page;
}

function notification(page, text) {
  return page.locator('.notification', { hasText: text }).first().waitFor({ timeout: 30000 });
}

test('the FTP card saves, starts the server and shows it running', async () => {
  const context = await browser.newContext();
  const page = await openStorageTab(context);
  // The card as loaded from the defaults.
  await page.waitForFunction(() => document.getElementById('ftpUsername').value === 'ftpuser');
  assert.equal(await page.textContent('#ftpRunningStatus'), '⏹ Остановлен');
  assert.equal(await page.inputValue('#ftpPort'), '21');
  assert.equal(await page.isChecked('#ftpAllowDownload'), true);
  assert.equal(await page.isChecked('#ftpAllowUpload'), false);
  assert.equal(await page.inputValue('#ftpPassword'), '');

  // An empty user name is refused in the page.
  await page.fill('#ftpUsername', '');
  await page.click('#saveFtpBtn');
  await notification(page, 'Укажите имя пользователя FTP');

  const root = path.join(tmp, 'ftproot');
  fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(root, 'sub', 'take-me.wav'), 'RIFF');
  await page.fill('#ftpUsername', 'operator');
  await page.fill('#ftpPassword', 'op-Secret');
  assert.equal(await page.getAttribute('#ftpPassword', 'type'), 'password');
  await page.click('#showFtpPasswordBtn');
  assert.equal(await page.getAttribute('#ftpPassword', 'type'), 'text');
  await page.fill('#ftpPort', '2121');
  await page.fill('#ftpRootDir', root);
  await page.check('#ftpAllowUpload');
  await page.click('#saveFtpBtn');
  await notification(page, 'Настройки FTP сохранены');
  assert.equal(await page.inputValue('#ftpPassword'), '');

  await page.click('#startFtpBtn');
  await notification(page, 'FTP сервер запущен');
  await page.waitForFunction(() => document.getElementById('ftpRunningStatus').textContent === '✅ Запущен');
  assert.equal(await page.$eval('#ftpRunningStatus', (el) => getComputedStyle(el).color), 'rgb(46, 213, 115)');
  await screenshot(page, 'ftp-card-running');

  const listing = execFileSync('curl', ['-sS', 'ftp://operator:op-Secret@127.0.0.1:2121/sub/'], { encoding: 'utf8' });
  assert.match(listing, / take-me\.wav\n$/);

  // A reload shows what was saved; the password stays out of the page.
  await page.reload();
  await page.click('.tab-btn[data-tab=storage]');
  await page.waitForFunction(() => document.getElementById('ftpUsername').value === 'operator');
  assert.equal(await page.inputValue('#ftpRootDir'), root);
  assert.equal(await page.inputValue('#ftpPort'), '2121');
  assert.equal(await page.isChecked('#ftpAllowUpload'), true);
  assert.equal(await page.inputValue('#ftpPassword'), '');
  assert.ok(!(await page.content()).includes('op-Secret'));

  await page.waitForSelector('#stopFtpBtn[data-bound]');
  await page.click('#stopFtpBtn');
  await notification(page, 'FTP сервер остановлен');
  await page.waitForFunction(() => document.getElementById('ftpRunningStatus').textContent === '⏹ Остановлен');
  assert.equal(await page.$eval('#ftpRunningStatus', (el) => getComputedStyle(el).color), 'rgb(255, 71, 87)');
  await context.close();
});

test('the SMB card: the test button follows its fields, and a test against Samba connects', async () => {
  const context = await browser.newContext();
  const page = await openStorageTab(context);
  await page.waitForFunction(() => document.getElementById('smbWorkgroup').value === 'WORKGROUP');
  assert.equal(await page.textContent('#smbConnectedStatus'), '⏹ Отключен');
  const buttonState = () => page.$eval('#testSmbBtn', (b) => ({
    disabled: b.disabled, opacity: b.style.opacity, cursor: b.style.cursor, title: b.title }));
  const off = { disabled: true, opacity: '0.5', cursor: 'not-allowed', title: 'Заполните сервер и имя пользователя' };
  const on = { disabled: false, opacity: '1', cursor: 'pointer', title: 'Проверить подключение' };
  assert.deepEqual(await buttonState(), off);
  await page.type('#smbServer', '127.0.0.1');
  assert.deepEqual(await buttonState(), off);
  await page.type('#smbUsername', SMB_USER);
  assert.deepEqual(await buttonState(), on);
  await page.fill('#smbServer', '');
  assert.deepEqual(await buttonState(), off);
  await page.type('#smbServer', '127.0.0.1');

  await page.fill('#smbPort', String(samba.port));
  await page.fill('#smbShare', 'rec');
  await page.fill('#smbPassword', SMB_PASSWORD);
  await page.check('#smbEnabled');
  await page.click('#testSmbBtn');
  await notification(page, 'Проверка подключения...');
  await notification(page, 'Настройки SMB сохранены');
  // The uploader connects in the background; on a slow machine a first test may come too early.
  const outcome = await Promise.race([
    notification(page, '✅ SMB подключен успешно').then(() => 'connected', () => 'none'),
    notification(page, '❌ SMB не подключен. Проверьте настройки').then(() => 'not yet', () => 'none'),
  ]);
  if (outcome !== 'connected') {
    await page.waitForTimeout(3000);
    await page.click('#testSmbBtn');
    await notification(page, '✅ SMB подключен успешно');
  }
  await page.waitForFunction(() => document.getElementById('smbConnectedStatus').textContent === '✅ Подключен');
  assert.equal(await page.$eval('#smbConnectedStatus', (el) => getComputedStyle(el).color), 'rgb(46, 213, 115)');
  assert.equal(await page.inputValue('#smbPassword'), '');
  await screenshot(page, 'smb-card-connected');
  const status = await page.evaluate(async () => (await fetch('/api/smb/status')).json());
  assert.deepEqual(status, { connected: true, enabled: true });
  await context.close();
});

test('the SMB test asks the status two seconds after the save also when the save failed', async () => {
  const context = await browser.newContext();
  const page = await openStorageTab(context);
  await page.waitForFunction(() => document.getElementById('smbWorkgroup').value !== '');
  await page.fill('#smbServer', '127.0.0.1');
  await page.fill('#smbUsername', SMB_USER);
  await page.dispatchEvent('#smbUsername', 'input');
  // The save is refused by the appliance's reply; the status request still follows it.
  await page.route('**/api/smb/settings', (route) => (route.request().method() === 'POST'
    ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":true,"message":"x","result":false}' })
    : route.fallback()));
  const statusAsks = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/smb/status') statusAsks.push(Date.now());
  });
  let savedAt = 0;
  page.on('requestfinished', (r) => {
    if (new URL(r.url()).pathname === '/api/smb/settings' && r.method() === 'POST') savedAt = Date.now();
  });
  await page.click('#testSmbBtn');
  await notification(page, 'Ошибка сохранения настроек SMB');
  await page.locator('.notification', { hasText: /SMB подключен успешно|SMB не подключен/ }).first()
    .waitFor({ timeout: 30000 });
  assert.ok(savedAt > 0);
  assert.ok(statusAsks.some((t) => t >= savedAt + 1500), 'no status request about 2 s after the failed save');
  await context.close();
});
