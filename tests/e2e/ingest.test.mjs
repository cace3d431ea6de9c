// The ingest dialog and the folder picker against a real host: a card folder whose files are partly
// in the catalogue already, copies into the library, cataloguing, cancelling and saved profiles.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addAndScan, firstJpeg, makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openPage, recordCalls, screenshot, startHost, until } from './rig.mjs';

let host;
let browser;
let work;
let card;

// Copies every JPEG of a generated library into `dir` as NEW_{n}.jpg, so no name meets the catalogue's.
function freshJpegs(from, dir, count) {
  fs.mkdirSync(dir, { recursive: true });
  const files = fs.readdirSync(from, { recursive: true }).filter((f) => f.endsWith('.jpg')).slice(0, count);
  files.forEach((f, i) => fs.copyFileSync(path.join(from, f), path.join(dir, `NEW_${i + 1}.jpg`)));
  return files.length;
}

before(async () => {
  work = tempDir();
  const existing = makeLibrary(path.join(work, 'Existing'), { photos: 4, sets: 1, seed: 7 });
  makeLibrary(path.join(work, 'Other'), { photos: 6, sets: 1, seed: 11 });
  card = path.join(work, 'Card');
  const dcim = path.join(card, 'DCIM', '100CANON');
  assert.equal(freshJpegs(path.join(work, 'Other'), dcim, 3), 3);
  // Two files the catalogue already holds, by name and size.
  const known = firstJpeg(existing);
  fs.copyFileSync(known, path.join(card, 'DCIM', path.basename(known)));
  const second = fs.readdirSync(existing, { recursive: true }).filter((f) => f.endsWith('.jpg'))
    .map((f) => path.join(existing, f)).find((f) => f !== known && path.basename(f) !== path.basename(known));
  fs.copyFileSync(second, path.join(dcim, path.basename(second)));
  host = await startHost();
  await addAndScan(host, 'Existing', existing);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function freshPage(fakes = null, { clock = null } = {}) {
  const page = await openPage(browser, host, fakes);
  await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('tvx-')) localStorage.removeItem(k); });
  if (clock) await page.clock.setFixedTime(clock);
  return page;
}

// The dialog shows before its templates are listed; it answers its controls once it has drawn where
// the copies will land, in the same turn as it wires them.
async function openIngest(page, on = host) {
  await on.emit('menu-action', 'file:ingest');
  await page.waitForFunction(() => document.querySelector('.ing-preview')?.textContent.startsWith('Will land in: '));
}

// Chooses a folder in the picker by typing it, the way a user pastes a path.
async function pickTyped(page, folder) {
  // The first listing fills the path field when it lands, so the typing waits for it.
  await page.waitForFunction(() => {
    const list = document.querySelector('.fp-list');
    return list && list.children.length > 0 && !list.textContent.includes('Loading…');
  });
  await page.fill('.fp-path', folder);
  await page.click('.fp-select');
  await page.waitForSelector('.fp', { state: 'detached' });
}

async function chooseCard(page, folder = card) {
  await page.click('.ing-choose');
  await pickTyped(page, folder);
  await page.waitForFunction((f) => document.querySelector('.ing-source-label')?.textContent === f, folder);
  await page.waitForSelector('.ing-files:not([hidden])');
}

