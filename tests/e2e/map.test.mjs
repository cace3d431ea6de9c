// The map view against real catalogues of geotagged JPEGs (GPS written by exiftool), with the map
// libraries served from the npm copies, refused, or held for good. Tile requests never leave the
// machine: the rig answers every outside image with a blank one.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addAndScan, geotaggedJpegs, makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openPage, screenshot, startHost, until } from './rig.mjs';

const EVIL_NAME = '<img src=x onerror=window.__x=1>.jpg';
const EVIL_CAPTION = '<script>window.__x=2</script><b>mapcaption</b>';
const ERROR_TEXT = 'Leaflet failed to load. Check your internet connection or firewall — the map view uses cdn.jsdelivr.net.';
const TILE_HOSTS = /(^|\.)(tile\.openstreetmap\.org|server\.arcgisonline\.com|tile\.opentopomap\.org)$/;

let work;
let spread;   // Trip: London, Paris, Berlin; Plain: two photos without GPS, also in the collection "No GPS"
let spots;    // Spot: 4 photos at one spot in Paris and 75 at one in New York; Odd: the photo with markup;
              // Far: 2 photos at one spot in Tokyo and 5 spread over Rome
let browser;

before(async () => {
  work = tempDir();
  geotaggedJpegs(path.join(work, 'Trip'), [
    { prefix: 'london-', lat: 51.5072, lon: -0.1276, count: 1 },
    { prefix: 'paris-', lat: 48.8566, lon: 2.3522, count: 1 },
    { prefix: 'berlin-', lat: 52.52, lon: 13.405, count: 1 },
  ], 11);
  // The generator geotags some of its photos; these lose their position.
  makeLibrary(path.join(work, 'Plain'), { photos: 2, sets: 0, seed: 12 });
  execFileSync('exiftool', ['-q', '-overwrite_original', '-gps:all=', '-ext', 'jpg', path.join(work, 'Plain')], { stdio: 'ignore' });
  geotaggedJpegs(path.join(work, 'Spot'), [
    { prefix: 'tower-', lat: 48.8584, lon: 2.2945, count: 4 },
    { prefix: 'square-', lat: 40.758, lon: -73.9855, count: 75 },
  ], 13);
  // Two photos at one spot in Tokyo, and five spread over a few kilometres of Rome.
  geotaggedJpegs(path.join(work, 'Far'), [
    { prefix: 'pair-', lat: 35.6586, lon: 139.7454, count: 2 },
    ...[[41.8902, 12.4922], [41.9009, 12.4833], [41.8986, 12.4769], [41.9029, 12.4534], [41.8867, 12.4708]]
      .map(([lat, lon], i) => ({ prefix: `rome-${i + 1}-`, lat, lon, count: 1 })),
  ], 15);
  const [odd] = geotaggedJpegs(path.join(work, 'Odd'), [{ prefix: 'odd-', lat: -33.8568, lon: 151.2153, count: 1 }], 14);
  const evil = path.join(work, 'Odd', EVIL_NAME);
  fs.renameSync(odd, evil);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-charset', 'iptc=UTF8', `-IPTC:Caption-Abstract=${EVIL_CAPTION}`, evil],
    { stdio: 'ignore' });

  spread = await startHost();
  await addAndScan(spread, 'Trip', path.join(work, 'Trip'));
  const plain = await addAndScan(spread, 'Plain', path.join(work, 'Plain'));
  const coll = (await spread.invoke('create_collection', { name: 'No GPS' })).v;
  const plainIds = (await spread.invoke('list_photos', { sourceId: plain, limit: 50, offset: 0 })).v.map((p) => p.id);
  assert.ok(plainIds.length >= 2);
  await spread.invoke('add_photos_to_collection', { collectionId: coll.id ?? coll, photoIds: plainIds });

  spots = await startHost();
  await addAndScan(spots, 'Spot', path.join(work, 'Spot'));
  await addAndScan(spots, 'Odd', path.join(work, 'Odd'));
  await addAndScan(spots, 'Far', path.join(work, 'Far'));
  browser = await openBrowser({ cdn: 'serve' });
});

