// The style sheet's tokens and the rules of the visual design that carry meaning.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import { openBrowser, openHarness } from './rig.mjs';

let browser;
let page;

before(async () => { browser = await openBrowser(); });

after(async () => { await browser?.close(); });

// A page of its own for each case: a window size or a style a failing case leaves behind never
// fails the next one.
beforeEach(async () => { page = await openHarness(browser, ['base/html.js'], ['html', 'setHtml']); });

afterEach(async () => { await page?.close(); });

test('design tokens sit on the document root', async () => {
  const tokens = await page.evaluate(() => {
    const cs = getComputedStyle(document.documentElement);
    return Object.fromEntries(['--bg', '--panel', '--panel-2', '--line', '--text', '--muted', '--accent', '--accent-2',
      '--danger', '--sidebar-w', '--topbar-h', '--tile-size'].map((k) => [k, cs.getPropertyValue(k).trim()]));
  });
  assert.deepEqual(tokens, {
    '--bg': '#0b1220', '--panel': '#131a2b', '--panel-2': '#1a2237', '--line': '#26304a', '--text': '#e6ecf4',
    '--muted': '#8a95ad', '--accent': '#F26B1F', '--accent-2': '#ffab7d', '--danger': '#ef4444',
    '--sidebar-w': '240px', '--topbar-h': '56px', '--tile-size': '200px',
  });
});

test('a selected tile shows the accent border over its label tint; a wide tile size still fits a narrow window', async () => {
  await page.setViewportSize({ width: 360, height: 700 });
  const got = await page.evaluate(() => {
    const { html, setHtml } = window.T;
    document.documentElement.style.setProperty('--tile-size', '420px');
    const box = document.createElement('div');
    box.style.width = '300px';
    setHtml(box, html`<div class="grid">
      <div class="tile label-red selected" id="t1"><div class="thumb"></div></div>
      <div class="tile label-red" id="t2"><div class="thumb"></div></div></div>`);
    document.body.appendChild(box);
    const t1 = document.getElementById('t1').getBoundingClientRect();
    const t2 = document.getElementById('t2').getBoundingClientRect();
    const result = {
      selected: getComputedStyle(document.getElementById('t1')).borderTopColor,
      labelled: getComputedStyle(document.getElementById('t2')).borderTopColor,
      oneColumn: t1.width === 300 && t2.top > t1.top,
    };
    box.remove();
    document.documentElement.style.removeProperty('--tile-size');
    return result;
  });
  assert.deepEqual(got, { selected: 'rgb(242, 107, 31)', labelled: 'rgba(239, 68, 68, 0.55)', oneColumn: true });
});

test('stacking levels: prompts over the typed-code card over modal cards', async () => {
  const z = await page.evaluate(() => {
    const level = (cls) => {
      const d = document.createElement('div');
      d.className = cls;
      document.body.appendChild(d);
      const v = getComputedStyle(d).zIndex;
      d.remove();
      return v;
    };
    return [level('modal-backdrop'), level('prompt-backdrop'), level('prompt-backdrop code-backdrop'), level('ctx-menu')];
  });
  assert.deepEqual(z, ['1000', '10000', '10001', '2000']);
});

test('a disabled button is dimmed and keeps its look under the pointer', async () => {
  await page.setViewportSize({ width: 800, height: 600 });
  await page.evaluate(() => {
    const { html, setHtml } = window.T;
    const box = document.createElement('div');
    box.id = 'buttons';
    setHtml(box, html`<button class="btn primary" id="p-on">Ingest</button><button class="btn primary" id="p-off" disabled>Ingest</button>
      <button class="btn" id="b-off" disabled>Paste</button><button class="btn danger" id="d-off" disabled>Remove</button>`);
    document.body.appendChild(box);
  });
  const look = (id) => page.locator('#' + id).evaluate((el) => {
    const cs = getComputedStyle(el);
    return { opacity: cs.opacity, background: cs.backgroundColor, border: cs.borderTopColor, color: cs.color };
  });
  const accent = 'rgb(242, 107, 31)';
  const cases = [
    ['p-on', { opacity: '1', background: accent }],
    ['p-off', { opacity: '0.45', background: accent }],
    ['b-off', { opacity: '0.45', border: 'rgb(38, 48, 74)' }],
    ['d-off', { opacity: '0.6', color: 'rgb(239, 68, 68)' }],
  ];
  for (const [id, want] of cases) {
    const rest = await look(id);
    await page.hover('#' + id);
    const hovered = await look(id);
    for (const [k, v] of Object.entries(want)) assert.equal(rest[k], v, `${id} ${k}`);
    // An enabled primary button lightens under the pointer; a disabled one does not change at all.
    if (id === 'p-on') assert.notEqual(hovered.background, rest.background, id);
    else assert.deepEqual(hovered, rest, id);
  }
  await page.evaluate(() => document.getElementById('buttons').remove());
});
