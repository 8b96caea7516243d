// The storage directory card, the log tab and the file picker in a real browser against the real
// binary. The appliance starts over a "logs.json" written beforehand (hostile messages included); the
// suite runs with an empty tmpfs over /etc/openvpn (ns/storage_logs.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ADMIN_PASSWORD, BASE, launchBrowser, screenshot, startAppliance } from './harness.js';

const HOSTILE = '<img src=x onerror=alert(1)>';
const CATEGORIES = ['RECORDING', 'SMB', 'VPN', 'SETTINGS', 'VIDEO', 'OPENVPN'];
const LEVELS = ['INFO', 'WARNING', 'ERROR', 'SETTINGS', 'DEBUG<b>'];
const COUNT = 600;

let appliance;
let browser;
let tree;

function writeLog(workdir) {
  const lines = [];
  for (let i = 1; i <= COUNT; i++) {
    const e = {
      id: i,
      timestamp: new Date(Date.UTC(2026, 2, 1, 0, 0, i)).toISOString(),
      level: LEVELS[i % LEVELS.length],
      category: CATEGORIES[i % CATEGORIES.length],
      message: i === COUNT ? HOSTILE : `Событие ${i}`,
    };
    if (i === COUNT) e.details = '<script>window.injected = 1</script>';
    lines.push(JSON.stringify(e));
  }
  fs.writeFileSync(path.join(workdir, 'logs.json'), lines.join('\n') + '\n');
}

function makeTree(workdir) {
  tree = path.join(workdir, 'picker');
  fs.mkdirSync(path.join(tree, 'configs'), { recursive: true });
  fs.writeFileSync(path.join(tree, 'client.ovpn'), 'x'.repeat(1536));
  fs.writeFileSync(path.join(tree, HOSTILE + '.ovpn'), '');
  fs.writeFileSync(path.join(tree, 'configs', 'office.ovpn'), 'y'.repeat(10));
}