describe('ingest dialog', () => {
  test('suspected duplicates start unpicked and the count line says so', async () => {
    const page = await freshPage();
    await openIngest(page);
    await chooseCard(page);
    assert.equal(await page.locator('.ing-tile').count(), 5);
    assert.match(await page.locator('.ing-count').innerText(), /^5 files · [\d.]+ (KB|MB) · 3 new · 2 suspected duplicates · 3 selected$/);
    assert.equal(await page.locator('.ing-tile.skipped .ing-dup').count(), 2);
    assert.equal(await page.locator('.ing-tile.picked .ing-dup').count(), 0);
    assert.match(await page.locator('.ing-tile.skipped').first().getAttribute('title'), / — already in catalogue \(name\+size match\)$/);
    // No destination yet: nothing can start.
    assert.equal(await page.locator('.ing-run').isDisabled(), true);

    await page.click('.ing-all');
    assert.match(await page.locator('.ing-count').innerText(), / · 5 selected$/);
    await page.click('.ing-tile.picked >> nth=0');
    await page.click('.ing-new');
    assert.match(await page.locator('.ing-count').innerText(), / · 3 selected$/);
    await page.uncheck('.ing-skipdupes');
    assert.match(await page.locator('.ing-count').innerText(), / · 5 selected$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('tvx-ingest-skipdupes')), '0');
    await page.waitForFunction(() => document.querySelectorAll('.ing-thumb img').length === 5);
    await screenshot(page, 'ingest-tiles');
    await page.keyboard.press('Escape');
    await page.close();
  });

  test("a card chosen after another shows its own thumbnails, not the late ones of the card before", async () => {
    const next = path.join(work, 'NextCard');
    assert.equal(freshJpegs(makeLibrary(path.join(work, 'Fresh'), { photos: 3, sets: 1, seed: 23 }), next, 3), 3);
    const page = await browser.newPage();
    // Counts the thumbnail answers the page has read, once the code awaiting each has run.
    await page.addInitScript(() => {
      window.thumbAnswers = 0;
      const json = Response.prototype.json;
      Response.prototype.json = function () {
        const read = json.call(this);
        if (this.url.endsWith('/ipc/ingest_thumb')) read.finally(() => setTimeout(() => { window.thumbAnswers += 1; }));
        return read;
      };
    });
    // Two of the first card's thumbnails are held until the next card's have landed, then answered
    // with a picture of their own (only two: the page has few connections to the host).
    const stale = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
    const held = [];
    await page.route(/\/ipc\/ingest_thumb$/, (route) => {
      const asked = JSON.parse(route.request().postData() || '{}').path ?? '';
      if (asked.startsWith(card + path.sep) && held.length < 2) held.push(route);
      else route.fallback();
    });
    await page.goto(host.url, { waitUntil: 'domcontentloaded' });
    await page.waitForSelector('body[data-started="true"]', { timeout: 10000 });
    await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('tvx-')) localStorage.removeItem(k); });
    await openIngest(page);
    await chooseCard(page);
    await until(() => held.length === 2, "the first card's thumbnail requests");
    await chooseCard(page, next);
    // Every answer but the two held: the first card's other three and the next card's three (one of
    // which is a damaged file and shows no picture).
    await page.waitForFunction(() => window.thumbAnswers === 6);
    const own = await page.$$eval('.ing-thumb img', (imgs) => imgs.map((i) => i.src));
    assert.equal(own.length, 2);
    for (const route of held) {
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, v: stale }) });
    }
    await page.waitForFunction(() => window.thumbAnswers === 8);
    assert.deepEqual(await page.$$eval('.ing-thumb img', (imgs) => imgs.map((i) => i.src)), own);
    await page.keyboard.press('Escape');
    await page.close();
  });

  test('a full run copies into the expanded sub-folder, shows "N ingested ✓" and selects the new source', async () => {
    // 14:03 on 1 March 2024, local time: {mm} is the minute, {MM} the month.
    const page = await freshPage(null, { clock: new Date(2024, 2, 1, 14, 3, 0) });
    const runs = recordCalls(page, 'ingest_run');
    const indexes = recordCalls(page, 'ingest_index');
    const lib = path.join(work, 'Library');
    fs.mkdirSync(lib);
    await openIngest(page);
    await page.fill('.ing-dest', lib);
    await page.fill('.ing-sub', '{YYYY}-{MM}-{DD}_{HH}{mm}{ss}/{YYYY} {yyyy}');
    assert.equal(await page.locator('.ing-preview').innerText(), `Will land in: ${lib}/2024-03-01_140300/2024 {yyyy}`);
    await page.fill('.ing-sub', ' {YYYY}-{mm} ');
    assert.equal(await page.locator('.ing-preview').innerText(), `Will land in: ${lib}/2024-03`);
    await chooseCard(page);
    await page.evaluate(() => {
      window.__statuses = [];
      new MutationObserver(() => {
        const t = document.querySelector('.ing-status')?.textContent;
        if (t && window.__statuses.at(-1) !== t) window.__statuses.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.click('.ing-run');
    await page.waitForSelector('.ing', { state: 'detached', timeout: 30000 });

    assert.equal(runs.length, 1);
    assert.equal(runs[0].args.subfolder, '2024-03');
    assert.equal(runs[0].args.destRoot, lib);
    assert.equal(runs[0].args.templateId, null);
    assert.equal(runs[0].args.files.length, 3);
    const statuses = await page.evaluate(() => window.__statuses);
    assert.ok(statuses.includes('3 ingested ✓'), statuses.join(' | '));
    assert.ok(statuses.some((s) => /^Copying 1\/3 — NEW_\d\.jpg$/.test(s)), statuses.join(' | '));
    const dest = path.join(lib, '2024-03');
    assert.deepEqual(fs.readdirSync(dest).sort(), ['NEW_1.jpg', 'NEW_2.jpg', 'NEW_3.jpg']);
    assert.equal(indexes[0].args.destRoot, dest);

    await page.waitForSelector('.source-row.selected');
    assert.equal(await page.locator('.source-row.selected .row-label').innerText(), '2024-03');
    await page.waitForFunction(() => document.querySelectorAll('#content .tile').length === 3);
    assert.equal(await page.evaluate(() => localStorage.getItem('tvx-ingest-subfolder')), '{YYYY}-{mm}');
    assert.equal(await page.evaluate(() => localStorage.getItem('tvx-ingest-dest')), lib);
    await page.close();
  });

  test('profiles keep destination, pattern and template across openings and reloads', async () => {
    const page = await freshPage({ list_iptc_templates: [{ id: 4, name: 'Agency', fields_json: '{}', updated_at: '' }] });
    await openIngest(page);
    await page.fill('.ing-dest', '/srv/photos');
    await page.fill('.ing-sub', 'shoot-{YYYY}');
    await page.selectOption('.ing-template', '4');
    await page.click('.ing-profile-save');
    await page.fill('.prompt-input', '  Card A  ');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.ing-profile')?.value === 'Card A');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tvx-ingest-profiles'))),
      [{ name: 'Card A', dest: '/srv/photos', sub: 'shoot-{YYYY}', tpl: '4' }]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.ing', { state: 'detached' });

    await page.reload();
    await page.waitForSelector('body[data-started="true"]');
    await openIngest(page);
    assert.equal(await page.locator('.ing-profile').inputValue(), 'Card A');
    assert.equal(await page.locator('.ing-dest').inputValue(), '/srv/photos');
    assert.equal(await page.locator('.ing-sub').inputValue(), 'shoot-{YYYY}');
    assert.equal(await page.locator('.ing-template').inputValue(), '4');

    await page.click('.ing-profile-delete');
    assert.equal(await page.locator('.ing-profile').inputValue(), '');
    assert.equal(await page.evaluate(() => localStorage.getItem('tvx-ingest-profiles')), '[]');
    assert.equal(await page.evaluate(() => localStorage.getItem('tvx-ingest-last-profile')), null);
    await page.close();
  });
});

