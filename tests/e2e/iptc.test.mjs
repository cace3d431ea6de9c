// The info panel (IPTC editor) and the caption editor against the real catalogue and real files: a
// generated folder of small JPEGs, one JPEG whose name and caption carry markup, and, as a source of
// its own, the generator's zero-filled JPEG, into which no IPTC block can be written.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { addAndScan, firstJpeg, jpegWithCaption, makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openPage, recordCalls, screenshot, sleep, startHost, watchTexts } from './rig.mjs';

const EVIL_NAME = '<img src=x onerror=window.__x=1>.jpg';
const EVIL_CAPTION = '<script>window.__x=3</script><b>zebracaption</b>';
const EVIL_TEMPLATE = '<img src=x onerror=window.__x=4>';
const STATUS_START = 'Edits save to the JPEG on disk (IPTC APP13) + local catalogue.';

let host;
let browser;
let work;
let card;
let damaged;

before(async () => {
  work = tempDir();
  card = path.join(work, 'Card');
  makeLibrary(card, { photos: 5, sets: 1 });
  // The zero-filled JPEG gets a source of its own, so the card's grid holds only writable photos.
  damaged = path.join(work, 'Damaged');
  fs.mkdirSync(damaged);
  fs.renameSync(path.join(card, 'damaged', 'IMG_ZERO.jpg'), path.join(damaged, 'IMG_ZERO.jpg'));
  jpegWithCaption(firstJpeg(card), damaged, 'IMG_GOOD.jpg', 'a photo that takes IPTC');
  fs.rmSync(path.join(card, 'damaged'), { recursive: true, force: true });
  jpegWithCaption(firstJpeg(card), card, EVIL_NAME, EVIL_CAPTION);
  host = await startHost();
  await addAndScan(host, 'Card', card);
  await addAndScan(host, 'Damaged', damaged);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// The host's call log holds one case's calls, and no page outlives its case (an open page answers the
// menu's actions too): a message a failing case left behind must not fail the next.
beforeEach(async () => { await host.clearCalls(); });
afterEach(async () => {
  for (const page of browser.context.pages()) await page.close();
});

const messagesOf = async () => (await host.calls()).filter((c) => c.cmd === 'shell:dialog_message').map((c) => c.args.message);

async function storedIptc(photoId) {
  const text = (await host.invoke('photo_by_id', { photoId })).v.iptc_json;
  return text ? JSON.parse(text) : null;
}

async function filePath(photoId) {
  const p = (await host.invoke('photo_by_id', { photoId })).v;
  const s = (await host.invoke('list_sources')).v.find((x) => x.id === p.source_id);
  return path.join(s.root_path, p.relative_path);
}

function exiftoolIptc(file) {
  return JSON.parse(execFileSync('exiftool', ['-j', '-charset', 'iptc=UTF8', '-IPTC:all', file], { encoding: 'utf8' }))[0];
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

async function chooseSource(page, label) {
  await page.click(`.source-row:has-text("${label}")`);
  await page.waitForFunction((t) => document.querySelector('#title').textContent === t, label);
  await page.waitForSelector('.grid .tile');
}

// The grid's tiles as { id, name }, in grid order.
const gridPhotos = (page) => page.locator('.grid .tile').evaluateAll((tiles) =>
  tiles.map((t) => ({ id: Number(t.dataset.id), name: t.querySelector('.fname').textContent })));

const plainPhotos = async (page) => (await gridPhotos(page)).filter((p) => p.name !== EVIL_NAME);

const tileOf = (page, id) => page.locator(`.grid .tile[data-id="${id}"]`);

async function openInfoFromTile(page, id) {
  await tileOf(page, id).hover();
  await tileOf(page, id).locator('.tb-info').click();
  await page.waitForSelector('.iptc-card');
}

const status = (page) => page.locator('.iptc-status').textContent();
const waitStatus = (page, text) => page.waitForFunction((t) => document.querySelector('.iptc-status')?.textContent === t, text);
const position = (page) => page.locator('.iptc-pos').textContent();

async function closeInfo(page) {
  await page.keyboard.press('Escape');
  await page.waitForSelector('.iptc-card', { state: 'detached' });
}

describe('info panel', () => {
  test('keywords "a, , b ,c" are saved as a list; other fields keep their commas; the file and the grid follow', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card');
    const [photo] = await plainPhotos(page);
    await openInfoFromTile(page, photo.id);
    assert.equal(await page.locator('.iptc-name').textContent(), `IPTC · ${photo.name}`);
    assert.equal(await status(page), STATUS_START);
    assert.equal(await page.locator('.iptc-group-title').allTextContents().then((t) => t.join('|')),
      'Image Content|Image Rights|Event & Location');
    assert.equal(await page.locator('.iptc-field').count(), 24);
    await page.fill('#iptc-f-keywords', 'a, , b ,c');
    await page.fill('#iptc-f-headline', 'Harbour, at dawn');
    await page.fill('#iptc-f-event', '  Regatta  ');
    await page.click('.iptc-foot [data-act=save]');
    await waitStatus(page, `Saved ✓  ${photo.name}`);

    const stored = await storedIptc(photo.id);
    assert.deepEqual(stored.keywords, ['a', 'b', 'c']);
    assert.equal(stored.headline, 'Harbour, at dawn');
    assert.equal(stored.event, 'Regatta');
    const onDisk = exiftoolIptc(await filePath(photo.id));
    assert.deepEqual(onDisk.Keywords, ['a', 'b', 'c']);
    assert.equal(onDisk.Headline, 'Harbour, at dawn');

    // Reopening shows the saved fields from the grid's own copy, without a reload.
    const lists = recordCalls(page, 'list_photos');
    await closeInfo(page);
    await openInfoFromTile(page, photo.id);
    assert.equal(await page.inputValue('#iptc-f-keywords'), 'a, b, c');
    assert.equal(await page.inputValue('#iptc-f-headline'), 'Harbour, at dawn');
    assert.equal(lists.length, 0);
    await screenshot(page, 'iptc-editor');

    // Emptying every field and saving stores an empty object.
    await page.evaluate(() => { for (const el of document.querySelectorAll('.iptc-card [data-key]')) el.value = ''; });
    await page.keyboard.press('Control+s');
    await waitStatus(page, `Saved ✓  ${photo.name}`);
    assert.deepEqual(await storedIptc(photo.id), {});
    assert.deepEqual(await messagesOf(), []);
    await page.close();
  });

  test('Save & Next steps only after a save; on the last photo it saves and stays; › and PageUp do not save', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card');
    const photos = await gridPhotos(page);
    const n = photos.length;
    const [beforeLast, last] = photos.slice(-2);
    await openInfoFromTile(page, beforeLast.id);
    assert.equal(await position(page), `${n - 1} of ${n}`);
    await page.fill('#iptc-f-title', 'one before last');
    await page.keyboard.press('Alt+ArrowRight');
    await page.waitForFunction((t) => document.querySelector('.iptc-pos').textContent === t, `${n} of ${n}`);
    assert.equal((await storedIptc(beforeLast.id)).title, 'one before last');
    assert.equal(await page.locator('.iptc-name').textContent(), `IPTC · ${last.name}`);

    await page.fill('#iptc-f-title', 'the last');
    await page.click('.iptc-foot [data-act=save-next]');
    await waitStatus(page, `Saved ✓  ${last.name}`);
    assert.equal(await position(page), `${n} of ${n}`);
    assert.equal((await storedIptc(last.id)).title, 'the last');
    await page.click('.iptc-foot [data-act=next]');
    assert.equal(await position(page), `${n} of ${n}`);

    // Moving without saving drops the edit.
    await page.fill('#iptc-f-title', 'never saved');
    await page.keyboard.press('PageUp');
    assert.equal(await position(page), `${n - 1} of ${n}`);
    assert.equal(await page.inputValue('#iptc-f-title'), 'one before last');
    assert.equal((await storedIptc(last.id)).title, 'the last');
    await page.keyboard.press('PageDown');
    assert.equal(await page.inputValue('#iptc-f-title'), 'the last');

    // Alt+← saves and steps back, not on.
    await page.fill('#iptc-f-title', 'the last, again');
    await page.keyboard.press('Alt+ArrowLeft');
    await page.waitForFunction((t) => document.querySelector('.iptc-pos').textContent === t, `${n - 1} of ${n}`);
    assert.equal((await storedIptc(last.id)).title, 'the last, again');
    assert.equal(await page.locator('.iptc-name').textContent(), `IPTC · ${beforeLast.name}`);
    await page.close();
  });

  test('standalone, or for a photo the grid has not loaded, it reads 1 of 1 and its steps only save', async () => {
    const page = await openPage(browser, host);
    const photo = (await host.invoke('list_photos', { sourceId: 1, sort: 'name-asc' })).v.find((p) => p.filename !== EVIL_NAME);
    assert.equal(await page.locator('.grid .tile').count(), 0);
    await page.evaluate(async (id) => (await import('/views/info-panel.js')).openInfoPanel([id], { standalone: true }), photo.id);
    await page.waitForSelector('.iptc-card');
    assert.equal(await page.locator('.iptc-name').textContent(), `IPTC · ${photo.filename}`);
    assert.equal(await position(page), '1 of 1');
    await page.fill('#iptc-f-trans_ref', 'JOB-7');
    await page.keyboard.press('PageDown');
    assert.equal(await page.inputValue('#iptc-f-trans_ref'), 'JOB-7');
    await page.keyboard.press('Alt+ArrowRight');
    await waitStatus(page, `Saved ✓  ${photo.filename}`);
    assert.equal(await position(page), '1 of 1');
    assert.equal((await storedIptc(photo.id)).trans_ref, 'JOB-7');
    // Without the flag, a photo the grid does not hold opens the same way.
    await closeInfo(page);
    await page.evaluate(async (id) => (await import('/views/info-panel.js')).openInfoPanel([id]), photo.id);
    await page.waitForSelector('.iptc-card');
    assert.equal(await position(page), '1 of 1');
    assert.equal(await page.inputValue('#iptc-f-trans_ref'), 'JOB-7');
    await page.close();
  });

  test('Paste stays disabled until Copy; the clipboard outlives the panel and fills another photo unsaved', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card');
    const [a, b] = await plainPhotos(page);
    // Opened from the menu bar's action on the first selected photo.
    await tileOf(page, a.id).click({ position: { x: 100, y: 20 } });
    await host.emit('menu-action', 'image:iptc');
    await page.waitForSelector('.iptc-card');
    assert.equal(await page.locator('.iptc-name').textContent(), `IPTC · ${a.name}`);
    const paste = page.locator('.iptc-foot [data-act=paste]');
    assert.equal(await paste.isDisabled(), true);
    assert.equal(await paste.getAttribute('title'), 'Nothing on the IPTC clipboard yet — hit Copy first');

    await page.fill('#iptc-f-credit', 'Agency X');
    await page.fill('#iptc-f-city', 'Lagos');
    const filled = await page.locator('.iptc-card [data-key]').evaluateAll((els) => els.filter((e) => e.value.trim() !== '').length);
    await page.click('.iptc-foot [data-act=copy]');
    assert.equal(await status(page), `Copied ${filled} fields to IPTC clipboard.`);
    assert.equal(await paste.isDisabled(), false);
    assert.equal(await paste.getAttribute('title'), `Paste ${filled} fields`);
    const copied = await page.locator('.iptc-card [data-key]').evaluateAll((els) => els.map((e) => e.value.trim()));
    await closeInfo(page);

    // Opened again from the context menu, on another photo.
    const storedB = (await host.invoke('photo_by_id', { photoId: b.id })).v.iptc_json;
    await tileOf(page, b.id).click({ button: 'right', position: { x: 100, y: 20 } });
    await page.click('.ctx-item:has-text("Edit IPTC")');
    await page.waitForSelector('.iptc-card');
    assert.equal(await page.locator('.iptc-name').textContent(), `IPTC · ${b.name}`);
    assert.equal(await paste.isDisabled(), false);
    await paste.click();
    assert.equal(await status(page), `Pasted ${filled} fields. Hit Save to persist.`);
    const pasted = await page.locator('.iptc-card [data-key]').evaluateAll((els) => els.map((e) => e.value.trim()));
    assert.deepEqual(pasted, copied);
    assert.equal((await host.invoke('photo_by_id', { photoId: b.id })).v.iptc_json, storedB);
    await page.close();
  });

  test('Clear asks first; templates are saved, loaded and deleted, a "no" keeping them', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card');
    const [photo] = await plainPhotos(page);
    await openInfoFromTile(page, photo.id);
    await page.fill('#iptc-f-city', 'Lagos');
    // Nothing queued: the question is answered "no".
    await page.click('.iptc-foot [data-act=clear]');
    await sleep(300);
    assert.equal(await page.inputValue('#iptc-f-city'), 'Lagos');
    await host.queueDialog('confirm', true);
    await page.click('.iptc-foot [data-act=clear]');
    await page.waitForFunction(() => [...document.querySelectorAll('.iptc-card [data-key]')].every((e) => e.value === ''));
    const questions = (await host.calls()).filter((c) => c.cmd === 'shell:dialog_confirm').map((c) => c.args.message);
    assert.deepEqual(questions.slice(-2), Array(2).fill('Clear all fields for the current photo?\n(Nothing is saved until you hit Save.)'));

    await page.fill('#iptc-f-city', 'Lagos');
    await page.fill('#iptc-f-keywords', 'x, y');
    await page.click('.iptc-foot [data-act=save-as]');
    await page.waitForSelector('.prompt-input');
    assert.equal(await page.locator('.prompt-title').textContent(), 'Save IPTC template');
    await page.fill('.prompt-input', '  Wire desk  ');
    await page.keyboard.press('Enter');
    await waitStatus(page, 'Template "Wire desk" saved.');
    // The Escape that answered nothing more closed only the prompt.
    await page.click('.iptc-foot [data-act=save-as]');
    await page.waitForSelector('.prompt-input');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.prompt-input', { state: 'detached' });
    assert.equal(await page.locator('.iptc-card').count(), 1);
    const [saved] = (await host.invoke('list_iptc_templates')).v;
    assert.equal(saved.name, 'Wire desk');
    assert.deepEqual(JSON.parse(saved.fields_json), { keywords: ['x', 'y'], city: 'Lagos' });

    await host.queueDialog('confirm', true);
    await page.click('.iptc-foot [data-act=clear]');
    await page.waitForFunction(() => document.querySelector('#iptc-f-city').value === '');
    await page.click('.iptc-foot [data-act=load]');
    const row = page.locator('.iptc-tpl-row');
    await row.waitFor();
    assert.equal(await row.locator('.iptc-tpl-name').textContent(), 'Wire desk');
    assert.equal(await row.getAttribute('title'), `Last updated ${saved.updated_at}`);
    // The menu opens upward, above the button.
    const [menuBox, btnBox] = [await page.locator('.iptc-tpl-menu').boundingBox(), await page.locator('.iptc-foot [data-act=load]').boundingBox()];
    assert.ok(menuBox.y + menuBox.height <= btnBox.y, `menu ${JSON.stringify(menuBox)} above ${JSON.stringify(btnBox)}`);
    await row.locator('.iptc-tpl-name').click();
    await page.waitForSelector('.iptc-tpl-menu', { state: 'detached' });
    assert.equal(await page.inputValue('#iptc-f-city'), 'Lagos');
    assert.equal(await page.inputValue('#iptc-f-keywords'), 'x, y');
    assert.equal(await status(page), 'Loaded template "Wire desk" — hit Save to persist.');

    await page.click('.iptc-foot [data-act=load]');
    await row.waitFor();
    await row.locator('.iptc-tpl-del').click();
    await sleep(300);
    assert.equal((await host.invoke('list_iptc_templates')).v.length, 1);
    await host.queueDialog('confirm', true);
    await row.locator('.iptc-tpl-del').click();
    await page.waitForSelector('.iptc-tpl-empty');
    assert.equal(await page.locator('.iptc-tpl-empty').textContent(), 'No templates yet. Hit Save as… to create one.');
    assert.deepEqual((await host.invoke('list_iptc_templates')).v, []);
    // The button toggles its menu.
    await page.click('.iptc-foot [data-act=load]');
    await page.waitForSelector('.iptc-tpl-menu', { state: 'detached' });
    await page.close();
  });

  test('a JPEG the write-back fails on keeps its bytes and its fields; the core\'s text shows unchanged', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Damaged');
    const photos = await gridPhotos(page);
    const at = photos.findIndex((p) => p.name === 'IMG_ZERO.jpg');
    const photo = photos[at];
    const file = await filePath(photo.id);
    const sum = sha256(file);
    const storedBefore = (await host.invoke('photo_by_id', { photoId: photo.id })).v.iptc_json;
    await openInfoFromTile(page, photo.id);
    await page.fill('#iptc-f-headline', 'never written');
    // Save & Next (or Prev, toward the other photo) stays where it is when the save fails.
    await page.click(`.iptc-foot [data-act=${at === 0 ? 'save-next' : 'save-prev'}]`);
    await page.waitForFunction(() => document.querySelector('.iptc-status').textContent.startsWith('Save failed: '));
    assert.equal(await position(page), `${at + 1} of 2`);
    const shown = await status(page);
    const core = await host.invoke('save_iptc', { photoId: photo.id, iptcJson: JSON.stringify({ headline: 'never written' }) });
    assert.equal(core.ok, false);
    assert.match(core.e, /^JPEG write-back failed: /);
    assert.equal(shown, 'Save failed: ' + core.e);
    assert.equal(sha256(file), sum);
    assert.equal((await host.invoke('photo_by_id', { photoId: photo.id })).v.iptc_json, storedBefore);
    assert.equal(await page.inputValue('#iptc-f-headline'), 'never written');
    await page.close();
  });

  test('a full image that arrives after stepping on is never shown for the next photo', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card');
    const [a, b] = await plainPhotos(page);
    // The first photo's original is held until the second one's is shown.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/original_data_url', async (route) => {
      const { photoId } = JSON.parse(route.request().postData());
      if (photoId !== a.id) return route.fallback();
      await held;
      return route.fallback();
    });
    await openInfoFromTile(page, a.id);
    await page.keyboard.press('PageDown');
    const bUrl = (await host.invoke('original_data_url', { photoId: b.id })).v;
    await page.waitForFunction((u) => document.querySelector('.iptc-preview img')?.src === u, bUrl);
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/original_data_url'));
    release();
    await answered;
    await sleep(300);
    assert.equal(await page.locator('.iptc-name').textContent(), `IPTC · ${b.name}`);
    assert.equal(await page.locator('.iptc-preview img').count(), 1);
    assert.ok(await page.locator('.iptc-preview img').evaluate((img, u) => img.src === u, bUrl));
    await page.close();
  });
});

