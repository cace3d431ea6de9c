// The page shell against the real loopback host: start-up, top bar, filters, menu events, safety.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { firstJpeg, makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openPage, recordCalls, screenshot, sleep, startHost, until } from './rig.mjs';

// A host of its own whose catalogue holds real sources in the order given (ids from 1), so the page
// reads the real replies of the library commands. photos: how many JPEGs the source's folder holds
// (scanned); offline: the folder is gone after it was added.
async function hostWithSources(specs) {
  const h = await startHost();
  const folders = [];
  const spare = tempDir();
  try {
    for (const spec of specs) {
      const dir = tempDir('ardeno-source-');
      folders.push(dir);
      for (let i = 0; i < (spec.photos ?? 0); i++) {
        makeLibrary(path.join(spare, String(i)), { photos: 1, sets: 0, seed: 100 + i });
        fs.copyFileSync(firstJpeg(path.join(spare, String(i))), path.join(dir, `p${i + 1}.jpg`));
      }
      const added = await h.invoke('add_source', { label: spec.label, rootPath: dir, kind: 'local' });
      if (!added.ok) throw new Error(added.e);
      if (spec.photos) {
        const scanned = await h.invoke('scan_source', { sourceId: added.v.id, ioThreads: null });
        if (!scanned.ok) throw new Error(scanned.e);
      }
      if (spec.offline) fs.rmSync(dir, { recursive: true, force: true });
    }
  } finally {
    fs.rmSync(spare, { recursive: true, force: true });
  }
  const stop = h.stop;
  h.stop = async () => {
    await stop();
    for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
  };
  return h;
}

let host;
let stocked;  // Card A (two photos) and NAS (empty)
let browser;

before(async () => {
  host = await startHost();
  stocked = await hostWithSources([{ label: 'Card A', photos: 2 }, { label: 'NAS' }]);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await stocked?.stop();
});

