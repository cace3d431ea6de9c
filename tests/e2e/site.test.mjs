// The built website in chromium: a real catalogue scanned from fixture JPEGs, built in each of the six
// themes by build_site and opened at the address preview_site hands to the system opener (a stand-in
// xdg-open on PATH records it). Only the preview server on loopback is reached; the panorama viewer's
// CDN files come from the npm copies and the web-font sheet is answered empty in the browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBrowser, screenshot, sleep, startHost } from './rig.mjs';
import { firstJpeg, jpegWithCaption, makeLibrary, tempDir } from './fixtures.mjs';

const THEMES = ['mono', 'editorial', 'noir', 'gallery-white', 'frontline', 'album'];
const HOSTILE = `It's <b>bold</b> & "quoted" \\ </script><img src=x onerror="window.__pwned=1">`;
const TITLE = `Ann's "Studio" </script> \\ & Co`;

async function ok(host, cmd, args = {}) {
  const r = await host.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.e}`);
  return r.v;
}

describe('built site in each theme', () => {
  let host, browser, lib, opened, collectionId, listed;

  before(async () => {
    lib = tempDir('ardeno-site-lib-');
    makeLibrary(lib, { photos: 5, mp: 0.3, sets: 1 });
    jpegWithCaption(firstJpeg(lib), lib, 'hostile.jpg', HOSTILE);
    // The system opener is xdg-open on PATH: this one writes down the address it was given.
    const bin = tempDir('ardeno-site-bin-');
    opened = path.join(bin, 'opened.txt');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`, { mode: 0o755 });
    host = await startHost({ extraEnv: { PATH: `${bin}:${process.env.PATH}` } });
    browser = await openBrowser({ cdn: 'serve' });

    const source = await ok(host, 'add_source', { label: 'lib', rootPath: lib, kind: 'local' });
    await ok(host, 'scan_source', { sourceId: source.id });
    const photos = await ok(host, 'list_photos', { limit: 100 });
    assert.ok(photos.length >= 6);
    listed = photos.length;
    const hostile = photos.find((p) => p.filename === 'hostile.jpg');
    assert.ok(hostile, 'the hostile photo was scanned');
    const col = await ok(host, 'create_collection', { name: 'Weddings & Events' });
    collectionId = col.id;
    await ok(host, 'add_photos_to_collection', { collectionId, photoIds: photos.map((p) => p.id) });
    await ok(host, 'set_collection_cover', { collectionId, photoId: hostile.id });
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    if (lib) fs.rmSync(lib, { recursive: true, force: true });
  });

  for (const theme of THEMES) {
    test(`${theme}: loads clean, lightbox shows the hostile caption as text`, async () => {
      const config = await ok(host, 'get_site_config');
      await ok(host, 'save_site_config', {
        config: {
          ...config, template: theme, site_title: TITLE, tagline: 'Stories in light', photographer_name: 'Ann Example',
          collection_ids: [collectionId], show_captions: true,
        },
      });
      const built = await ok(host, 'build_site');
      assert.equal(built.galleries, 1);
      // The generator's empty JPEG has neither pixels nor a thumbnail: the one photo left out.
      assert.ok(built.images >= 6, JSON.stringify(built));
      assert.equal(built.images + built.skipped, listed);

      fs.rmSync(opened, { force: true });
      await ok(host, 'preview_site');
      const url = fs.readFileSync(opened, 'utf8');
      assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\//);

      const page = await browser.newPage();
      const outside = [];
      page.on('request', (req) => {
        const u = new URL(req.url());
        if (u.hostname !== '127.0.0.1') outside.push(u.hostname + u.pathname);
      });
      // The web-font service stands in as an empty style sheet.
      await page.route('https://fonts.googleapis.com/**', (route) =>
        route.fulfill({ status: 200, headers: { 'Content-Type': 'text/css' }, body: '' }));
      await page.goto(url, { waitUntil: 'load' });
      await page.waitForFunction(() => typeof window.pannellum?.viewer === 'function', null, { timeout: 10000 });

      assert.equal(await page.title(), TITLE);
      assert.deepEqual(page.consoleErrors, [], theme);
      assert.deepEqual(browser.blocked, [], theme);
      for (const o of outside) {
        assert.ok(o.startsWith('cdn.jsdelivr.net/npm/pannellum@2.5.6/') || o.startsWith('fonts.googleapis.com/css2'), o);
      }
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('figure.ph').count(), built.images);

      // The lead figure is the cover, whose caption is hostile: it shows as typed.
      await page.locator('figure.ph').first().click();
      await page.waitForSelector('#lb.open');
      assert.equal(await page.locator('#lb-cap').textContent(), HOSTILE);
      assert.match(await page.locator('#lb-img').getAttribute('src'), /^images\/weddings-events\/[0-9a-f]{20}\.jpg$/);
      await page.waitForFunction(() => document.getElementById('lb-img').naturalWidth > 0);
      await screenshot(page, `site-${theme}-lightbox`);
      await page.keyboard.press('ArrowRight');
      assert.notEqual(await page.locator('#lb-cap').textContent(), HOSTILE);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#lb.open').count(), 0);

      // The share card shows the caption as text too, and the site title reaches the script as typed.
      await page.locator('figure.ph').first().hover();
      await page.locator('figure.ph .gx-share').first().click();
      assert.equal(await page.locator('.gx-card .gx-cap').textContent(), HOSTILE);
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);

      await page.evaluate(() => window.scrollTo(0, 0));
      await sleep(900);  // the intro motion settles before the picture is kept
      await screenshot(page, `site-${theme}`);
      assert.deepEqual(page.consoleErrors, [], theme);
      await page.close();
    });
  }
});