describe('caption editor', () => {
  test('a chip with nothing focused goes into the caption and the preview resolves it; a blank apply sends nothing', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card');
    const [photo] = await plainPhotos(page);
    await tileOf(page, photo.id).click({ position: { x: 100, y: 20 } });
    await host.emit('menu-action', 'image:caption');
    await page.waitForSelector('.cap-editor');
    assert.equal(await page.locator('.modal-title').textContent(), 'Caption editor — 1 photo');
    assert.equal(await page.locator('.cap-editor [data-act=apply]').textContent(), 'Apply to 1 photo');
    assert.equal(await page.locator('.cap-var').count(), 11);
    assert.equal(await page.locator('.cap-editor [data-key]').count(), 13);
    assert.equal(await page.locator('.cap-preview').textContent(), 'Type something to see it resolved.');

    await page.click('.cap-var:text-is("{filename}")');
    assert.equal(await page.inputValue('#cap-f-caption'), '{filename}');
    await page.waitForFunction((t) => document.querySelector('.cap-preview').textContent === t, `caption: ${photo.name}`);
    // The next chip lands at the caret of the field that had focus last.
    await page.click('#cap-f-headline');
    await page.keyboard.type('Shot ');
    await page.click('.cap-var:text-is("{year}")');
    assert.equal(await page.inputValue('#cap-f-headline'), 'Shot {year}');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cap-f-headline');

    const applies = recordCalls(page, 'caption_apply');
    await page.fill('#cap-f-caption', '  ');
    await page.fill('#cap-f-headline', '');
    await page.click('.cap-editor [data-act=apply]');
    assert.equal(await page.locator('.cap-status').textContent(), 'Nothing to apply — fill at least one field.');
    await page.waitForFunction(() => document.querySelector('.cap-preview').textContent === 'Type something to see it resolved.');
    assert.equal(applies.length, 0);
    assert.equal(await page.locator('.cap-editor').count(), 1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.cap-editor', { state: 'detached' });
    assert.deepEqual(await messagesOf(), []);
    await page.close();
  });

  test('applying to 2 JPEGs reports "2 written to file", writes both files and closes; a saved template fills the fields', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card');
    const [a, b] = (await plainPhotos(page)).slice(-2);
    await tileOf(page, a.id).click({ position: { x: 100, y: 20 } });
    await tileOf(page, b.id).click({ position: { x: 100, y: 20 } });
    await tileOf(page, b.id).click({ button: 'right', position: { x: 100, y: 20 } });
    await page.click('.ctx-item:has-text("Caption editor…")');
    await page.waitForSelector('.cap-editor');
    assert.equal(await page.locator('.modal-title').textContent(), 'Caption editor — 2 photos');
    assert.equal(await page.locator('.cap-editor [data-act=apply]').textContent(), 'Apply to 2 photos');
    await page.fill('#cap-f-headline', '{basename} at dawn');
    await page.fill('#cap-f-keywords', 'harbour, , dawn ');
    await page.fill('#cap-f-state', 'Lagos State');

    await page.click('.cap-editor [data-act=save-as]');
    await page.waitForSelector('.prompt-input');
    assert.equal(await page.locator('.prompt-title').textContent(), 'Save caption template');
    await page.fill('.prompt-input', 'Harbour');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.cap-status').textContent === 'Template "Harbour" saved.');

    const applies = recordCalls(page, 'caption_apply');
    // The result line shows until the editor closes itself.
    const shown = await watchTexts(page, '.cap-status');
    await page.click('.cap-editor [data-act=apply]');
    await shown('2 written to file ✓');
    assert.deepEqual(applies[0].args, {
      photoIds: [a.id, b.id],
      templateJson: JSON.stringify({ headline: '{basename} at dawn', keywords: ['harbour', 'dawn'], state: 'Lagos State' }),
      overwrite: true,
    });
    await page.waitForSelector('.cap-editor', { state: 'detached', timeout: 10000 });
    for (const p of [a, b]) {
      const basename = p.name.replace(/\.[^.]*$/, '');
      assert.equal((await storedIptc(p.id)).headline, `${basename} at dawn`);
      const onDisk = exiftoolIptc(await filePath(p.id));
      assert.equal(onDisk.Headline, `${basename} at dawn`);
      assert.deepEqual(onDisk.Keywords, ['harbour', 'dawn']);
      assert.equal(onDisk['Province-State'], 'Lagos State');
    }

    // The template chosen in a new editor fills the 13 fields; keys it does not show are ignored.
    await host.invoke('save_iptc_template', { name: 'Event only', fieldsJson: JSON.stringify({ event: 'Regatta' }) });
    await host.emit('menu-action', 'image:caption');
    await page.waitForSelector('.cap-editor');
    await page.waitForFunction(() => document.querySelectorAll('.cap-template option').length === 3);
    await page.selectOption('.cap-template', { label: 'Harbour' });
    assert.equal(await page.inputValue('#cap-f-headline'), '{basename} at dawn');
    assert.equal(await page.inputValue('#cap-f-keywords'), 'harbour, dawn');
    await page.selectOption('.cap-template', { label: 'Event only' });
    const values = await page.locator('.cap-editor [data-key]').evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(values, Array(13).fill(''));
    await page.close();
  });

  test('with "Overwrite existing values" unticked, only empty fields are filled, in the catalogue and the file', async () => {
    const page = await openPage(browser, host);
    await chooseSource(page, 'Card');
    const [photo] = await plainPhotos(page);
    const kept = await host.invoke('save_iptc', { photoId: photo.id, iptcJson: JSON.stringify({ headline: 'Kept headline' }) });
    assert.equal(kept.ok, true, kept.e);
    await tileOf(page, photo.id).click({ position: { x: 100, y: 20 } });
    await host.emit('menu-action', 'image:caption');
    await page.waitForSelector('.cap-editor');
    await page.fill('#cap-f-headline', 'Replaced headline');
    await page.fill('#cap-f-city', 'Lagos');
    await page.uncheck('.cap-overwrite input');

    const applies = recordCalls(page, 'caption_apply');
    const shown = await watchTexts(page, '.cap-status');
    await page.click('.cap-editor [data-act=apply]');
    await shown('1 written to file ✓');
    assert.equal(applies[0].args.overwrite, false);
    const stored = await storedIptc(photo.id);
    assert.equal(stored.headline, 'Kept headline');
    assert.equal(stored.city, 'Lagos');
    const onDisk = exiftoolIptc(await filePath(photo.id));
    assert.equal(onDisk.Headline, 'Kept headline');
    assert.equal(onDisk.City, 'Lagos');
    await page.waitForSelector('.cap-editor', { state: 'detached', timeout: 10000 });
    await page.close();
  });

  // The catalogue's own answer for a JPEG that takes no IPTC block beside one that does, then answers
  // it cannot easily be brought to give (photos gone from it meanwhile).
  test('the result line gives the written, catalogue-only and failed photos each its own count', async () => {
    const cases = [
      [null, '1 written to file, 1 catalogue-only ✓'],
      [{ written: 0, indexed_only: 0, failed: 2 }, '0 written to file, 2 failed ✓'],
      [{ written: 1, indexed_only: 2, failed: 3 }, '1 written to file, 2 catalogue-only, 3 failed ✓'],
    ];
    for (const [answer, line] of cases) {
      const page = await openPage(browser, host, answer && { caption_apply: answer });
      await chooseSource(page, 'Damaged');
      const tiles = page.locator('.grid .tile');
      assert.equal(await tiles.count(), 2);
      await tiles.nth(0).click({ position: { x: 100, y: 20 } });
      await tiles.nth(1).click({ position: { x: 100, y: 20 } });
      await host.emit('menu-action', 'image:caption');
      await page.waitForSelector('.cap-editor');
      await page.fill('#cap-f-city', 'Lagos');
      const shown = await watchTexts(page, '.cap-status');
      await page.click('.cap-editor [data-act=apply]');
      await shown(line);
      await page.close();
    }
  });
});

