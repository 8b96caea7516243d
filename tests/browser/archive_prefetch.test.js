// The archive's prefetch of audio files against the real binary: one file at a time in list order,
// aborted when the listing reloads or the entry's player takes the file, and never in the way of the
// operator's requests (a Stop while several long files are being fetched). Also the narrow layout of
// the archive entries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BASE, logIn, suiteSetup } from './harness.js';

const BIG = 300 * 1024 * 1024;  // 30 s each through the 10 MiB/s download budget
const BIG_FILES = 8;            // more than the browser's six connections per host

function wavHeader(dataSize) {
  const b = Buffer.alloc(44);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + dataSize, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24);
  b.writeUInt32LE(8000, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write('data', 36);
  b.writeUInt32LE(dataSize, 40);
  return b;
}

// Long archive files (sparse: nothing is written), newest first by name.
function writeBigFiles(workdir) {
  const dir = path.join(workdir, 'recordings', 'channel2');
  fs.mkdirSync(dir, { recursive: true });
  const now = Date.now() / 1000;
  for (let i = 1; i <= BIG_FILES; i++) {
    const file = path.join(dir, `big-${i}.wav`);
    fs.writeFileSync(file, wavHeader(BIG - 44));
    fs.truncateSync(file, BIG);
    fs.utimesSync(file, now - 3600 - i, now - 3600 - i);
  }
}

const suite = suiteSetup({ withPulse: true, prepare: (s) => writeBigFiles(s.appliance.workdir) });

// The page's prefetch requests (fetch, not the media elements' own), as they start, end and fail.
// An abort the test brings about (expectAbort) may be reported only after the next prefetch started;
// until then that request does not count as in flight.
function watchPrefetch(page) {
  const w = { started: [], failed: [], inFlight: 0, maxInFlight: 0, pendingAborts: 0 };
  w.expectAbort = () => { w.pendingAborts += 1; };
  const isPrefetch = (r) => r.resourceType() === 'fetch' && new URL(r.url()).pathname === '/api/download/';
  const fileOf = (r) => new URL(r.url()).searchParams.get('file');
  page.on('request', (r) => {
    if (!isPrefetch(r)) return;
    w.started.push(fileOf(r));
    w.inFlight += 1;
    w.maxInFlight = Math.max(w.maxInFlight, w.inFlight - w.pendingAborts);
  });
  const ended = (failed) => (r) => {
    if (!isPrefetch(r)) return;
    w.inFlight -= 1;
    if (failed) {
      w.failed.push(fileOf(r));
      w.pendingAborts = Math.max(0, w.pendingAborts - 1);
    }
  };
  page.on('requestfinished', ended(false));
  page.on('requestfailed', ended(true));
  return w;
}

async function until(cond, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('the prefetch runs one file at a time and a Stop goes through at once', async () => {
  let w;
  const page = await logIn(suite.browser, { prepare: (p) => { w = watchPrefetch(p); } });
  const started = await page.request.post(BASE + '/api/start?channel=channel1');
  assert.equal(started.status(), 200, await started.text());
  await page.selectOption('#activeChannelSelect', 'channel1');
  await page.waitForFunction(() => document.getElementById('statusText').textContent === '🔴 Идёт запись',
    null, { timeout: 30000 });
  await until(() => w.started.some((f) => f.startsWith('big-')), 'the prefetch of a long file');

  const clicked = Date.now();
  const beforeStop = w.started.length;
  w.expectAbort();  // the reload after the Stop
  await page.click('#stopBtn');
  await page.waitForFunction(() => document.getElementById('statusText').textContent === '⚫ Остановлена',
    null, { timeout: 10000 });
  assert.ok(Date.now() - clicked < 10000);
  assert.match(suite.appliance.log(), /Stop request received for channel channel1/);

  // One at a time, in the order of the listing; the Stop's reload of the listing aborted the one under
  // way and started again from the top.
  assert.equal(w.maxInFlight, 1, `prefetches at once: ${w.maxInFlight}`);
  // (Whether the first listing already held the new recording depends on how fast the page loaded, so the
  // order is checked from the Stop's reload on.)
  await until(() => w.started.length > beforeStop, 'the prefetch after the reload');
  const audioEntries = await page.$$eval('.recording-item', (items) => items.map((i) => i.dataset.key.split('|')[1]));
  assert.equal(w.started[beforeStop], audioEntries[0], `${w.started} vs ${audioEntries}`);
  await until(() => w.failed.length >= 1, 'the aborted prefetch');
  assert.ok(w.failed.every((f) => f.startsWith('big-')), `aborted: ${w.failed}`);

  // An entry's player that takes a file still being fetched ends that prefetch; the next one starts.
  w.expectAbort();  // the reload on entering the tab
  await page.click('.tab-btn[data-tab=archive]');
  await until(() => w.pendingAborts === 0 && w.inFlight === 1 && w.started[w.started.length - 1].startsWith('big-'),
    'a long prefetch');
  const failedBefore = w.failed.length;
  const busy = w.started[w.started.length - 1];
  const startsBefore = w.started.length;
  const item = page.locator('.recording-item', { hasText: busy });
  await item.locator('button', { hasText: '▶ Прослушать' }).click();
  w.expectAbort();
  await item.locator('.audio-player button', { hasText: '▶' }).click();
  await until(() => w.failed.length > failedBefore && w.started.length > startsBefore, 'the next prefetch');
  assert.equal(w.failed[w.failed.length - 1], busy);
  assert.notEqual(w.started[w.started.length - 1], busy);
  const src = await item.locator('audio').getAttribute('src');
  assert.match(src, new RegExp(`^/api/download/\\?channel=channel2&file=${busy}$`));
  assert.equal(w.maxInFlight, 1);
  await page.context().close();
});

test('at 768 px the parts of an archive entry stack vertically', async () => {
  const page = await logIn(suite.browser, { contextOptions: { viewport: { width: 1280, height: 900 } } });
  await page.click('.tab-btn[data-tab=archive]');
  const item = page.locator('.recording-item').first();
  await item.waitFor();
  const boxes = async () => {
    const [a, b] = await item.locator('.recording-actions button').all();
    return [await a.boundingBox(), await b.boundingBox()];
  };
  let [play, save] = await boxes();
  assert.equal(play.y, save.y, 'side by side on a wide screen');
  await page.setViewportSize({ width: 768, height: 900 });
  [play, save] = await boxes();
  assert.ok(save.y >= play.y + play.height, `stacked at 768 px: ${JSON.stringify([play, save])}`);
  await page.context().close();
});
