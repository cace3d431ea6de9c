// The page's controls as drawn: the top bar at the window's narrowest, the tile-size slider and the
// selects in the design's colours, against a real catalogue with one scanned source.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { addAndScan, makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openPage, screenshot, startHost } from './rig.mjs';

const LONG_LABEL = 'Wedding of Annika and Jonas, Gothenburg, second camera card';

let host;
let browser;
let work;

before(async () => {
  work = tempDir();
  const lib = path.join(work, 'card');
  makeLibrary(lib, { photos: 6, sets: 1 });
  host = await startHost();
  await addAndScan(host, LONG_LABEL, lib);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function openSource(page) {
  await page.click('.source-row');
  await page.waitForSelector('.grid .tile');
}

test('at the narrowest window the title gives way and the search box stays usable', async () => {
  const page = await openPage(browser, host);
  await page.setViewportSize({ width: 900, height: 700 });
  await openSource(page);
  const bar = await page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const title = document.getElementById('title');
    const input = document.getElementById('search-input');
    const topbar = document.querySelector('.topbar');
    return {
      search: box('search-input').width,
      placeholder: input.placeholder,
      titleCut: title.scrollWidth > title.clientWidth,
      titleWidth: box('title').width,
      overflow: topbar.scrollWidth - topbar.clientWidth,
      counts: document.getElementById('counts').textContent,
      countsWidth: box('counts').width,
      countsRight: box('counts').right,
      barRight: topbar.getBoundingClientRect().right,
    };
  });
  assert.ok(bar.search >= 160, `search box ${bar.search} px`);
  assert.equal(bar.placeholder, 'Search filename, caption, headline, keywords…');
  assert.ok(bar.titleCut && bar.titleWidth > 0, `title ${bar.titleWidth} px, cut ${bar.titleCut}`);
  assert.ok(bar.overflow <= 0 && bar.countsRight <= bar.barRight, JSON.stringify(bar));
  assert.match(bar.counts, /^\d+ photos$/);
  assert.ok(bar.countsWidth > 40, JSON.stringify(bar));
  await screenshot(page, 'topbar-900');
  // Wider, the search box grows to its limit before the title is cut.
  await page.setViewportSize({ width: 1600, height: 900 });
  const wide = await page.evaluate(() => document.getElementById('search-input').getBoundingClientRect().width);
  assert.ok(wide > bar.search, `${wide} > ${bar.search}`);
  await page.close();
});

test('the tile-size slider and the selects use the design tokens', async () => {
  const page = await openPage(browser, host);
  await openSource(page);
  await page.click('.source-row .caret');
  await page.waitForSelector('.sets-sort');
  const drawn = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    // The tokens as the browser resolves them, through a probe element.
    const probe = document.createElement('div');
    probe.style.color = root.getPropertyValue('--accent');
    probe.style.backgroundColor = root.getPropertyValue('--panel-2');
    document.body.appendChild(probe);
    const tokens = { accent: getComputedStyle(probe).color, panel2: getComputedStyle(probe).backgroundColor };
    probe.remove();
    const slider = getComputedStyle(document.getElementById('thumb-size'));
    const selects = ['#photo-sort-select', '.sets-sort', '#filter-file-type'].map((sel) => {
      const cs = getComputedStyle(document.querySelector(sel));
      return [sel, cs.appearance, cs.backgroundColor];
    });
    return { tokens, accent: slider.accentColor, selects };
  });
  assert.equal(drawn.tokens.accent, 'rgb(242, 107, 31)');
  assert.equal(drawn.accent, drawn.tokens.accent);
  for (const [sel, appearance, background] of drawn.selects) {
    assert.equal(appearance, 'none', sel);
    assert.equal(background, drawn.tokens.panel2, sel);
  }
  await page.close();
});