test('a caption, file name and template name that carry markup are shown as text everywhere', async () => {
  await host.invoke('save_iptc_template', { name: EVIL_TEMPLATE, fieldsJson: JSON.stringify({ caption: EVIL_CAPTION }) });
  const page = await openPage(browser, host);
  await chooseSource(page, 'Card');
  const evil = (await gridPhotos(page)).find((p) => p.name === EVIL_NAME);
  await openInfoFromTile(page, evil.id);
  assert.equal(await page.locator('.iptc-name').textContent(), `IPTC · ${EVIL_NAME}`);
  assert.equal(await page.inputValue('#iptc-f-caption'), EVIL_CAPTION);
  await page.click('.iptc-foot [data-act=load]');
  await page.waitForSelector('.iptc-tpl-row');
  assert.ok((await page.locator('.iptc-tpl-name').allTextContents()).includes(EVIL_TEMPLATE));
  await page.locator('.iptc-tpl-name', { hasText: 'onerror' }).click();
  assert.equal(await status(page), `Loaded template "${EVIL_TEMPLATE}" — hit Save to persist.`);
  await page.click('.iptc-foot [data-act=save]');
  await waitStatus(page, `Saved ✓  ${EVIL_NAME}`);
  await closeInfo(page);

  await tileOf(page, evil.id).click({ position: { x: 100, y: 20 } });
  await host.emit('menu-action', 'image:caption');
  await page.waitForSelector('.cap-editor');
  await page.waitForFunction((t) => [...document.querySelectorAll('.cap-template option')].some((o) => o.textContent === t), EVIL_TEMPLATE);
  await page.selectOption('.cap-template', { label: EVIL_TEMPLATE });
  await page.fill('#cap-f-headline', '{filename}');
  await page.waitForFunction((t) => document.querySelector('.cap-preview').textContent === t,
    `caption: ${EVIL_CAPTION}\nheadline: ${EVIL_NAME}`);
  await sleep(300);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  assert.equal(await page.locator('.cap-preview *, .iptc-tpl-name *, script:not([src]), img[onerror], img[src="x"]').count(), 0);
  await page.close();
});
