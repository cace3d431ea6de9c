// Sidebar set lists on a real source with many sets, the resize handle, and the small pure rules
// of the sidebar, grid and scan panel (set orders, label colours, scan rates).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addAndScan, makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openHarness, openPage, recordCalls, startHost } from './rig.mjs';

let host;
let browser;
let work;

before(async () => {
  work = tempDir();
  // 16 place folders plus the generator's own folders: more than 15 sets.
  makeLibrary(path.join(work, 'Travel'), { photos: 32, sets: 16, videos: 1 });
  host = await startHost();
  await addAndScan(host, 'Travel', path.join(work, 'Travel'));
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

describe('set list', () => {
  test('15 sets and "Show {k} more…", then all with a filter that keeps its focus, and "Show fewer"', async () => {
    const page = await openPage(browser, host);
    const setCalls = recordCalls(page, 'list_sets');
    await page.click('.source-row .caret');
    await page.waitForSelector('.set-row');
    assert.equal(setCalls.length, 1);
    assert.equal(await page.locator('.set-row').count(), 15);
    const all = (await host.invoke('list_sets', { sourceId: 1 })).v;
    assert.ok(all.length > 16, `${all.length} sets`);
    assert.equal(await page.locator('.more-row').innerText(), `Show ${all.length - 15} more…`);
    assert.equal(await page.locator('.set-filter').count(), 0);
    // Opening the source did not choose it.
    assert.equal(await page.locator('#title').innerText(), 'Library');

    await page.click('.more-row');
    await page.waitForFunction(() => document.activeElement?.classList.contains('set-filter'));
    assert.equal(await page.locator('.set-row').count(), all.length);
    assert.equal(await page.getAttribute('.set-filter', 'placeholder'), `Filter ${all.length} sets…`);
    await page.keyboard.type('1');
    assert.equal(await page.evaluate(() => document.activeElement?.value), '1');
    const names = await page.locator('.set-row .row-label').allInnerTexts();
    assert.deepEqual(names.sort(), all.map((x) => (x.name === '' ? '(root)' : x.name)).filter((n) => n.includes('1')).sort());
    assert.equal(await page.getAttribute('.set-filter', 'placeholder'), `Filter ${all.length} sets…`);
    await page.click('.more-row:has-text("Show fewer")');
    assert.equal(await page.locator('.set-row').count(), 15);

    // Name order, kept for the next start.
    await page.selectOption('.sets-sort', 'name-desc');
    const desc = await page.locator('.set-row .row-label').allInnerTexts();
    const byName = all.map((x) => (x.name === '' ? '(root)' : x.name)).sort((a, b) => b.toLowerCase().localeCompare(a.toLowerCase()));
    assert.deepEqual(desc, byName.slice(0, 15));
    assert.equal(await page.evaluate(() => localStorage.getItem('tv.setsSort')), 'name-desc');
    assert.equal(await page.locator('#title').innerText(), 'Library');

    // Choosing a set chooses the source with it and loads that set only.
    const lists = recordCalls(page, 'list_photos');
    await page.click('.set-row:has-text("clips")');
    await page.waitForSelector('.grid .tile');
    assert.equal(lists.at(-1).args.setName, 'clips');
    assert.equal(await page.locator('.set-row.selected .row-label').innerText(), 'clips');
    assert.equal(await page.locator('.source-row.selected').count(), 0);
    await page.evaluate(() => localStorage.removeItem('tv.setsSort'));
    await page.close();
  });

  test('the sidebar handle resizes within 180 and 500 px and the width is kept', async () => {
    const page = await openPage(browser, host);
    const box = await page.locator('#sidebar-resize').boundingBox();
    await page.mouse.move(box.x + 3, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(900, 200, { steps: 4 });
    assert.equal(await page.evaluate(() => document.body.classList.contains('resizing')), true);
    await page.mouse.up();
    assert.equal(await page.evaluate(() => localStorage.getItem('tv.sidebarW')), '500');
    assert.equal(Math.round((await page.locator('#sidebar').boundingBox()).width), 500);
    await page.evaluate(() => localStorage.setItem('tv.sidebarW', '600'));
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForSelector('body[data-started="true"]');
    assert.equal(Math.round((await page.locator('#sidebar').boundingBox()).width), 240);
    await page.evaluate(() => localStorage.removeItem('tv.sidebarW'));
    await page.close();
  });
});

describe('rules', () => {
  test('set orders, label colours, scan rates and the scan log', async () => {
    const page = await openHarness(browser, ['base/state.js', 'views/sidebar.js', 'views/grid.js', 'data/scan.js', 'views/scan-panel.js'],
      ['sortSets', 'labelColour', 'scanRateText', 'appendScanLog', 'state']);
    const sets = [
      { name: 'b', count: 2, latest_date: null },
      { name: '', count: 5, latest_date: '2024-01-01 10:00:00' },
      { name: 'A', count: 2, latest_date: '2025-06-01 08:00:00' },
      { name: 'c', count: 9, latest_date: null },
    ];
    const order = (o) => page.evaluate(([s, o]) => window.T.sortSets(s, o).map((x) => x.name), [sets, o]);
    assert.deepEqual(await order('count-desc'), ['c', '', 'b', 'A']);
    assert.deepEqual(await order('no-such-order'), ['c', '', 'b', 'A']);
    assert.deepEqual(await order('count-asc'), ['b', 'A', '', 'c']);
    assert.deepEqual(await order('date-desc'), ['A', '', 'b', 'c']);
    assert.deepEqual(await order('date-asc'), ['', 'A', 'b', 'c']);
    assert.deepEqual(await order('name-asc'), ['', 'A', 'b', 'c']);
    assert.deepEqual(await order('name-desc'), ['c', 'b', 'A', '']);

    const colours = await page.evaluate(() => ['Dark Red', 'Orange', 'green', 'BLUE', 'Purple haze', null, 'Yellow']
      .map((l) => window.T.labelColour(l)));
    assert.deepEqual(colours, ['red', null, 'green', 'blue', 'purple', null, 'yellow']);

    const rates = await page.evaluate(() => [12, 0.5, 1, 0.999].map((r) => window.T.scanRateText(r)));
    assert.deepEqual(rates, ['12/s', '30.0/min', '1/s', '59.9/min']);

    const log = await page.evaluate(() => {
      for (const line of ['a', 'a', null, '', 'b', 'a']) window.T.appendScanLog(line);
      const first = [...window.T.state.scan.log];
      for (let i = 0; i < 40; i++) window.T.appendScanLog('f' + i);
      return [first, window.T.state.scan.log.length, window.T.state.scan.log[0], window.T.state.scan.log.at(-1)];
    });
    assert.deepEqual(log, [['a', 'b', 'a'], 30, 'f10', 'f39']);
    await page.close();
  });
});
