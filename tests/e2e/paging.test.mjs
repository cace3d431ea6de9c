// Paging and thumbnails of a large source: pages of 500 by infinite scroll, each thumbnail asked once;
// a view's first page opens at the top of the content area, its further pages keep the position.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { addAndScan, makeLibrary, tempDir } from './fixtures.mjs';
import { answered, noteAnswers, openBrowser, openPage, recordCalls, sleep, startHost } from './rig.mjs';

let host;
let browser;
let work;

before(async () => {
  work = tempDir();
  // 1,199 JPEGs and the generator's one zero-filled file make 1,200 photos.
  makeLibrary(path.join(work, 'Big'), { photos: 1199, mp: 0.01, sets: 3 });
  // A second source, listed after the first, of more than one page too; its own seed makes other files
  // (the same files would be catalogued once, under the first source).
  makeLibrary(path.join(work, 'Other'), { photos: 599, mp: 0.01, sets: 1, seed: 2 });
  host = await startHost();
  await addAndScan(host, 'Big', path.join(work, 'Big'));
  await addAndScan(host, 'Other', path.join(work, 'Other'));
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('1,200 photos load as 500, 1,000 and 1,200 while scrolling, and each thumbnail is asked for once', async () => {
  assert.equal((await host.invoke('count_photos', { sourceId: 1 })).v, 1200);
  const page = await openPage(browser, host);
  const lists = recordCalls(page, 'list_photos');
  const thumbs = recordCalls(page, 'thumb_data_url');
  await page.click('.source-row');
  await page.waitForSelector('.grid .tile');
  const tiles = () => page.locator('.grid .tile').count();
  assert.equal(await tiles(), 500);
  for (const expected of [1000, 1200]) {
    await page.evaluate(() => { const c = document.querySelector('#content'); c.scrollTop = c.scrollHeight; });
    await page.waitForFunction((n) => document.querySelectorAll('.grid .tile').length === n, expected, { timeout: 20000 });
  }
  // At the end nothing more is asked for, however far it scrolls.
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => { const c = document.querySelector('#content'); c.scrollTop = c.scrollHeight; });
    await sleep(250);
  }
  assert.deepEqual(lists.map((c) => c.args.offset), [0, 500, 1000]);
  assert.ok(lists.every((c) => c.args.limit === 500 && c.args.sourceId === 1));

  // Every tile waiting for a thumbnail got exactly one request, and the images filled in.
  const wanted = await page.locator('.grid .tile img.thumb-img').count();
  await page.waitForFunction((n) => [...document.querySelectorAll('img.thumb-img')].filter((i) => i.src.startsWith('data:')).length === n,
    wanted, { timeout: 30000 });
  const shas = thumbs.map((c) => c.args.sha256);
  assert.equal(shas.length, wanted);
  assert.equal(new Set(shas).size, shas.length);
  // Ids are unique across pages: no photo was appended twice.
  const ids = await page.locator('.grid .tile').evaluateAll((t) => t.map((e) => e.dataset.id));
  assert.equal(new Set(ids).size, 1200);
  assert.equal(await page.locator('.toolbar-left b').first().innerText(), (1200).toLocaleString('en-US'));
  await page.close();
});

test('the first page shows before the count has answered, and the count fills in when it does', async () => {
  const page = await openPage(browser, host);
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route(/\/ipc\/count_photos$/, async (route) => { await held; await route.fallback(); });
  await page.click('.source-row');
  await page.waitForSelector('.grid .tile');
  assert.equal(await page.locator('.grid .tile').count(), 500);
  release();
  await page.waitForFunction(() => document.querySelector('.toolbar-left b')?.textContent === '1,200', null, { timeout: 20000 });
  await page.close();
});

// The core stops a search when a newer one of its kind starts, and may stop the one for the view
// still shown when an earlier request began after it. Such an answer is asked for again.
for (const command of ['count_photos', 'list_photos']) {
  test(`a ${command} stopped as superseded for the view still shown is asked again: 1,200 in the toolbar, paging goes on`, async () => {
    const page = await openPage(browser, host);
    const asked = recordCalls(page, command);
    let stopped = 0;
    await page.route(new RegExp(`/ipc/${command}$`), async (route) => {
      if (stopped > 0) return route.fallback();
      stopped++;
      return route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ ok: false, e: 'superseded by a newer search' }) });
    });
    await page.click('.source-row');
    await page.waitForFunction(() => document.querySelector('.toolbar-left b')?.textContent === '1,200', null, { timeout: 20000 });
    assert.equal(await page.locator('.grid .tile').count(), 500);
    assert.equal(asked.filter((c) => c.args.offset === undefined || c.args.offset === 0).length, 2);
    await page.evaluate(() => { const c = document.querySelector('#content'); c.scrollTop = c.scrollHeight; });
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1000, null, { timeout: 20000 });
    await page.close();
  });
}