describe('start-up', () => {
  test('an empty catalogue shows its empty state and the version, with no console errors', async () => {
    const page = await openPage(browser, host);
    assert.equal(await page.locator('#content h2').innerText(), 'No sources yet');
    assert.equal(await page.locator('#app-version').innerText(), 'v1.9.22');
    assert.equal(await page.locator('#title').innerText(), 'Library');
    assert.equal(await page.locator('#counts').innerText(), '0 photos');
    for (const id of ['#topbar-search', '#topbar-filter', '#topbar-sort']) {
      assert.equal(await page.locator(id).isVisible(), false, id);
    }
    // The catalogue folder line is kept but never shown.
    assert.match(await page.locator('#app-data-dir').textContent(), /TolvanicArdeno$/);
    assert.equal(await page.locator('#app-data-dir').isVisible(), false);
    // The map and panorama libraries arrive after start-up, checked against their integrity hashes.
    await page.waitForFunction(() => window.L?.markerClusterGroup && window.pannellum, null, { timeout: 10000 });
    await screenshot(page, 'view-library-empty');
    assert.deepEqual(page.consoleErrors, []);
    assert.deepEqual(browser.blocked, []);
    await page.close();
  });

  test('start-up finishes while the CDN never answers', async () => {
    const hanging = await openBrowser({ cdn: 'hang' });
    try {
      const page = await hanging.newPage();
      // Notes, the moment start-up ends, whether any outside library had arrived by then.
      await page.addInitScript(() => {
        new MutationObserver((_, obs) => {
          if (document.body?.dataset.started) {
            window.__librariesAtStart = [typeof window.L, typeof window.pannellum];
            obs.disconnect();
          }
        }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-started'] });
      });
      await page.goto(host.url, { waitUntil: 'commit' });
      // The CDN holds every request for good: a page that waited for its libraries would never start.
      await page.waitForSelector('body[data-started="true"]', { timeout: 30000 });
      assert.deepEqual(await page.evaluate(() => window.__librariesAtStart), ['undefined', 'undefined']);
      assert.equal(await page.locator('#app-version').innerText(), 'v1.9.22');
      // The libraries were asked for, after start-up, and are still pending.
      await page.waitForFunction(() => document.querySelectorAll('script[src^="https://"]').length >= 2);
      const scripts = await page.$$eval('script[src^="https://"]', (s) => s.map((e) => [e.src, e.integrity, e.crossOrigin]));
      for (const [src, integrity, cors] of scripts) {
        assert.match(src, /@(1\.9\.4|1\.5\.3|2\.5\.6)\//);
        assert.match(integrity, /^sha384-/);
        assert.equal(cors, 'anonymous');
      }
      assert.equal(await page.evaluate(() => typeof window.L), 'undefined');
    } finally {
      await hanging.close();
    }
  });

  test('a failed start-up command degrades only its own piece', async () => {
    const page = await openPage(browser, host, { app_data_dir: { error: 'no folder' }, list_sources: { error: 'boom' } });
    assert.equal(await page.locator('#app-version').innerText(), 'v1.9.22');
    assert.equal(await page.locator('#content h2').innerText(), 'No sources yet');
    assert.equal(await page.locator('#sources-list').innerText(), 'No sources yet — click + to add one');
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });
});

describe('top bar', () => {
  test('three fast keystrokes in search send one list_photos after the delay', async () => {
    const page = await openPage(browser, stocked);
    const lists = recordCalls(page, 'list_photos');
    assert.equal(await page.locator('#topbar-search').isVisible(), true);
    assert.equal(await page.locator('#content h2').innerText(), 'Pick a source');
    assert.equal(await page.locator('#counts').innerText(), '2 sources');
    await page.click('#search-input');
    // Timed by the page's own clock: node's clock adds the round trips of a busy machine.
    await page.evaluate(() => {
      document.querySelector('#search-input').addEventListener('input', () => { window.__lastInput = performance.now(); });
      const f = window.fetch;
      window.fetch = (...a) => {
        if (String(a[0]).includes('/ipc/list_photos')) window.__listAt ??= performance.now();
        return f(...a);
      };
    });
    await page.keyboard.type('abc', { delay: 40 });
    assert.equal(await page.locator('#clear-search-x').isVisible(), true);
    await until(() => lists.length > 0, 'list_photos');
    await page.waitForFunction(() => document.querySelector('#title').textContent === 'Search results for "abc"');
    assert.equal(lists.length, 1);
    assert.equal(lists[0].args.query, 'abc');
    assert.equal(lists[0].args.limit, 500);
    assert.equal(lists[0].args.offset, 0);
    const gap = await page.evaluate(() => window.__listAt - window.__lastInput);
    assert.ok(gap >= 200, `sent ${gap} ms after the last key`);
    assert.equal(await page.locator('#title').innerText(), 'Search results for "abc"');
    await screenshot(page, 'view-library-search');

    // Escape empties the box and reloads at once, keeping the focus in the box.
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('#title').textContent === 'Library');
    assert.equal(await page.inputValue('#search-input'), '');
    assert.equal(await page.locator('#clear-search-x').isVisible(), false);
    await page.close();
  });

  test('the filters popover applies only on Apply', async () => {
    const page = await openPage(browser, stocked);
    const lists = recordCalls(page, 'list_photos');
    await page.click('#filter-toggle');
    assert.equal(await page.locator('#filter-popover').isVisible(), true);
    await page.click('#fp-rating-pills [data-value="3"]');
    await page.click('#fp-hidden-pills [data-value="only"]');
    await screenshot(page, 'view-filters');
    await page.mouse.click(400, 800); // outside the popover and its button
    assert.equal(await page.locator('#filter-popover').isVisible(), false);
    await sleep(300);
    assert.equal(lists.length, 0);
    assert.equal(await page.locator('#filter-badge').isVisible(), false);

    await page.click('#filter-toggle');
    assert.equal(await page.locator('#fp-rating-pills .active').innerText(), '★★★+');
    await page.fill('#filter-date-from', '2024-03-01');
    await page.selectOption('#filter-file-type', 'video');
    await page.click('#filter-apply');
    await page.waitForFunction(() => !document.querySelector('#filter-badge').hidden);
    assert.equal(await page.locator('#filter-badge').innerText(), '4');
    assert.equal(await page.locator('#filter-popover').isVisible(), false);
    await until(() => lists.length > 0, 'list_photos');
    assert.equal(lists.length, 1);
    const a = lists[0].args;
    assert.deepEqual([a.minRating, a.hidden, a.dateFrom, a.fileType, a.sourceId], [3, 'only', '2024-03-01', 'video', null]);

    await page.click('#filter-toggle');
    await page.click('#filter-clear');
    await page.waitForFunction(() => document.querySelector('#filter-badge').hidden);
    assert.equal(await page.locator('#filter-popover').isVisible(), false);
    // Without a source, query or filter there is nothing to list: the view goes back to the source
    // choice without asking.
    await page.waitForFunction(() => document.querySelector('#content h2')?.textContent === 'Pick a source');
    assert.equal(lists.length, 1);
    await page.click('#filter-toggle');
    assert.equal(await page.locator('#fp-rating-pills .active').innerText(), 'Any');
    assert.equal(await page.inputValue('#filter-date-from'), '');
    await page.close();
  });

  test('the sort choice is sent, kept and restored', async () => {
    const page = await openPage(browser, stocked);
    const lists = recordCalls(page, 'list_photos');
    await page.click('[data-source-id="1"]');
    await page.waitForFunction(() => document.querySelector('#title').textContent === 'Card A');
    await page.selectOption('#photo-sort-select', 'size-desc');
    await until(() => lists.at(-1)?.args.sort === 'size-desc', 'a list_photos sorted by size');
    assert.equal(lists.at(-1).args.sourceId, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('tv.photoSort')), 'size-desc');
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForSelector('body[data-started="true"]');
    assert.equal(await page.inputValue('#photo-sort-select'), 'size-desc');
    await page.evaluate(() => localStorage.removeItem('tv.photoSort'));
    await page.close();
  });
});

