// The sidebar, the grid and the add-source flow against the real catalogue, on a generated folder
// holding small JPEGs with IPTC, a video, a PDF and a file whose name and caption carry markup.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { firstJpeg, jpegWithCaption, makeLibrary, tempDir, writePdf } from './fixtures.mjs';
import { answered, noteAnswers, openBrowser, openPage, recordCalls, screenshot, sleep, startHost } from './rig.mjs';

const EVIL_NAME = '<img src=x onerror=window.__x=1>.jpg';
const EVIL_SET = '<svg onload=window.__x=2>';
const EVIL_CAPTION = '<script>window.__x=3</script><b>zebracaption</b>';

let host;
let browser;
let work;
let lib;

before(async () => {
  work = tempDir();
  lib = path.join(work, 'Card A');
  makeLibrary(lib, { photos: 8, sets: 2, videos: 1 });
  fs.mkdirSync(path.join(lib, 'docs'));
  writePdf(path.join(lib, 'docs', 'contact sheet.pdf'));
  jpegWithCaption(firstJpeg(lib), path.join(lib, EVIL_SET), EVIL_NAME, EVIL_CAPTION);
  host = await startHost();
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const tileCount = (page) => page.locator('.grid .tile').count();
// The host's call log holds one case's calls, and no page outlives its case (an open page answers the
// menu's actions too): a message a failing case left behind must not fail the next.
beforeEach(async () => { await host.clearCalls(); });
afterEach(async () => {
  for (const page of browser.context.pages()) await page.close();
});

const messagesOf = async (host) => (await host.calls()).filter((c) => c.cmd === 'shell:dialog_message').map((c) => c.args.message);

async function chooseSource(page, label) {
  await page.click(`.source-row:has-text("${label}")`);
  await page.waitForFunction((t) => document.querySelector('#title').textContent === t, label);
  await page.waitForSelector('.grid .tile');
}

describe('library', () => {
  test('adding a folder through the UI scans it, shows the scan panel, then the tiles and the sets', async () => {
    const page = await openPage(browser, host);
    await page.evaluate(() => {
      new MutationObserver(() => {
        if (document.querySelector('.scan-panel')) window.__panelSeen = true;
        if (document.querySelector('.scan-strip')) window.__stripSeen = true;
      }).observe(document.body, { subtree: true, childList: true });
    });
    await host.queueDialog('open', lib);
    await page.click('#add-source-btn');
    await page.waitForSelector('.prompt-input');
    assert.equal(await page.inputValue('.prompt-input'), 'Card A');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.grid .tile', { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.__panelSeen), true);
    assert.equal(await page.evaluate(() => window.__stripSeen), true);
    assert.equal(await page.locator('#title').innerText(), 'Card A');

    const count = (await host.invoke('count_photos', { sourceId: 1 })).v;
    assert.ok(count >= 10, `catalogued ${count}`);
    assert.equal(await tileCount(page), count);
    assert.equal(await page.locator('.toolbar-left b').first().innerText(), String(count));
    // The sidebar's count of the source is the scan's result as soon as its photos are shown.
    assert.equal(await page.locator('.source-row .row-count').innerText(), count.toLocaleString('en-US'));
    // The finished scan replaced the live preview by the catalogue's sets.
    await page.waitForFunction(() => document.querySelectorAll('.set-row').length > 0 && !document.querySelector('.set-row.preview'));
    const sets = await page.locator('.set-row .row-label').allInnerTexts();
    for (const name of ['docs', 'clips', EVIL_SET]) assert.ok(sets.includes(name), `${name} in ${sets}`);
    // The video and the PDF have their own tiles until a thumbnail exists.
    const pdfTile = page.locator('.tile', { hasText: 'contact sheet.pdf' });
    assert.equal(await pdfTile.count(), 1);
    // The source grid renders the PDF's first page in the page and shows it once saved.
    await page.waitForSelector('.tile:has-text("contact sheet.pdf") img.thumb-img[src^="data:"]', { timeout: 20000 });
    assert.equal(await page.locator('.source-row .tag').innerText(), 'ON');
    await screenshot(page, 'library-after-add');
    assert.deepEqual(await messagesOf(host), []);

    // Choosing a set sends its name and shows only its photos.
    const lists = recordCalls(page, 'list_photos');
    await page.click('.set-row:has-text("docs")');
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
    assert.equal(lists.at(-1).args.setName, 'docs');
    assert.equal(lists.at(-1).args.sourceId, 1);
    await page.close();
  });

  test('a file name, set name and caption carrying markup show as text', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card A');
    const tile = page.locator('.tile', { has: page.locator(`.fname[title="${EVIL_NAME}"]`) });
    assert.equal(await tile.locator('.fname').innerText(), EVIL_NAME);
    await page.click(`.source-row .caret`);
    await page.waitForSelector('.set-row');
    assert.equal(await page.locator('.set-row .row-label', { hasText: 'svg' }).innerText(), EVIL_SET);
    // The caption is searchable, and the matched set shows in the menu as text.
    await page.fill('#search-input', 'zebracaption');
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
    await page.click('#facets-btn');
    assert.equal(await page.locator('.facet-row').innerText(), `Card A › ${EVIL_SET} 1`);
    await page.click('.facet-row');
    await page.waitForFunction((t) => document.querySelector('#title').textContent === t, `"zebracaption" in Card A / ${EVIL_SET}`);
    await sleep(300);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await page.locator('img:not(.thumb-img), svg[onload], script:not([src])').count(), 0);
    await page.close();
  });

  test('the matched sets of an older search, answered after the newer one\'s, do not replace them', async () => {
    const page = await openPage(browser, host);
    await noteAnswers(page);
    const older = 'IMG';
    const olderSets = (await host.invoke('search_facets', { query: older })).v;
    assert.ok(olderSets.length > 1, JSON.stringify(olderSets));
    // The older search's sets are held until the newer search is shown whole.
    let release;
    const held = new Promise((r) => { release = r; });
    let reached;
    const asked = new Promise((r) => { reached = r; });
    await page.route(/\/ipc\/search_facets$/, async (route) => {
      if (JSON.parse(route.request().postData()).query !== older) return route.fallback();
      reached();
      await held;
      return route.fallback();
    });
    await page.fill('#search-input', older);
    await asked;
    await page.fill('#search-input', 'zebracaption');
    const newer = (a) => a.query === 'zebracaption';
    await Promise.all([answered(page, 'list_photos', newer), answered(page, 'count_photos', newer), answered(page, 'search_facets', newer)]);
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
    release();
    await answered(page, 'search_facets', (a) => a.query === older);
    assert.equal(await page.locator('#facets-btn').innerText(), 'Matched sets (1) ▾');
    await page.click('#facets-btn');
    assert.deepEqual(await page.locator('.facet-row').allInnerTexts(), [`Card A › ${EVIL_SET} 1`]);
    await page.close();
  });

  test('shift-range selection then "Hide photos" removes the tiles; "Hidden only" shows them again', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card A');
    const before = await tileCount(page);
    const tiles = page.locator('.grid .tile');
    const ids = await tiles.evaluateAll((t) => t.slice(0, 4).map((e) => Number(e.dataset.id)));
    await tiles.nth(0).click({ position: { x: 100, y: 20 } });
    await tiles.nth(3).click({ position: { x: 100, y: 20 }, modifiers: ['Shift'] });
    assert.equal(await page.locator('.tile.selected').count(), 4);
    assert.equal(await page.locator('.sel-count').innerText(), '· 4 selected');
    // Right-clicking a selected tile keeps the whole selection.
    await tiles.nth(1).click({ button: 'right', position: { x: 100, y: 20 } });
    await page.waitForSelector('.ctx-menu');
    assert.equal(await page.locator('.ctx-head').textContent(), '4 photos selected');
    await screenshot(page, 'library-context-menu');
    await page.click('.ctx-item:has-text("Hide photos")');
    await page.waitForFunction((n) => document.querySelectorAll('.grid .tile').length === n, before - 4);
    const left = await tiles.evaluateAll((t) => t.map((e) => Number(e.dataset.id)));
    for (const id of ids) assert.ok(!left.includes(id));
    assert.equal(await page.locator('.tile.selected').count(), 0);

    await page.click('#filter-toggle');
    await page.click('#fp-hidden-pills [data-value="only"]');
    await page.click('#filter-apply');
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 4);
    const hidden = await page.locator('.tile.hidden-photo').evaluateAll((t) => t.map((e) => Number(e.dataset.id)));
    assert.deepEqual(hidden.sort(), [...ids].sort());
    assert.equal(await page.locator('.tile.hidden-photo .hidden-badge').count(), 4);
    await page.close();
  });

  test('a tile\'s marks: corrupt top-left, hidden top-right, and the 360° pill beside the hidden badge', async () => {
    const sources = (await host.invoke('list_sources', {})).v;
    const sourceId = sources.find((x) => x.label === 'Card A').id;
    const real = (await host.invoke('list_photos', { sourceId, limit: 3, offset: 0 })).v;
    const marks = [{ hidden: true, corrupt: true, is_360: true }, { hidden: true }, { is_360: true }];
    const photos = real.map((p, i) => ({ ...p, hidden: false, corrupt: false, is_360: false, ...marks[i] }));
    const page = await openPage(browser, host, { list_photos: photos, count_photos: photos.length });
    await chooseSource(page, 'Card A');
    const boxes = await page.locator('.grid .tile .thumb').evaluateAll((thumbs) => thumbs.map((t) => {
      const at = t.getBoundingClientRect();
      const of = (sel) => {
        const r = t.querySelector(sel)?.getBoundingClientRect();
        return r && { left: r.left - at.left, right: at.right - r.right, top: r.top - at.top, bottom: r.bottom - at.top };
      };
      return { hidden: of('.hidden-badge'), corrupt: of('.badge-corrupt'), pano: of('.pill-360') };
    }));
    const [all, hidden, pano] = boxes;
    const corner = (b) => b.top <= 8 && (b.right <= 8 || b.left <= 8);
    assert.ok(corner(all.corrupt) && all.corrupt.left <= 8, JSON.stringify(all));
    for (const b of [all.hidden, hidden.hidden, pano.pano]) assert.ok(b.top <= 8 && b.right <= 8, JSON.stringify(boxes));
    // Beside, not over: the pill ends left of the badge and shares its row.
    assert.ok(all.pano.right >= all.hidden.right + (all.hidden.bottom - all.hidden.top), JSON.stringify(all));
    assert.ok(all.pano.top < all.hidden.bottom && all.hidden.top < all.pano.bottom, JSON.stringify(all));
    await screenshot(page, 'library-tile-marks');
    await page.close();
  });

  test('dragging tiles onto a collection raises its count; a text drop does nothing; a selection there can leave it', async () => {
    const page = await openPage(browser, host);
    await page.click('#add-collection-btn');
    await page.waitForSelector('.prompt-input');
    await page.fill('.prompt-input', '  Trips ');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.collection-row');
    const row = page.locator('.collection-row', { hasText: 'Trips' });
    assert.equal(await row.locator('.row-count').innerText(), '0');
    await chooseSource(page, 'Card A');
    const tiles = page.locator('.grid .tile');
    await tiles.nth(0).click({ position: { x: 100, y: 20 } });
    await tiles.nth(1).click({ position: { x: 100, y: 20 } });
    await tiles.nth(1).dragTo(row);
    await page.waitForFunction(() => document.querySelector('.collection-row .row-count').textContent === '2');

    const adds = recordCalls(page, 'add_photos_to_collection');
    for (const text of ['photos from another program', '[]', '{"a":1}']) {
      await page.evaluate((t) => {
        const target = document.querySelector('.collection-row');
        const data = new DataTransfer();
        data.setData('text/plain', t);
        for (const type of ['dragenter', 'dragover', 'drop']) {
          target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
        }
      }, text);
    }
    await sleep(300);
    assert.equal(adds.length, 0);
    assert.equal(await row.locator('.row-count').innerText(), '2');
    assert.equal(await page.locator('.collection-row.drop-hover').count(), 0);
    assert.deepEqual(await messagesOf(host), []);

    // The collection shows its two members.
    await row.click();
    await page.waitForFunction(() => document.querySelector('#title').textContent === 'Collection · Trips');
    assert.equal(await tileCount(page), 2);

    // A photo chosen there can be taken out, by the toolbar's button or the menu.
    const remove = page.locator('#remove-from-coll-btn');
    assert.equal(await remove.isVisible(), false);
    const [kept] = await tiles.evaluateAll((t) => t.map((e) => Number(e.dataset.id)));
    await tiles.nth(1).click({ position: { x: 100, y: 20 } });
    assert.equal(await remove.isVisible(), true);
    await tiles.nth(1).click({ button: 'right', position: { x: 100, y: 20 } });
    assert.equal(await page.locator('.ctx-item[data-item="uncoll"]').innerText(), 'Remove from this collection');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.ctx-menu', { state: 'detached' });
    await host.queueDialog('confirm', true);
    await remove.click();
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
    assert.deepEqual(await tiles.evaluateAll((t) => t.map((e) => Number(e.dataset.id))), [kept]);
    const trips = (await host.invoke('list_collections')).v.find((c) => c.name === 'Trips').id;
    assert.deepEqual((await host.invoke('list_photos', { collectionId: trips, limit: 10, offset: 0 })).v.map((p) => p.id), [kept]);
    await page.waitForFunction(() => document.querySelector('.collection-row .row-count').textContent === '1');
    assert.equal(await remove.isVisible(), false);
    await page.close();
  });

  test('a wrong removal code keeps Remove disabled; the right one removes the source', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card A');
    const visible = (await host.invoke('count_photos', { sourceId: 1 })).v;
    await page.click('.source-row .remove-x');
    await page.waitForSelector('.code-card');
    const message = await page.locator('.code-card .prompt-message').innerText();
    assert.match(message, new RegExp(`its ${visible} photos of index`));
    assert.equal(await page.locator(".code-item").textContent(), `Card A  ·  ${lib}`);
    const code = await page.locator('.code-badge').innerText();
    const ok = page.locator('.code-card [data-act=ok]');
    assert.equal(await ok.innerText(), `Remove source & ${visible} entries`);
    await page.fill('.code-input', code.slice(0, 3) + ((Number(code[3]) + 1) % 10));
    assert.equal(await ok.isDisabled(), true);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.code-card').count(), 1);
    await page.fill('.code-input', code);
    assert.equal(await ok.isDisabled(), false);
    await ok.click();
    await page.waitForFunction(() => document.querySelector('#content h2')?.textContent === 'No sources yet');
    assert.equal(await page.locator('#sources-list').innerText(), 'No sources yet — click + to add one');
    assert.deepEqual((await host.invoke('list_sources')).v, []);
    await page.close();
  });
});