before(async () => {
  appliance = await startAppliance({
    prepare: (workdir) => {
      writeLog(workdir);
      makeTree(workdir);
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (appliance) await appliance.stop();
});

async function loggedInPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  await page.goto(BASE + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', ADMIN_PASSWORD);
  await Promise.all([page.waitForURL(BASE + '/'), page.click('button[type=submit]')]);
  return { page, dialogs };
}

async function notified(page, text) {
  await page.locator('.notification', { hasText: text }).first().waitFor({ timeout: 10000 });
}

async function apiGet(page, url) {
  return page.evaluate(async (u) => (await fetch(u, { credentials: 'same-origin' })).json(), url);
}

test('the storage card loads and saves the recordings directory', async () => {
  const { page } = await loggedInPage();
  await page.click('.tab-btn[data-tab=storage]');
  await page.waitForFunction(() => document.getElementById('recordingsDir').value === 'recordings');
  assert.equal(await page.textContent('#browseDirectoryBtn'), '📁 Обзор');

  let posts = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/storage/settings') && r.method() === 'POST') posts++;
  });
  await page.fill('#recordingsDir', '   ');
  await page.click('#saveStorageBtn');
  await notified(page, 'Укажите папку для записей');
  assert.equal(posts, 0, 'an empty field sends nothing');

  const target = path.join(appliance.workdir, 'moved-recordings');
  await page.fill('#recordingsDir', target);
  await page.click('#saveStorageBtn');
  await notified(page, 'Настройки хранилища сохранены');
  assert.ok(fs.statSync(path.join(target, 'channel1')).isDirectory());
  assert.equal((await apiGet(page, '/api/storage/settings')).recordings_dir, fs.realpathSync(target));

  // A refused directory is an error status; the page stays.
  await page.fill('#recordingsDir', '/etc');
  await page.click('#saveStorageBtn');
  await notified(page, 'Ошибка сохранения настроек');
  assert.equal(page.url(), BASE + '/');
  assert.equal((await apiGet(page, '/api/storage/settings')).recordings_dir, fs.realpathSync(target));

  // The tab loads the stored value again.
  await page.reload();
  await page.click('.tab-btn[data-tab=storage]');
  await page.waitForFunction((t) => document.getElementById('recordingsDir').value === t, fs.realpathSync(target));
  await screenshot(page, 'storage-card');
  await page.context().close();
});

async function shownLines(page) {
  return page.$$eval('#logsList .log-entry', (rows) => rows.map((r) => ({
    level: r.querySelector('.log-level').textContent,
    levelClass: r.querySelector('.log-level').className,
    category: r.querySelector('.log-category').textContent,
    message: r.querySelector('.log-message').textContent,
    details: r.querySelector('.log-details') ? r.querySelector('.log-details').textContent : null,
  })));
}

// Changes a filter and waits until every shown line fits `fits` (and there are `min` of them at least).
async function setFilter(page, id, value, fits, min) {
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/logs')), page.selectOption('#' + id, value)]);
  await page.waitForFunction(([src, n]) => {
    const ok = new Function('l', 'return ' + src);
    const rows = [...document.querySelectorAll('#logsList .log-entry')].map((r) => ({
      level: r.querySelector('.log-level').textContent,
      category: r.querySelector('.log-category').textContent,
    }));
    return rows.length >= n && rows.every((l) => ok(l));
  }, [fits, min]);
  return shownLines(page);
}

test('the log tab shows the newest entries as text, filters them and clears the log', async () => {
  const { page, dialogs } = await loggedInPage();
  // The page listens for tab changes only at the end of its start-up: click until the tab loads.
  for (let attempt = 0; ; attempt++) {
    await page.click('.tab-btn[data-tab=logs]');
    try {
      await page.waitForFunction(() => document.querySelectorAll('#logsList .log-entry').length === 500,
        null, { timeout: 5000 });
      break;
    } catch (err) {
      if (attempt >= 5) throw err;
    }
  }
  let lines = await shownLines(page);
  // Newest first: what the appliance logged at its own start (the VPN services) comes before the
  // entries this test wrote.
  const own = lines.findIndex((l) => l.message === HOSTILE);
  assert.ok(own >= 0, 'the newest entry of the test is shown');
  for (const l of lines.slice(0, own)) assert.ok(['VPN', 'OPENVPN', 'WIREGUARD'].includes(l.category), l.message);
  assert.equal(lines[own].details, '<script>window.injected = 1</script>');
  assert.equal(await page.$('#logsList img'), null);
  assert.equal(await page.$('#logsList script'), null);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.equal(lines[own + 1].message, `Событие ${COUNT - 1}`);
  // The style comes from the known levels only.
  const known = { INFO: 'level-info', WARNING: 'level-warning', ERROR: 'level-error', SETTINGS: 'level-settings' };
  for (const l of lines) {
    assert.equal(l.levelClass, known[l.level] ? `log-level ${known[l.level]}` : 'log-level', l.level);
  }
  assert.ok(lines.some((l) => l.level === 'DEBUG<b>'));
  assert.ok(lines.some((l) => l.category === 'VIDEO'), 'other categories show under "all"');
  await screenshot(page, 'logs-tab');

  lines = await setFilter(page, 'logFilterCategory', 'SMB', 'l.category === "SMB"', 50);
  assert.ok(lines.length < 500);
  lines = await setFilter(page, 'logFilterLevel', 'ERROR', 'l.category === "SMB" && l.level === "ERROR"', 10);
  lines = await setFilter(page, 'logFilterCategory', 'SYSTEM', 'true', 0);
  await page.waitForFunction(() => document.querySelectorAll('#logsList .log-entry').length === 0);
  // No choice names "VIDEO": its entries show under "all" only.
  assert.ok(!(await page.$$eval('#logFilterCategory option', (os) => os.map((o) => o.value))).includes('VIDEO'));
  lines = await setFilter(page, 'logFilterCategory', 'all', 'l.level === "ERROR"', 50);
  assert.ok(lines.some((l) => l.category === 'VIDEO'));
  await setFilter(page, 'logFilterLevel', 'all', 'true', 500);

  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/logs')), page.click('#refreshLogsBtn')]);

  await page.click('#clearLogsBtn');
  await notified(page, 'Логи очищены');
  await page.waitForFunction(() => document.getElementById('logsList').textContent === 'Нет записей в логах');
  assert.equal(fs.readFileSync(path.join(appliance.workdir, 'logs.json'), 'utf8'), '');
  assert.deepEqual(dialogs, []);
  await page.context().close();
});

async function openPicker(page, start) {
  await page.evaluate(async (s) => {
    const m = await import('/static/js/modules/filebrowser.js');
    window.__picked = [];
    m.openFileBrowser((p) => window.__picked.push(p), s);
  }, start);
  await page.waitForSelector('#fileBrowserModal', { state: 'visible' });
}

async function listText(page, text) {
  await page.waitForFunction((t) => document.getElementById('fileBrowserList').textContent === t, text);
}

async function typePath(page, p) {
  await page.fill('#fileBrowserPath', p);
  await page.press('#fileBrowserPath', 'Enter');
}

test('the file picker browses, refuses, and chooses files', async () => {
  const { page, dialogs } = await loggedInPage();
  await openPicker(page, undefined);
  assert.equal(await page.textContent('#fileBrowserTitle'), 'Выберите файл конфигурации OpenVPN');
  assert.equal(await page.inputValue('#fileBrowserPath'), '/etc/openvpn');
  await listText(page, 'Папка пуста');

  // One step up from /etc/openvpn is /etc, which is refused: an error in the picker, the page stays.
  await page.click('#fileBrowserUpBtn');
  await listText(page, 'Ошибка загрузки директории');
  assert.equal(page.url(), BASE + '/');
  assert.ok(await page.isVisible('#fileBrowserModal'));

  await typePath(page, '/tmp/sonarch-picker-missing');
  await listText(page, 'Ошибка загрузки директории');

  await typePath(page, tree);
  await page.waitForSelector('#fileBrowserList tr.fb-row');
  const rows = await page.$$eval('#fileBrowserList tbody tr', (trs) => trs.map((tr) => ({
    path: tr.dataset.path,
    cells: [...tr.querySelectorAll('td')].map((td) => td.textContent),
    inline: [...tr.querySelectorAll('*')].some((e) => [...e.attributes].some((a) => a.name.startsWith('on'))),
  })));
  assert.deepEqual(await page.$$eval('#fileBrowserList th', (ths) => ths.map((t) => t.textContent)),
    ['Имя', 'Размер', 'Дата изменения', '']);
  assert.deepEqual(rows.map((r) => r.cells[0]), ['📁 configs', `📄 ${HOSTILE}.ovpn`, '📄 client.ovpn']);
  assert.deepEqual(rows.map((r) => r.cells[1]), ['-', '0 B', '1.5 KB']);
  assert.deepEqual(rows.map((r) => r.cells[3]), ['', 'Выбрать', 'Выбрать']);
  assert.equal(rows[1].path, path.join(fs.realpathSync(tree), HOSTILE + '.ovpn'));
  assert.ok(rows.every((r) => !r.inline), 'no inline handlers');
  assert.equal(await page.$('#fileBrowserList img'), null);
  await screenshot(page, 'file-picker');

  // A directory row opens it; "up" comes back.
  await page.click('#fileBrowserList tr.fb-row[data-dir=true]');
  await page.waitForFunction(() => document.getElementById('fileBrowserList').textContent.includes('office.ovpn'));
  assert.equal(await page.inputValue('#fileBrowserPath'), path.join(fs.realpathSync(tree), 'configs'));
  await page.click('#fileBrowserUpBtn');
  await page.waitForFunction(() => document.getElementById('fileBrowserList').textContent.includes('client.ovpn'));

  // "Выбрать" of the hostile file hands its path to the opener and closes.
  await page.click('#fileBrowserList tr.fb-row:nth-child(2) .fb-choose');
  await page.waitForSelector('#fileBrowserModal', { state: 'hidden' });
  assert.deepEqual(await page.evaluate(() => window.__picked), [rows[1].path]);

  // A file typed into the field is chosen at once.
  await openPicker(page, tree);
  await page.waitForSelector('#fileBrowserList tr.fb-row');
  await typePath(page, path.join(tree, 'configs', 'office.ovpn'));
  await page.waitForSelector('#fileBrowserModal', { state: 'hidden' });
  assert.deepEqual(await page.evaluate(() => window.__picked),
    [path.join(fs.realpathSync(tree), 'configs', 'office.ovpn')]);

  // A click on a file row chooses it for the OpenVPN field and says so.
  await openPicker(page, tree);
  await page.waitForSelector('#fileBrowserList tr.fb-row');
  await page.click('#fileBrowserList tr.fb-row:nth-child(3) .fb-name');
  await page.waitForSelector('#fileBrowserModal', { state: 'hidden' });
  await notified(page, 'Файл выбран: ' + rows[2].path);

  // The close button and "Отмена" close without choosing.
  for (const button of ['#fileBrowserCloseBtn', '#fileBrowserCancelBtn']) {
    await openPicker(page, tree);
    await page.click(button);
    await page.waitForSelector('#fileBrowserModal', { state: 'hidden' });
    assert.deepEqual(await page.evaluate(() => window.__picked), []);
  }
  assert.deepEqual(dialogs, []);
  await page.context().close();
});