describe('menu events', () => {
  test('a menu-action emitted through the host reaches the page', async () => {
    const page = await openPage(browser, stocked);
    const messages = recordCalls(page, 'shell:dialog_message');
    await stocked.emit('menu-action', 'view:filters');
    await page.waitForSelector('#filter-popover', { state: 'visible' });
    await stocked.emit('menu-action', 'view:filters');
    await page.waitForSelector('#filter-popover', { state: 'hidden' });

    // About opens the Settings card, whose last section is the about block.
    await stocked.emit('menu-action', 'help:about');
    await page.waitForSelector('.modal-title:has-text("Settings")');
    assert.match(await page.locator('.set-section').last().innerText(), /Tolvanic Ardeno Desktop v1\.9\.22/);
    await page.click('.modal-close');

    await stocked.emit('menu-action', 'image:view');
    await stocked.emit('menu-action', 'file:rescan');
    await until(() => messages.length >= 2, 'messages');
    assert.deepEqual(messages.map((m) => m.args.message), ['Select a photo first.', 'Pick a source in the sidebar first.']);
    await page.close();
  });

  test('an unknown menu id changes nothing', async () => {
    const page = await openPage(browser, stocked);
    const messages = recordCalls(page, 'shell:dialog_message');
    const before = await page.evaluate(() => document.body.innerHTML);
    await stocked.emit('menu-action', 'file:format_disk');
    await stocked.emit('menu-action', '');
    // Events arrive in order: once this alert is asked for, the unknown ids have been handled.
    await stocked.emit('menu-action', 'image:rotate_l');
    await until(() => messages.length > 0, 'messages');
    assert.deepEqual(messages.map((m) => m.args.message), ['Rotate — coming soon.']);
    assert.equal(await page.evaluate(() => document.body.innerHTML), before);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('add to collection by number picks the listed collection', async () => {
    const made = [];
    for (const name of ['Trips', 'Weddings']) {
      const c = await stocked.invoke('create_collection', { name });
      assert.ok(c.ok, c.e);
      made.push(c.v.id);
    }
    const listed = await stocked.invoke('list_photos', { sourceId: 1, limit: 10, offset: 0 });
    assert.ok(listed.ok, listed.e);
    const photoIds = listed.v.map((p) => p.id);
    assert.equal(photoIds.length, 2);
    const page = await openPage(browser, stocked);
    const adds = recordCalls(page, 'add_photos_to_collection');
    await page.click('[data-source-id="1"]');
    await page.waitForSelector('.tile');
    await stocked.emit('menu-action', 'edit:select_all_photos');
    await page.waitForFunction(() => document.querySelectorAll('.tile.selected').length === 2);
    for (const answer of ['0', 'x', '3']) {
      await stocked.emit('menu-action', 'cat:add_to_coll');
      await page.waitForSelector('.prompt-input');
      await page.fill('.prompt-input', answer);
      await page.keyboard.press('Enter');
    }
    await stocked.emit('menu-action', 'cat:add_to_coll');
    await page.waitForSelector('.prompt-message');
    assert.equal(await page.locator('.prompt-message').innerText(), 'Add 2 photos — pick a collection by number:\n\n1. Trips\n2. Weddings');
    await page.fill('.prompt-input', '2');
    await page.keyboard.press('Enter');
    await until(() => adds.length > 0, 'adds');
    assert.deepEqual(adds.map((a) => a.args), [{ collectionId: made[1], photoIds }]);
    // The real command did the adding.
    await until(async () => (await stocked.invoke('list_photos', { collectionId: made[1], limit: 10, offset: 0 })).v.length === 2,
      'the photos in the collection');

    await stocked.emit('menu-action', 'edit:invert_selection');
    await page.waitForFunction(() => document.querySelectorAll('.tile.selected').length === 0);
    await page.close();
  });
});

describe('shell dialogs over the host', () => {
  test('confirm waits for the answer queued at the host; alert does not wait', async () => {
    const page = await openPage(browser, host);
    await host.queueDialog('confirm', true);
    assert.equal(await page.evaluate(() => window.confirm('Remove 2 photos from "Trips"?')), true);
    assert.equal(await page.evaluate(() => window.confirm('Again?')), false);
    assert.equal(await page.evaluate(() => window.alert('hello')), undefined);
    let shellCalls = [];
    await until(async () => {
      shellCalls = (await host.calls()).filter((c) => c.cmd.startsWith('shell:dialog'));
      return shellCalls.at(-1)?.cmd === 'shell:dialog_message';
    }, 'the alert at the host');
    assert.deepEqual(shellCalls.slice(-3).map((c) => [c.cmd, c.args.message]), [
      ['shell:dialog_confirm', 'Remove 2 photos from "Trips"?'],
      ['shell:dialog_confirm', 'Again?'],
      ['shell:dialog_message', 'hello'],
    ]);
    await page.close();
  });
});

describe('safety', () => {
  test('markup in a source label and in an error text renders as text', async () => {
    const evil = '<img src=x onerror="window.__xss=1">';
    const evilHost = await hostWithSources([{ label: evil }]);
    const page = await openPage(browser, evilHost, {
      create_collection: { error: `bad <img src=x onerror="window.__xss=2"> name` },
    });
    const messages = recordCalls(page, 'shell:dialog_message');
    assert.equal(await page.locator('#sources-list .row-label').innerText(), evil);
    await page.click('[data-source-id="1"]');
    await page.waitForFunction((t) => document.querySelector('#title').textContent === t, evil);
    await page.click('#add-collection-btn');
    await page.waitForSelector('.prompt-input');
    await page.keyboard.type('<b>x</b>');
    await page.keyboard.press('Enter');
    await until(() => messages.length > 0, 'messages');
    assert.deepEqual(messages.map((m) => m.args.message), ['Create failed: bad <img src=x onerror="window.__xss=2"> name']);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.close();
    await evilHost.stop();
  });

  test('the page carries a content security policy that refuses inline script', async () => {
    const page = await openPage(browser, host);
    const csp = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
    assert.match(csp, /script-src 'self' https:\/\/cdn\.jsdelivr\.net;/);
    assert.doesNotMatch(csp, /script-src[^;]*'unsafe-inline'/);
    await page.evaluate(() => {
      const d = document.createElement('div');
      d.innerHTML = '<img src="data:," onerror="window.__inline=1">';
      document.body.appendChild(d);
    });
    await sleep(200);
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    await page.close();
  });
});

describe('views', () => {
  test('each view draws', async () => {
    const viewsHost = await hostWithSources([{ label: 'Card A' }, { label: 'Offline', offline: true }]);
    const page = await openPage(browser, viewsHost);
    await screenshot(page, 'view-library-sources');
    await page.click('#nav-map');
    await page.waitForFunction(() => document.querySelector('#title').textContent === 'Map');
    assert.equal(await page.locator('#nav-map.active').count(), 1);
    await screenshot(page, 'view-map');
    await page.click('#nav-website');
    await page.waitForFunction(() => document.querySelector('#title').textContent === 'Website Builder');
    assert.equal(await page.locator('#nav-map.active').count(), 0);
    assert.equal(await page.locator('#nav-website.active').count(), 1);
    await screenshot(page, 'view-website');
    await page.click('[data-source-id="1"]');
    await page.waitForFunction(() => document.querySelector('#title').textContent === 'Card A');
    assert.equal(await page.locator('#content h2').innerText(), 'Nothing scanned yet');
    await screenshot(page, 'view-library-source');
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
    await viewsHost.stop();
  });
});