after(async () => {
  await browser?.close();
  await spread?.stop();
  await spots?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const countsText = (page) => page.locator('#map-counts').innerText();

async function openMap(page) {
  await page.click('#nav-map');
  await page.waitForSelector('#map-container.leaflet-container', { timeout: 15000 });
  await until(async () => !(await countsText(page)).startsWith('Loading'), 'the pins');
}

async function filterBy(page, which, label) {
  await page.selectOption(`#map-filter-${which}`, { label });
}

// The zoom the map shows: that of the tile level on top (older levels linger while new tiles load).
const shownZoom = (page) => page.evaluate(() => {
  const levels = [...document.querySelectorAll('.leaflet-tile-container')];
  const top = levels.sort((a, b) => Number(b.style.zIndex) - Number(a.style.zIndex))[0];
  const img = top?.querySelector('img.leaflet-tile');
  return img ? Number(new URL(img.src).pathname.split('/')[1]) : null;
});

// Waits for the map to stop moving: while a zoom or the clusters animate, old cluster icons fade out
// beside the new ones, and a cluster clicked meanwhile is ignored.
async function settled(page) {
  let still = 0;
  await until(async () => {
    still = (await page.locator('.leaflet-zoom-anim, .leaflet-cluster-anim').count()) === 0 ? still + 1 : 0;
    return still >= 3;
  }, 'the map to settle');
}

describe('with the map libraries', () => {
  test('three spread pins, the layers, tiles answered on loopback, and a collection without GPS photos', async () => {
    const page = await openPage(browser, spread);
    const tiles = [];
    page.on('request', (r) => { if (TILE_HOSTS.test(new URL(r.url()).hostname)) tiles.push(r.url()); });
    await openMap(page);
    assert.equal(await page.locator('#title').innerText(), 'Map');
    assert.equal(await countsText(page), '3 GPS-tagged photos');
    await settled(page);
    await until(async () => (await page.locator('.tv-pin').count()) === 3, 'three single pins');
    assert.equal(await page.locator('.tv-cluster').count(), 0);
    assert.deepEqual(await page.locator('.leaflet-control-layers-base label').allInnerTexts().then((t) => t.map((s) => s.trim())),
      ['Streets', 'Satellite', 'Terrain']);
    assert.equal(await page.locator('#nav-map').getAttribute('class').then((c) => c.includes('active')), true);
    // The filter bar lists every source and collection after its "All" entry.
    assert.deepEqual(await page.locator('#map-filter-source option').allInnerTexts(), ['All sources', 'Plain', 'Trip']);
    assert.deepEqual(await page.locator('#map-filter-collection option').allInnerTexts(), ['All collections', 'No GPS']);
    await until(() => tiles.length > 0, 'tile requests');
    assert.ok(tiles.every((u) => /^https:\/\/[abc]\.tile\.openstreetmap\.org\/\d+\/\d+\/\d+\.png$/.test(u)), tiles.join('\n'));
    await screenshot(page, 'view-map');

    // A collection without geotagged photos: the pins go, the map stays where it was.
    const before = await page.locator('.leaflet-map-pane').getAttribute('style');
    await filterBy(page, 'collection', 'No GPS');
    await until(async () => (await countsText(page)) === 'No GPS-tagged photos match the current map filter.', 'the no-match text');
    assert.equal(await page.locator('.tv-pin').count(), 0);
    assert.equal(await page.locator('.leaflet-map-pane').getAttribute('style'), before);

    await filterBy(page, 'collection', 'All collections');
    await filterBy(page, 'source', 'Trip');
    await until(async () => (await countsText(page)) === '3 GPS-tagged photos (filtered)', 'the filtered count');

    // Choosing a source leaves the map; coming back keeps the filter and builds a new map.
    await page.click('.source-row:has-text("Plain")');
    await page.waitForSelector('.grid .tile');
    assert.equal(await page.locator('#nav-map').getAttribute('class').then((c) => c.includes('active')), false);
    await openMap(page);
    assert.equal(await countsText(page), '3 GPS-tagged photos (filtered)');
    assert.equal(await page.locator('#map-filter-source').inputValue(), await page.locator('#map-filter-source option:has-text("Trip")').getAttribute('value'));
    assert.deepEqual(page.consoleErrors, []);
    assert.deepEqual(browser.blocked, []);
    await page.close();
  });

  test('a late reply for an older filter does not replace the pins of the newer one', async () => {
    const page = await openPage(browser, spread);
    await openMap(page);
    assert.equal(await countsText(page), '3 GPS-tagged photos');
    // The first load after this is held until the next filter's pins are shown.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let heldBody = null;
    await page.route('**/ipc/list_gps_photos', async (route) => {
      if (heldBody === null) {
        heldBody = route.request().postData();
        await held;
      }
      return route.fallback();
    });
    try {
      await filterBy(page, 'source', 'Trip');
      await until(() => heldBody !== null, 'the older filter\'s load');
      await filterBy(page, 'collection', 'No GPS');
      const noMatch = 'No GPS-tagged photos match the current map filter.';
      await until(async () => (await countsText(page)) === noMatch, 'the newer filter\'s answer');
      const lateArrived = page.waitForEvent('requestfinished', (r) => r.url().endsWith('/ipc/list_gps_photos') && r.postData() === heldBody);
      release();
      await lateArrived;
      // One frame and one task for the page's own handlers of that reply.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      assert.equal(await countsText(page), noMatch);
      assert.equal(await page.locator('.tv-pin, .tv-cluster').count(), 0);
    } finally {
      release();
    }
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('four photos at one spot open the grid; Escape in the large view keeps the grid; 75 show 60 cells', async () => {
    const page = await openPage(browser, spots);
    await openMap(page);
    await filterBy(page, 'source', 'Spot');
    await until(async () => (await countsText(page)) === '79 GPS-tagged photos (filtered)', 'the spot pins');
    await settled(page);
    const cluster = (n) => page.locator('.tv-cluster').filter({ hasText: new RegExp(`^${n}$`) });
    assert.match(await cluster(4).getAttribute('class'), /\btv-cluster-s\b/);
    assert.match(await cluster(75).getAttribute('class'), /\btv-cluster-m\b/);

    await cluster(4).click();
    const grid = page.locator('.mcg-popup');
    await grid.waitFor();
    assert.equal(await grid.locator('.tv-same-place-head').innerText(), '4 photos at this spot');
    assert.equal(await grid.locator('.tv-same-cell').count(), 4);
    assert.deepEqual((await grid.locator('.tv-same-cell').evaluateAll((c) => c.map((e) => e.title))).sort(),
      ['tower-1.jpg', 'tower-2.jpg', 'tower-3.jpg', 'tower-4.jpg']);
    await until(async () => (await grid.locator('.tv-same-thumb img[src^="data:image/"]').count()) === 4, 'the grid thumbnails');
    await grid.locator('.tv-same-cell').first().click();
    const large = page.locator('.tv-map-large');
    await large.locator('.tv-map-large-image img[src^="data:image/"]').waitFor();
    await screenshot(page, 'view-map-large');
    await page.keyboard.press('Escape');
    await large.waitFor({ state: 'detached' });
    assert.equal(await grid.isVisible(), true);
    // Escape went no further: the grid's popup is still the map's open popup.
    assert.equal(await grid.locator('.tv-same-cell').count(), 4);
    await screenshot(page, 'view-map-grid');

    await cluster(75).click();
    await until(async () => (await page.locator('.mcg-popup .tv-same-place-head').innerText().catch(() => '')) === '75 photos at this spot',
      'the second grid');
    assert.equal(await page.locator('.mcg-popup .tv-same-cell').count(), 60);
    assert.equal(await page.locator('.mcg-popup .tv-same-more').innerText(), 'Showing the first 60 — zoom in for the rest');
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('two photos at one spot fan out; a cluster spread over a town zooms in', async () => {
    const page = await openPage(browser, spots);
    await openMap(page);
    await filterBy(page, 'source', 'Far');
    await until(async () => (await countsText(page)) === '7 GPS-tagged photos (filtered)', 'the far pins');
    const cluster = (n) => page.locator('.tv-cluster').filter({ hasText: new RegExp(`^${n}$`) });
    await settled(page);
    await cluster(2).click();
    await until(async () => (await page.locator('.tv-pin').count()) === 2, 'the fanned-out pair');
    assert.equal(await page.locator('.mcg-popup').count(), 0);
    const before = await shownZoom(page);
    await cluster(5).click();
    await until(async () => (await shownZoom(page)) >= before + 5, 'the zoom into the town');
    assert.equal(await page.locator('.mcg-popup').count(), 0);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('markup in a file name and caption stays text in the popup and in the editor it opens', async () => {
    const page = await openPage(browser, spots);
    await openMap(page);
    await filterBy(page, 'source', 'Odd');
    await until(async () => (await countsText(page)) === '1 GPS-tagged photo (filtered)', 'the one pin');
    // A single pin is fitted at zoom 12, no closer.
    await until(async () => (await shownZoom(page)) === 12, 'zoom 12');
    await settled(page);
    assert.equal(await shownZoom(page), 12);
    const pin = page.locator('.tv-pin-wrap');
    assert.equal(await pin.getAttribute('title'), EVIL_NAME);
    await pin.click();
    const popup = page.locator('.map-popup');
    await popup.waitFor();
    assert.equal(await popup.locator('.map-popup-name').innerText(), EVIL_NAME);
    assert.equal(await popup.locator('.map-popup-coords').innerText(), '-33.85680, 151.21530');
    assert.equal(await popup.locator('img:not([src^="data:"])').count(), 0);
    await popup.locator('.map-popup-thumb img[src^="data:image/"]').waitFor();
    await popup.locator('.map-popup-thumb').click();
    const caption = page.locator('.iptc-backdrop [data-key=caption]');
    await until(async () => (await caption.inputValue().catch(() => '')) === EVIL_CAPTION, 'the caption in the editor');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await page.locator('b:has-text("mapcaption")').count(), 0);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });
});

describe('without the map libraries', () => {
  for (const cdn of ['abort', 'hang']) {
    test(`a CDN that ${cdn === 'abort' ? 'refuses' : 'never answers'}: the error panel names it and the library still works`, async () => {
      const other = await openBrowser({ cdn });
      try {
        const page = await openPage(other, spread);
        await page.click('#nav-map');
        await page.waitForSelector('.map-error');
        assert.equal(await page.locator('.map-error h2').innerText(), 'Map library not loaded');
        assert.equal(await page.locator('.map-error p').innerText(), ERROR_TEXT);
        assert.equal(await page.locator('.map-error code').innerText(), 'cdn.jsdelivr.net');
        assert.equal(await page.locator('#map-container').count(), 0);
        assert.equal(await page.locator('#counts').innerText(), '');
        await screenshot(page, `view-map-no-library-${cdn}`);
        await page.click('.source-row:has-text("Trip")');
        await until(async () => (await page.locator('.grid .tile').count()) === 3, 'the library grid');
        assert.equal(await page.evaluate(() => typeof window.L), 'undefined');
        await page.close();
      } finally {
        await other.close();
      }
    });
  }
});