describe('folder picker', () => {
  test('creates a folder, lists it, and returns a typed path as typed', async () => {
    const page = await freshPage();
    const base = path.join(work, 'Picks');
    fs.mkdirSync(path.join(base, 'With photos'), { recursive: true });
    fs.copyFileSync(firstJpeg(path.join(work, 'Existing')), path.join(base, 'With photos', 'a.jpg'));
    fs.writeFileSync(path.join(base, 'With photos', 'notes.txt'), 'x');
    fs.mkdirSync(path.join(base, '.hidden'));
    await openIngest(page);
    await page.fill('.ing-dest', base);
    await page.click('.ing-browse');
    await page.waitForFunction((b) => document.querySelector('.fp-path')?.value === b, base);
    assert.deepEqual(await page.locator('.fp-row .fp-name').allInnerTexts(), ['With photos']);
    assert.equal(await page.locator('.fp-row .fp-badge').innerText(), '1');
    assert.equal(await page.locator('.fp-drive').first().innerText(), 'Home');

    await page.click('.fp-new');
    await page.fill('.prompt-input', ' Shoot 1 ');
    await page.keyboard.press('Enter');
    const made = path.join(base, 'Shoot 1');
    await page.waitForFunction((m) => document.querySelector('.fp-path')?.value === m, made);
    assert.ok(fs.statSync(made).isDirectory());
    assert.equal(await page.locator('.fp-list').innerText(), 'No subfolders here.');
    await page.click('.fp-up');
    await page.waitForFunction(() => document.querySelectorAll('.fp-row').length === 2);
    await screenshot(page, 'folder-picker');

    // "Cancel" leaves the destination as it was.
    await page.click('.fp-cancel');
    await page.waitForSelector('.fp', { state: 'detached' });
    assert.equal(await page.locator('.ing').count(), 1);
    assert.equal(await page.locator('.ing-dest').inputValue(), base);

    await page.click('.ing-browse');
    const typed = path.join(work, 'never listed');
    await pickTyped(page, typed);
    assert.equal(await page.locator('.ing-dest').inputValue(), typed);
    assert.equal(await page.evaluate(() => localStorage.getItem('tvx-fp-last')), base);
    await page.close();
  });
});