test('a further page of the source, answered after a set was chosen, stays out of the set\'s grid', async () => {
  const page = await openPage(browser, host);
  await noteAnswers(page);
  await page.click('.source-row');
  await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 500);
  // The source's second page is held until the set is shown.
  let release;
  const held = new Promise((r) => { release = r; });
  let reached;
  const asked = new Promise((r) => { reached = r; });
  await page.route(/\/ipc\/list_photos$/, async (route) => {
    if (JSON.parse(route.request().postData()).offset !== 500) return route.fallback();
    reached();
    await held;
    return route.fallback();
  });
  await page.evaluate(() => { const c = document.querySelector('#content'); c.scrollTop = c.scrollHeight; });
  await asked;

  await page.click('.source-row .caret');
  const set = page.locator('.set-row').first();
  const setName = await set.getAttribute('data-set-name');
  const inSet = (await host.invoke('list_photos', { sourceId: 1, setName, limit: 1000, offset: 0 })).v.map((p) => String(p.id));
  assert.ok(inSet.length > 0 && inSet.length < 500, `${inSet.length} photos in ${setName}`);
  await set.click();
  await page.waitForFunction((n) => document.querySelectorAll('.grid .tile').length === n, inSet.length);
  release();
  await answered(page, 'list_photos', (a) => a.offset === 500);
  const shown = await page.locator('.grid .tile').evaluateAll((t) => t.map((e) => e.dataset.id));
  assert.equal(shown.length, inSet.length, 'tiles in the set\'s grid');
  assert.deepEqual(shown.sort(), inSet.sort());
  assert.equal(await page.locator('.toolbar-left b').first().innerText(), String(inSet.length));
  await page.close();
});

const contentScroll = (page) => page.evaluate(() => document.querySelector('#content').scrollTop);
const scrollContentTo = (page, where) => page.evaluate((w) => {
  const c = document.querySelector('#content');
  c.scrollTop = w === 'end' ? c.scrollHeight : w;
  return c.scrollTop;
}, where);
const tilesShown = (page, n) => page.waitForFunction((k) => document.querySelectorAll('.grid .tile').length === k, n,
  { timeout: 20000 });

// Each leaves the first source's grid, scrolled down, for a view whose first page is then drawn.
const FIRST_PAGE_LOADS = [
  ['another source', 'Other', async (page) => { await page.click('.source-row[data-source-id="2"]'); }],
  ['another sort of the same source', 'Big', async (page) => { await page.selectOption('#photo-sort-select', 'name-asc'); }],
  ['another source picked in the website view', 'Other', async (page) => {
    await page.click('#nav-website');
    await page.waitForSelector('.wb-tpl');
    // The website view is scrolled too, so the grid that follows cannot start at the top by chance.
    assert.ok(await scrollContentTo(page, 'end') > 0);
    await page.click('.source-row[data-source-id="2"]');
  }],
];

for (const [what, title, leave] of FIRST_PAGE_LOADS) {
  test(`after ${what} the grid opens at its top; a further page keeps the scroll position`, async () => {
    const page = await openPage(browser, host);
    await page.click('.source-row[data-source-id="1"]');
    await page.waitForFunction(() => document.querySelector('.toolbar-left b')?.textContent === '1,200', null, { timeout: 20000 });
    assert.equal(await contentScroll(page), 0);
    // Scrolled to its end, the grid gets its second page and stays where it was scrolled to.
    const scrolled = await scrollContentTo(page, 'end');
    assert.ok(scrolled > 0);
    await tilesShown(page, 1000);
    assert.equal(await contentScroll(page), scrolled);

    await leave(page);
    await page.waitForFunction((t) => document.querySelector('#title').textContent === t
      && document.querySelectorAll('.grid .tile').length === 500, title, { timeout: 20000 });
    assert.equal(await contentScroll(page), 0);
    await page.close();
  });
}
