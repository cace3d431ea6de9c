// Numbers on screen against a real host: sizes of a photo stored on its side, counts with their
// nouns, and the counts beside the sources and the Map that must follow a hide, an unhide and a scan.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { firstJpeg, geotaggedJpegs, makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openPage, screenshot, startHost, until } from './rig.mjs';

let host;
let browser;
let work;
const sources = {};

async function added(label, dir) {
  const r = await host.invoke('add_source', { label, rootPath: dir, kind: 'local' });
  assert.equal(r.ok, true, r.e);
  return r.v.id;
}

async function scanned(label, dir) {
  const id = await added(label, dir);
  const r = await host.invoke('scan_source', { sourceId: id, ioThreads: null });
  assert.equal(r.ok, true, r.e);
  return id;
}

async function photosOf(sourceId) {
  const r = await host.invoke('list_photos', { sourceId, limit: 100, offset: 0 });
  assert.equal(r.ok, true, r.e);
  return r.v;
}

before(async () => {
  work = tempDir();
  const lib = makeLibrary(path.join(work, 'Lib'), { photos: 3, sets: 0, seed: 3 });
  // The same picture, recorded by a camera held upright: stored on its side with orientation 6.
  const upright = path.join(lib, 'Upright.jpg');
  fs.copyFileSync(firstJpeg(lib), upright);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-n', '-Orientation=6', '-Comment=upright', upright], { stdio: 'ignore' });
  const one = path.join(work, 'One');
  fs.mkdirSync(one);
  // A picture of its own, so the catalogue does not take it for the Lib photo it was copied from.
  fs.copyFileSync(firstJpeg(lib), path.join(one, 'single.jpg'));
  execFileSync('exiftool', ['-q', '-overwrite_original', '-Comment=single', path.join(one, 'single.jpg')], { stdio: 'ignore' });
  geotaggedJpegs(path.join(work, 'Geo'), [{ prefix: 'G', count: 2, lat: 51.5, lon: -0.12 }], 9);

  host = await startHost();
  sources.lib = await scanned('Lib', lib);
  sources.one = await scanned('One', one);
  const empty = path.join(work, 'Empty');
  fs.mkdirSync(empty);
  sources.empty = await scanned('Empty', empty);
  // Catalogued from the page, so the page sees the scan end.
  sources.geo = await added('Geo', path.join(work, 'Geo'));
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function chooseSource(page, label) {
  await page.click(`.source-row:has(.row-label:text-is("${label}"))`);
  await page.waitForFunction((t) => document.querySelector('#title').textContent === t, label);
}

const text = (page, sel) => page.locator(sel).first().innerText();
const sourceCount = (page, label) => text(page, `.source-row:has(.row-label:text-is("${label}")) .row-count`);

describe('numbers on screen', () => {
  test('a photo stored on its side shows its upright size in the viewer and the info panel; others as stored', async () => {
    const photos = await photosOf(sources.lib);
    const upright = photos.find((p) => p.filename === 'Upright.jpg');
    const plain = photos.find((p) => p.filename !== 'Upright.jpg' && p.width !== p.height);
    assert.ok(upright.width > upright.height, `${upright.width} × ${upright.height}`);
    const page = await openPage(browser, host);
    await chooseSource(page, 'Lib');
    const cases = [
      [upright, `${upright.height} × ${upright.width}`],
      [plain, `${plain.width} × ${plain.height}`],
    ];
    for (const [p, size] of cases) {
      const tile = page.locator(`.grid .tile[data-id="${p.id}"]`);
      await tile.hover();
      await tile.locator('.tb-view').click();
      await page.waitForSelector('.viewer-image');
      await until(async () => (await text(page, '.viewer-dims')).startsWith(size + ' · '), `viewer size ${size} of ${p.filename}`);
      if (p === upright) await screenshot(page, 'viewer-portrait');
      await page.keyboard.press('Escape');
      await tile.hover();
      await tile.locator('.tb-info').click();
      await page.waitForSelector('.iptc-preview img.iptc-image');
      await until(async () => (await text(page, '.iptc-meta-dims')) === size, `info size ${size} of ${p.filename}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.iptc-backdrop', { state: 'detached' });
    }
    await page.close();
  });

  test('one photo reads "1 photo", more read "photos", an empty source "0 photos"', async () => {
    const page = await openPage(browser, host);
    const many = (await photosOf(sources.lib)).length;
    assert.ok(many > 1);
    // The empty source comes after one with photos, so nothing of that one's count may stay.
    for (const [label, n] of [['One', 1], ['Lib', many], ['Empty', 0], ['One', 1], ['Empty', 0]]) {
      await chooseSource(page, label);
      const want = n === 1 ? '1 photo' : `${n} photos`;
      if (n > 0) await until(async () => (await text(page, '.toolbar-left')).startsWith(want), `toolbar "${want}"`);
      else await page.waitForSelector('.empty-state h2:text-is("Nothing scanned yet")');
      await until(async () => (await text(page, '#counts')) === want, `counts "${want}" for ${label}`);
    }
    await page.close();
  });

  test('hiding and unhiding a photo moves its source\'s count at once', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Lib');
    const n = (await photosOf(sources.lib)).length;
    assert.equal(await sourceCount(page, 'Lib'), String(n));
    const tile = page.locator('.grid .tile').first();
    await tile.click({ button: 'right', position: { x: 100, y: 20 } });
    await page.click('.ctx-item[data-item="hide"]');
    await until(async () => (await sourceCount(page, 'Lib')) === String(n - 1), 'the count after the hide');

    await page.click('#filter-toggle');
    await page.click('#fp-hidden-pills button[data-value="only"]');
    await page.click('#filter-apply');
    await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
    await page.locator('.grid .tile').first().click({ button: 'right', position: { x: 100, y: 20 } });
    await page.click('.ctx-item[data-item="unhide"]');
    await until(async () => (await sourceCount(page, 'Lib')) === String(n), 'the count after the unhide');
    await page.close();
  });

  test('the Map count follows a scan that brings geotagged photos, and a hide and unhide of one', async () => {
    const pins = await host.invoke('list_gps_photos', {});
    const before = pins.v.length;
    const page = await openPage(browser, host);
    // The count comes after start-up.
    const atStart = before > 0 ? String(before) : '';
    await until(async () => (await page.locator('#nav-map-count').innerText()) === atStart, 'the Map count at start');
    await chooseSource(page, 'Geo');
    await page.click('#scan-now-btn');
    await until(async () => (await page.locator('#nav-map-count').innerText()) === String(before + 2), 'the Map count after the scan');

    // A hidden photo leaves the map, and comes back to it when shown again.
    await page.waitForSelector('.grid .tile');
    const steps = [['hide', before + 1, null], ['unhide', before + 2, 'only']];
    for (const [item, want, hiddenFilter] of steps) {
      if (hiddenFilter) {
        await page.click('#filter-toggle');
        await page.click(`#fp-hidden-pills button[data-value="${hiddenFilter}"]`);
        await page.click('#filter-apply');
        await page.waitForFunction(() => document.querySelectorAll('.grid .tile').length === 1);
      }
      await page.locator('.grid .tile').first().click({ button: 'right', position: { x: 100, y: 20 } });
      await page.click(`.ctx-item[data-item="${item}"]`);
      await until(async () => (await page.locator('#nav-map-count').innerText()) === String(want), `the Map count after the ${item}`);
    }
    await page.close();
  });
});
