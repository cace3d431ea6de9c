// The tearsheet dialog against the real catalogue and local server: the form's checks, a PDF attached
// through the open dialog and shown from the local server, the totals, the status switch and the links.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addAndScan, makeLibrary, pageInk, tempDir, writePdf } from './fixtures.mjs';
import { openBrowser, openPage, recordCalls, screenshot, startHost, until } from './rig.mjs';

let host;
let browser;
let work;
let pdf;

before(async () => {
  work = tempDir();
  makeLibrary(path.join(work, 'Card'), { photos: 3, sets: 0, seed: 31 });
  fs.rmSync(path.join(work, 'Card', 'damaged'), { recursive: true, force: true });
  pdf = path.join(work, 'page 12.pdf');
  writePdf(pdf, ['TWELVE']);
  host = await startHost();
  await addAndScan(host, 'Card', path.join(work, 'Card'));
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const today = () => new Date().toISOString().slice(0, 10);

async function stored(title) {
  const list = (await host.invoke('tearsheet_list')).v;
  return list.find((t) => t.title === title);
}

async function create(fields) {
  const r = await host.invoke('tearsheet_create', { kind: 'online', ...fields });
  if (!r.ok) throw new Error(r.e);
  return r.v;
}

async function openDialog(page) {
  await host.emit('menu-action', 'tools:tearsheets');
  const dialog = page.locator('.modal-backdrop').filter({ has: page.locator('.modal-title', { hasText: /^Tearsheets$/ }) });
  await dialog.locator('.ts-bar').waitFor();
  return dialog;
}

const row = (dialog, title) => dialog.locator('.ts-row').filter({ has: dialog.page().locator('.ts-title b', { hasText: title }) });
const form = (page) => page.locator('.modal-backdrop').filter({ has: page.locator('.ts-form') });

// The form gives its title the focus on the next frame. A field filled before then can lose its keys
// to the title: a fill that empties a field presses Delete, which took the title's first letter.
async function openedForm(page) {
  await page.waitForFunction(() => document.activeElement?.id === 'ts-title');
  return form(page);
}

describe('the form', () => {
  test('a print record without a PDF gets "Attach the PDF." and sends nothing; an online one needs no screenshot', async () => {
    const page = await openPage(browser, host);
    const creates = recordCalls(page, 'tearsheet_create');
    let dialog = await openDialog(page);
    assert.equal(await dialog.locator('.ts-empty').innerText(), 'No tearsheets yet. Add the first PDF or online usage above.');
    await dialog.getByRole('button', { name: '+ Print (PDF)' }).click();
    const f = await openedForm(page);
    assert.equal(await f.locator('.modal-title').innerText(), 'Add print tearsheet');
    assert.equal(await f.locator('#ts-url').count(), 0);
    assert.equal(await f.locator('.ts-attach-note').innerText(), 'Required');
    await f.getByRole('button', { name: 'Add' }).click();
    assert.equal(await f.locator('.ts-form-status').innerText(), 'Title required.');
    await f.locator('#ts-title').fill('  Harbour fire  ');
    await f.getByRole('button', { name: 'Add' }).click();
    assert.equal(await f.locator('.ts-form-status').innerText(), 'Attach the PDF.');
    assert.deepEqual(creates, []);
    // Escape closes the top card only: the form goes, then the list under it.
    await page.keyboard.press('Escape');
    await f.waitFor({ state: 'detached' });
    assert.ok(await dialog.isVisible());
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    dialog = await openDialog(page);

    // An online record may go without a screenshot; a fee that is not a number goes as none.
    await dialog.getByRole('button', { name: '+ Online (URL)' }).click();
    await openedForm(page);
    assert.equal(await f.locator('.modal-title').innerText(), 'Add online usage');
    assert.equal(await f.locator('.ts-attach-note').innerText(), 'Optional — snip the page and attach it');
    await f.locator('#ts-title').fill('Flood gallery');
    await f.locator('#ts-url').fill(' https://news.example.com/flood ');
    await f.locator('#ts-fee').fill('twelve');
    await f.getByRole('button', { name: 'Add' }).click();
    await f.waitFor({ state: 'detached' });
    assert.deepEqual(creates.map((c) => c.args), [{
      kind: 'online', attachPath: null, title: 'Flood gallery', publication: null, publishedAt: null,
      url: 'https://news.example.com/flood', fee: null, currency: 'GBP', notes: null,
    }]);
    const r = row(dialog, 'Flood gallery');
    assert.equal(await r.locator('.ts-kind').innerText(), 'ONLINE');
    assert.equal(await r.locator('.ts-money').innerText(), '—');
    assert.equal(await r.getByRole('button', { name: 'Page ↗' }).count(), 1);
    assert.equal(await r.getByRole('button', { name: 'View' }).count(), 0);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('a PDF picked through the filtered dialog is stored, and View shows it from tsfile/{id} on 127.0.0.1', async () => {
    const page = await openPage(browser, host);
    const dialog = await openDialog(page);
    await dialog.getByRole('button', { name: '+ Print (PDF)' }).click();
    const f = await openedForm(page);
    await host.clearCalls();
    await host.queueDialog('open', pdf);
    await f.getByRole('button', { name: 'Attach PDF…' }).click();
    await until(async () => (await f.locator('.ts-attach-note').innerText()) === 'page 12.pdf', 'the picked file name');
    const opened = (await host.calls()).filter((c) => c.cmd === 'shell:dialog_open').map((c) => c.args);
    assert.deepEqual(opened, [{ multiple: false, title: 'Pick the PDF', filters: [{ name: 'PDF', extensions: ['pdf'] }] }]);
    await f.locator('#ts-title').fill('Harbour fire');
    await f.locator('#ts-publication').fill('The Northern Courier');
    await f.locator('#ts-published').fill('2026-03-02');
    await f.getByRole('button', { name: 'Add' }).click();
    await f.waitFor({ state: 'detached' });
    const record = await stored('Harbour fire');
    assert.equal(record.has_file, true);
    assert.equal(record.url, null);

    const r = row(dialog, 'Harbour fire');
    assert.equal(await r.locator('.ts-kind').innerText(), 'PRINT');
    assert.equal(await r.locator('.ts-title').innerText(), 'Harbour fire · The Northern Courier');
    await r.getByRole('button', { name: 'View' }).click();
    const viewer = page.locator('.modal-backdrop').filter({ has: page.locator('.modal-title', { hasText: 'Tearsheet PDF' }) });
    // The page draws the stored file itself, fitted to the card, in a column 70% of the window high.
    const canvas = viewer.locator('.ts-pdf .pdf-view .pdf-page canvas');
    await canvas.waitFor();
    const ink = await canvas.evaluate(pageInk);
    assert.ok(ink.word > 0.1 && ink.above === 0 && ink.below === 0, JSON.stringify(ink));
    const column = await viewer.locator('.ts-pdf').boundingBox();
    assert.ok(Math.abs(column.height - 0.7 * page.viewportSize().height) < 2, `column ${column.height}`);
    await screenshot(page, 'tearsheet-pdf');
    const src = (await host.invoke('tearsheet_file_url', { id: record.id })).v;
    assert.match(src, new RegExp(`^http://127\\.0\\.0\\.1:\\d+/[^/]+/tsfile/${record.id}$`));
    const served = Buffer.from(await (await fetch(src)).arrayBuffer());
    assert.deepEqual(served, fs.readFileSync(pdf));
    await viewer.locator('.modal-close').click();
    await viewer.waitFor({ state: 'detached' });
    assert.equal(await dialog.isVisible(), true);
    await page.close();
  });
});

describe('the list', () => {
  test('totals leave out null and 0 fees and add up per currency; paid shows the date', async () => {
    await create({ title: 'No fee' });
    await create({ title: 'Zero fee', fee: 0 });
    const owed = await create({ title: 'Owed pounds', fee: 120 });
    await create({ title: 'Owed dollars', fee: 50, currency: 'USD' });
    await create({ title: 'Odd currency', fee: 10, currency: 'CHF' });
    const paid = await create({ title: 'Paid pounds', fee: 30.5 });
    await host.invoke('tearsheet_update', { id: paid, status: 'paid', paidAt: '2026-01-15' });

    const page = await openPage(browser, host);
    const dialog = await openDialog(page);
    assert.equal(await dialog.locator('.ts-owed').innerText(), '£120.00 + $50.00 + CHF 10.00');
    assert.equal(await dialog.locator('.ts-paid-total').innerText(), '£30.50');
    assert.equal(await row(dialog, 'No fee').locator('.ts-money').innerText(), '—');
    assert.equal(await row(dialog, 'Zero fee').locator('.ts-money').innerText(), '£0.00');
    assert.equal(await row(dialog, 'Odd currency').locator('.ts-money').innerText(), 'CHF 10.00');
    assert.equal(await row(dialog, 'Paid pounds').locator('.ts-paid').innerText(), 'paid 2026-01-15');
    assert.equal(await row(dialog, 'Owed pounds').locator('.ts-paid').count(), 0);
    await screenshot(page, 'dialog-tearsheets');

    // Paid, back to unpaid, paid again: today's date, the old one was cleared.
    await row(dialog, 'Paid pounds').locator('.ts-status').selectOption('unpaid');
    await until(async () => (await row(dialog, 'Paid pounds').locator('.ts-paid').count()) === 0, 'the paid date gone');
    await row(dialog, 'Paid pounds').locator('.ts-status').selectOption('paid');
    await until(async () => (await row(dialog, 'Paid pounds').locator('.ts-paid').innerText().catch(() => '')) === `paid ${today()}`,
      "today's paid date");
    await row(dialog, 'Owed pounds').locator('.ts-status').selectOption('paid');
    await until(async () => (await dialog.locator('.ts-owed').innerText()) === '$50.00 + CHF 10.00', 'the owed total');
    assert.equal(await dialog.locator('.ts-paid-total').innerText(), '£150.50');
    assert.equal((await host.invoke('tearsheet_list')).v.find((t) => t.id === owed).status, 'paid');
    await page.close();
  });

  test('markup stays text; editing with emptied notes keeps them; the currency changes', async () => {
    const title = '<img src=x onerror=window.__t=1>Story';
    await create({ title, publication: '<b>Daily</b>', notes: 'keep me', fee: 80 });
    const page = await openPage(browser, host);
    const dialog = await openDialog(page);
    const r = row(dialog, 'Story');
    assert.equal(await r.locator('.ts-title b').innerText(), title);
    assert.equal(await r.locator('.ts-title img, .ts-title b b').count(), 0);
    await r.getByRole('button', { name: 'Edit' }).click();
    const f = await openedForm(page);
    assert.equal(await f.locator('.modal-title').innerText(), 'Edit tearsheet');
    assert.equal(await f.locator('#ts-title').inputValue(), title);
    assert.equal(await f.locator('#ts-notes').inputValue(), 'keep me');
    assert.equal(await f.locator('[data-act=attach]').count(), 0);
    await f.locator('#ts-notes').fill('');
    await f.locator('#ts-currency').selectOption('EUR');
    await f.getByRole('button', { name: 'Save' }).click();
    await f.waitFor({ state: 'detached' });
    await until(async () => (await stored(title))?.currency === 'EUR', 'the stored change').catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify((await host.invoke('tearsheet_list')).v)}`);
    });
    assert.equal((await stored(title)).notes, 'keep me');
    await until(async () => (await row(dialog, 'Story').locator('.ts-money').innerText()) === '€80.00', 'the euro fee');
    assert.equal(await page.evaluate(() => window.__t), undefined);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('linking the grid selection twice adds each photo once; an image address; unlink; delete', async () => {
    const id = await create({ title: 'Linked story' });
    const page = await openPage(browser, host);
    await page.click('.source-row:has-text("Card")');
    await page.waitForSelector('.grid .tile');
    const photos = await page.locator('.grid .tile').count();
    await host.emit('menu-action', 'edit:select_all_photos');
    await until(async () => (await page.locator('.grid .tile.selected').count()) === photos, 'the selection');
    const dialog = await openDialog(page);
    const r = () => row(dialog, 'Linked story');
    for (let round = 0; round < 2; round++) {
      await r().getByRole('button', { name: /linked ▾$/ }).click();
      await r().getByRole('button', { name: `Link selected photos (${photos})` }).click();
      await until(async () => (await r().locator('.ts-link-tools').count()) === 0, 'the redrawn list');
      assert.equal(await r().getByRole('button', { name: /linked ▾$/ }).innerText(), `${photos} linked ▾`);
    }
    await r().getByRole('button', { name: /linked ▾$/ }).click();
    // The box fetches its lines after it opens.
    await until(async () => (await r().locator('.ts-link').count()) === photos, 'the links box');
    await r().locator('.ts-url').fill('  https://images.example.com/story.jpg ');
    await r().getByRole('button', { name: 'Add URL' }).click();
    await until(async () => (await r().locator('.ts-link').count()) === photos + 1, 'the address line');
    assert.equal(await r().locator('.ts-link').last().locator('span').innerText(), '🔗 https://images.example.com/story.jpg');
    await r().locator('.ts-link').first().getByRole('button', { name: '✕' }).click();
    // The unlink redraws the list, which closes the box.
    await until(async () => (await r().locator('.ts-link').count()) === 0, 'the redrawn list');
    assert.equal(await r().getByRole('button', { name: /linked ▾$/ }).innerText(), `${photos} linked ▾`);
    assert.equal((await host.invoke('tearsheet_items', { id })).v.length, photos);

    await r().getByRole('button', { name: '✕' }).click();
    await page.locator('.prompt-card').getByRole('button', { name: 'Delete' }).click();
    await until(async () => (await r().count()) === 0, 'the row gone');
    assert.equal(await stored('Linked story'), undefined);
    await page.close();
  });
});
