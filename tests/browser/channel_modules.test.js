// The channel modules' details in a real browser against the real binary: creating a channel when the
// type question is cancelled, the schedule switch and its summary, the video line of the channel
// cards, the two groups of the device select and a repeated choice of the current channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BASE, logIn, suiteSetup } from './harness.js';

const suite = suiteSetup();

async function channelIds(page) {
  return (await (await page.request.get(BASE + '/api/channels')).json()).map((c) => [c.id, c.channel_type]);
}

test('a cancelled type question creates an audio channel; a cancelled name creates nothing', async () => {
  const page = await logIn(suite.browser);
  const answers = [['accept', 'Проба'], ['dismiss'], ['dismiss']];
  page.on('dialog', async (d) => {
    const [how, text] = answers.shift() || ['dismiss'];
    if (how === 'accept') await d.accept(text);
    else await d.dismiss();
  });
  await page.click('.tab-btn[data-tab=settings]');
  await page.click('#addChannelBtn');
  await page.waitForFunction(() => document.body.textContent.includes('Канал "Проба" (Только аудио) успешно создан'));
  assert.deepEqual((await channelIds(page)).find(([id]) => id === 'channel3'), ['channel3', 'audio']);
  await page.click('#addChannelBtn');  // the name question dismissed
  await page.waitForTimeout(500);
  assert.equal((await channelIds(page)).length, 3);
  await page.request.delete(BASE + '/api/channels/channel3');
  await page.context().close();
});

test('the schedule switch shows and hides the summary with the fields', async () => {
  const page = await logIn(suite.browser);
  await page.click('.tab-btn[data-tab=settings]');
  await page.selectOption('#channelSelect', 'channel1');
  await page.waitForFunction(() => document.getElementById('channelName').value !== '');
  assert.equal(await page.isVisible('#scheduleSummary'), false);
  await page.check('#scheduleEnabled');
  assert.equal(await page.isVisible('#scheduleSettings'), true);
  assert.equal(await page.isVisible('#scheduleSummary'), false, 'no start time yet');
  await page.fill('#startTime', '08:30');
  await page.uncheck('#scheduleEnabled');
  await page.check('#scheduleEnabled');
  assert.equal(await page.isVisible('#scheduleSummary'), true);
  assert.match(await page.textContent('#scheduleSummary'), /Включение: 08:30, Выключение: не указано/);
  await page.uncheck('#scheduleEnabled');
  assert.equal(await page.isVisible('#scheduleSummary'), false);
  assert.equal(await page.isVisible('#scheduleSettings'), false);
  await page.context().close();
});

test('cards of non-audio channels show their video device', async () => {
  const page = await logIn(suite.browser);
  for (const [id, type] of [['vid', 'video'], ['odd', 'hybrid']]) {
    const r = await page.request.post(BASE + '/api/channels', { data: { channel_id: id, channel_type: type } });
    assert.equal(r.status(), 200, await r.text());
  }
  await page.click('.tab-btn[data-tab=settings]');
  const card = (id) => page.locator(`.channel-card[data-channel-id="${id}"]`);
  await card('odd').waitFor({ timeout: 15000 });
  assert.match(await card('vid').textContent(), /Видео: /);
  assert.match(await card('odd').textContent(), /Видео: /);
  assert.doesNotMatch(await card('channel1').textContent(), /Видео: /);
  for (const id of ['vid', 'odd']) await page.request.delete(BASE + `/api/channels/${id}`);
  await page.context().close();
});

test('the device select always has both groups', async () => {
  const page = await logIn(suite.browser);
  await page.route('**/api/devices', (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify([{ name: 'null', description: 'Discard', channels: 2, working: true, test_message: 'ok' }]),
  }));
  await page.click('.tab-btn[data-tab=settings]');
  await page.click('#scanDevicesBtn');
  await page.waitForFunction(() => document.querySelectorAll('#device optgroup').length === 2
    && document.querySelector('#device option[value=null]'));
  const groups = await page.$$eval('#device optgroup', (gs) => gs.map((g) => [g.label, g.children.length]));
  assert.deepEqual(groups, [['✓ Рабочие устройства', 1], ['✗ Нерабочие устройства', 0]]);
  await page.context().close();
});

test('choosing the current channel again is ignored', async () => {
  const page = await logIn(suite.browser);
  // channel2's configuration cannot be read, so nothing about it is cached.
  await page.route('**/api/config?channel=channel2', (route) => route.fulfill({ status: 500, body: 'no' }));
  const configReads = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/config?channel=channel2')) configReads.push(r.url());
  });
  await page.click('.tab-btn[data-tab=settings]');
  await page.selectOption('#channelSelect', 'channel2');
  await page.waitForFunction(() => document.querySelector('.channel-card.active')?.dataset.channelId === 'channel2');
  await page.waitForTimeout(300);
  const reads = configReads.length;
  assert.ok(reads >= 1);
  await page.evaluate(() => window.selectChannelWrapper('channel2'));
  await page.locator('.channel-card[data-channel-id="channel2"]').click();
  await page.waitForTimeout(500);
  assert.equal(configReads.length, reads);
  await page.context().close();
});