describe('cancelling', () => {
  let slowHost;
  before(async () => {
    // Every in-kernel copy waits 300 ms: a slow card, so a run lasts long enough to stop.
    slowHost = await startHost({
      wrapper: ['strace', '-f', '-qq', '-o', '/dev/null', '-e', 'trace=copy_file_range', '-e', 'inject=copy_file_range:delay_enter=300000'],
    });
  });
  after(async () => { await slowHost?.stop(); });

  test('a cancel midway reports what was copied and catalogues nothing', async () => {
    const bigCard = path.join(work, 'BigCard');
    freshJpegs(path.join(work, 'Other'), bigCard, 6);
    const page = await openPage(browser, slowHost);
    await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('tvx-')) localStorage.removeItem(k); });
    const indexes = recordCalls(page, 'ingest_index');
    const lib = path.join(work, 'SlowLibrary');
    await openIngest(page, slowHost);
    await page.fill('.ing-dest', lib);
    await page.fill('.ing-sub', 'run');
    await page.click('.ing-choose');
    await pickTyped(page, bigCard);
    await page.waitForSelector('.ing-files:not([hidden])');
    await page.click('.ing-run');
    // At least one copy done; a busy machine may show a later one by the time it is looked at.
    await page.waitForFunction(() => /^Copying [2-5]\/6/.test(document.querySelector('.ing-status')?.textContent ?? ''), null, { timeout: 30000 });
    assert.equal(await page.locator('.ing-cancel').isVisible(), true);
    // Picking and the destination still answer while a run lasts, but never start a second run.
    await page.click('.ing-tile >> nth=0');
    await page.fill('.ing-dest', lib + '2');
    assert.equal(await page.locator('.ing-run').isDisabled(), true);
    // The button says so until the run's answer comes, which may be at once: it is read in the click's own task.
    assert.deepEqual(await page.locator('.ing-cancel').evaluate((b) => { b.click(); return [b.textContent, b.disabled]; }),
      ['Cancelling…', true]);
    await page.waitForFunction(() => /^Cancelled — \d copied before stopping$/.test(document.querySelector('.ing-status')?.textContent ?? ''), null, { timeout: 30000 });
    const copied = Number((await page.locator('.ing-status').innerText()).match(/(\d) copied/)[1]);
    assert.ok(copied >= 2 && copied < 6, `${copied} copied`);
    assert.equal(fs.readdirSync(path.join(lib, 'run')).length, copied, 'no partial or temporary file');
    assert.equal(await page.locator('.ing-cancel').isVisible(), false);
    assert.equal(await page.locator('.ing-run').isDisabled(), false);
    assert.equal(indexes.length, 0);
    assert.deepEqual((await slowHost.invoke('list_sources')).v, []);
    await page.close();
  });
});
