// Stacked cards against a real host: Escape closes the top card only and leaves the work under it,
// Tab and Shift+Tab go round the top card's controls without reaching the page behind it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addAndScan, makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openPage, screenshot, startHost } from './rig.mjs';

let host;
let browser;
let work;
let lib;

before(async () => {
  work = tempDir();
  lib = makeLibrary(path.join(work, 'Lib'), { photos: 4, sets: 1, seed: 5 });
  host = await startHost();
  await addAndScan(host, 'Lib', lib);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function listed(page) {
  await page.waitForFunction(() => {
    const list = document.querySelector('.fp-list');
    return list && list.children.length > 0 && !list.textContent.includes('Loading…');
  });
}

async function openIngestWithCard(page) {
  await host.emit('menu-action', 'file:ingest');
  // Its controls answer once it has drawn where the copies will land.
  await page.waitForFunction(() => document.querySelector('.ing-preview')?.textContent.startsWith('Will land in: '));
  await page.click('.ing-choose');
  await listed(page);
  await page.fill('.fp-path', lib);
  await page.click('.fp-select');
  await page.waitForSelector('.ing-files:not([hidden]) .ing-tile');
}

const tileCount = (page) => page.locator('.ing-tile').count();

// Each stack from the bottom card up; `work` reads what the user did in the cards, which must
// survive every Escape that closes a card above it.
const STACKS = [
  {
    name: 'folder picker over the ingest dialog',
    shot: 'folder-picker',
    async open(page) {
      await openIngestWithCard(page);
      await page.click('.ing-choose');
      await listed(page);
    },
    cards: ['.modal-card:has(.ing)', '.modal-card:has(.fp)'],
    work: tileCount,
  },
  {
    name: '"New folder" prompt over the picker over the ingest dialog',
    shot: 'folder-picker-new-folder',
    async open(page) {
      await openIngestWithCard(page);
      await page.click('.ing-browse');
      await listed(page);
      await page.click('.fp-new');
      await page.waitForSelector('.prompt-input');
      await page.keyboard.type('half typed');
    },
    cards: ['.modal-card:has(.ing)', '.modal-card:has(.fp)', '.prompt-card'],
    work: tileCount,
  },
  {
    name: 'caption editor\'s "Save as…" prompt over the editor',
    shot: 'caption-editor-save-as',
    async open(page) {
      await page.click('.source-row:has-text("Lib")');
      await page.waitForSelector('.grid .tile');
      await page.locator('.grid .tile').first().click({ position: { x: 100, y: 20 } });
      await host.emit('menu-action', 'image:caption');
      await page.waitForSelector('.cap-editor');
      await page.fill('#cap-f-caption', 'unsaved template');
      await page.click('.cap-editor [data-act=save-as]');
      await page.waitForSelector('.prompt-input');
    },
    cards: ['.modal-card:has(.cap-editor)', '.prompt-card'],
    work: (page) => page.inputValue('#cap-f-caption'),
  },
  {
    name: 'filter popover',
    shot: 'filter-popover-empty-dates',
    async open(page) {
      await page.click('#filter-toggle');
      await page.waitForSelector('#filter-popover:not([hidden])');
    },
    cards: ['#filter-popover:not([hidden])'],
    work: async () => null,
  },
];

const shown = (page, sel) => page.locator(sel).count();

describe('stacked cards', () => {
  for (const stack of STACKS) {
    test(`${stack.name}: each Escape closes the top card only`, async () => {
      const page = await openPage(browser, host);
      await stack.open(page);
      for (const sel of stack.cards) assert.equal(await shown(page, sel), 1, sel);
      const work = await stack.work(page);
      await screenshot(page, stack.shot);
      for (let top = stack.cards.length - 1; top >= 0; top--) {
        await page.keyboard.press('Escape');
        await page.locator(stack.cards[top]).waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
        assert.equal(await shown(page, stack.cards[top]), 0, `${stack.cards[top]} is still open`);
        for (const below of stack.cards.slice(0, top)) assert.equal(await shown(page, below), 1, `${below} closed too`);
        if (top > 0) assert.deepEqual(await stack.work(page), work);
      }
      await page.close();
    });
  }

  test('Tab and Shift+Tab go round the top card and never reach the card or page under it', async () => {
    const page = await openPage(browser, host);
    await STACKS[1].open(page);
    const inside = () => page.evaluate(() => document.querySelector('.prompt-card').contains(document.activeElement));
    // The prompt holds its input and two buttons: five presses each way go round it more than once.
    const seen = new Set();
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await inside(), `Tab ${i + 1} left the prompt`);
      seen.add(await page.evaluate(() => document.activeElement.className));
    }
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.ok(await inside(), `Shift+Tab ${i + 1} left the prompt`);
    }
    assert.deepEqual([...seen].sort(), ['btn', 'btn primary', 'prompt-input']);

    // With the prompt gone the focus is back in the picker, and Tab goes round the picker alone.
    await page.keyboard.press('Escape');
    await page.waitForSelector('.prompt-card', { state: 'detached' });
    const inPicker = () => page.evaluate(() => document.querySelector('.modal-card:has(.fp)').contains(document.activeElement));
    assert.ok(await inPicker());
    const count = await page.locator('.modal-card:has(.fp)').locator('button, input, .fp-row').count();
    for (let i = 0; i < count + 3; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await inPicker(), `Tab ${i + 1} left the picker`);
    }
    await page.close();
  });
});
