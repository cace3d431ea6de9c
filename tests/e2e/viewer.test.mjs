// The photo viewer and the page-side PDF thumbnails, run in chromium from the page's own sources, with
// videos and PDFs streamed by the real local server (a catalogue of fixture files).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { pageInk, writePdf } from './fixtures.mjs';
import { BUILD, ROOT, fakeCommands, helperProgram, openBrowser, recordCalls, screenshot, sleep, until } from './rig.mjs';

const PDFJS_DIR = path.join(ROOT, 'node_modules/pdfjs-dist/build');

// ---- fixture files ----------------------------------------------------------------------------------

// A one-page PDF of w by h points; `draw` is its content stream.
function makePdf(w, h, draw) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${w} ${h}] /Contents 4 0 R /Resources << >> >>`,
    `<< /Length ${draw.length} >>\nstream\n${draw}\nendstream`,
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

// Files served as photos 1..n, in this order.
const FIXTURES = [
  'clip.mp4',       // 1: a real H.264 clip
  'broken.mp4',     // 2: bytes no player can decode
  'landscape.pdf',  // 3: an A4 page on its side with a dark rectangle
  'damaged.pdf',    // 4: a PDF header and nothing usable
  'blank.pdf',      // 5: a page that draws nothing (transparent)
  'words.pdf',      // 6: three A4 pages, each with one word across its middle
];

function writeFixtures(dir) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=3:size=160x120:rate=10',
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-movflags', '+faststart', '-y', path.join(dir, 'clip.mp4')]);
  fs.writeFileSync(path.join(dir, 'broken.mp4'), Buffer.alloc(4096, 0x5a));
  fs.writeFileSync(path.join(dir, 'landscape.pdf'), makePdf(842, 595, '0.1 0.1 0.1 rg 100 100 300 200 re f'));
  fs.writeFileSync(path.join(dir, 'damaged.pdf'), '%PDF-1.4\n1 0 obj << /Type /Catalog >> garbage\n');
  fs.writeFileSync(path.join(dir, 'blank.pdf'), makePdf(200, 300, ''));
  writePdf(path.join(dir, 'words.pdf'), ['ONE', 'TWO', 'THREE']);
}

async function startMediaServer(dir, origin) {
  const program = helperProgram(path.join(BUILD, 'ardeno-e2e-media'));
  const xdg = fs.mkdtempSync(path.join(os.tmpdir(), 'ardeno-e2e-media-'));
  const child = spawn(program, [origin, ...FIXTURES.map((f) => path.join(dir, f))], {
    env: { ...process.env, XDG_DATA_HOME: xdg },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stop = () => {
    child.kill('SIGKILL');
    fs.rmSync(xdg, { recursive: true, force: true });
  };
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  // The addresses media_url answers for photos 1..n; the server refuses any other form.
  const urls = await new Promise((resolve, reject) => {
    const fail = (why) => { clearTimeout(timer); reject(new Error(`${program} ${why}\n${stderr}`)); };
    const timer = setTimeout(() => fail('gave no addresses in 20 s'), 20000);
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (/^MEDIA_SERVER \d+$/m.test(out)) {
        clearTimeout(timer);
        resolve(Object.fromEntries([...out.matchAll(/^MEDIA (\d+) (\S+)$/gm)].map((m) => [Number(m[1]), m[2]])));
      }
    });
    child.on('exit', (code) => fail('exited ' + code));
    child.on('error', (e) => fail(e.message));
  }).catch((e) => { stop(); throw e; });
  return { urls, stop };
}

// ---- the harness page -------------------------------------------------------------------------------

// The page's own modules (as the real page loads them, so pdf.js resolves against the script's own
// address), with the grid's reload standing in for the paging module and the parts under test on
// window.T. It is served from a real loopback socket: chromium lets a loopback page, and only such a
// page, reach the local server.
function startHarnessServer() {
  const css = fs.readdirSync(path.join(ROOT, 'web/css')).sort()
    .map((f) => fs.readFileSync(path.join(ROOT, 'web/css', f), 'utf8')).join('\n');
  const files = {
    '/harness/index.html': ['text/html', '<!DOCTYPE html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/harness/styles.css"></head>' +
      '<body><section id="content"></section><script type="module" src="/harness/harness-entry.js"></script></body></html>'],
    '/harness/styles.css': ['text/css', css],
    '/harness/harness-entry.js': ['text/javascript', `import { state } from './base/state.js';
import { backfillPdfThumbs, generatePdfThumb } from './data/pdf-thumbs.js';
import { openViewer } from './views/viewer.js';
window.T = { state, openViewer, backfillPdfThumbs, generatePdfThumb };
`],
    '/harness/data/paging.js': ['text/javascript',
      'export function loadPhotosForSelected() { window.reloads = (window.reloads ?? 0) + 1; return Promise.resolve(); }\n'],
  };
  for (const f of fs.readdirSync(path.join(ROOT, 'web/src'), { recursive: true }).filter((f) => f.endsWith('.js'))) {
    files['/harness/' + f.split(path.sep).join('/')] ??= ['text/javascript', fs.readFileSync(path.join(ROOT, 'web/src', f), 'utf8')];
  }
  for (const f of ['pdf.min.mjs', 'pdf.worker.min.mjs']) {
    files['/harness/vendor/pdfjs/' + f] = ['text/javascript', fs.readFileSync(path.join(PDFJS_DIR, f))];
  }
  const harness = { pdfjs: true, pdfjsRequests: [] };
  const srv = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    const isPdfjs = p.startsWith('/harness/vendor/');
    if (isPdfjs) harness.pdfjsRequests.push(p);
    const f = isPdfjs && !harness.pdfjs ? null : files[p];
    res.writeHead(f ? 200 : 404, { 'Content-Type': f ? f[0] : 'text/plain', 'Cache-Control': 'no-store' });
    res.end(f ? f[1] : 'not here');
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => {
    harness.origin = `http://127.0.0.1:${srv.address().port}`;
    harness.close = () => srv.close();
    resolve(harness);
  }));
}

async function openModuleHarness(browser, { pdfjs = true } = {}) {
  harness.pdfjs = pdfjs;
  harness.pdfjsRequests.length = 0;
  const page = await browser.newPage();
  await page.goto(harness.origin + '/harness/index.html');
  await page.waitForFunction(() => window.T !== undefined);
  return page;
}

function photo(id, extra = {}) {
  return {
    id, sha256: String(id).padStart(64, 'a'), source_id: 1, relative_path: `p${id}.jpg`, filename: `p${id}.jpg`,
    set_name: null, size_bytes: 2048, mime: 'image/jpeg', width: 4000, height: 3000, taken_at: '2024-03-05 14:07:09',
    imported_at: '2024-03-06 10:00:00', iptc_json: null, thumb_ready: true, is_online: true, is_video: false,
    rating: 0, color_label: null, is_360: false, hidden: false, corrupt: false, ...extra,
  };
}

// A solid-colour PNG data URL of the given size, made in the page.
const solidImage = (page, colour, w = 400, h = 300) => page.evaluate(([c, cw, ch]) => {
  const canvas = document.createElement('canvas');
  canvas.width = cw;
  canvas.height = ch;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = c;
  ctx.fillRect(0, 0, cw, ch);
  return canvas.toDataURL('image/png');
}, [colour, w, h]);

const viewerText = (page, sel) => page.locator('.viewer-backdrop ' + sel).textContent();

// The zoom state as drawn: [scale, tx, ty].
async function zoomState(page) {
  const t = await page.locator('.viewer-image').evaluate((img) => img.style.transform);
  const m = t.match(/translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/);
  assert.ok(m, 'transform: ' + t);
  return [Number(m[3]), Number(m[1]), Number(m[2])];
}

let browser;
let harness;
let server;
let fixtureDir;

before(async () => {
  fixtureDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ardeno-e2e-files-'));
  writeFixtures(fixtureDir);
  harness = await startHarnessServer();
  server = await startMediaServer(fixtureDir, harness.origin);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  server?.stop();
  harness?.close();
  if (fixtureDir) fs.rmSync(fixtureDir, { recursive: true, force: true });
});

describe('viewer', () => {
  let page;
  let red;
  let blue;

  // A page of its own for each case: a viewer or a held request that a failing case leaves behind
  // never fails the next one.
  beforeEach(async () => {
    page = await openModuleHarness(browser);
    red = await solidImage(page, '#ff0000');
    blue = await solidImage(page, '#0000ff');
    const thumb = await solidImage(page, '#00ff00', 88, 68);
    await fakeCommands(page, {
      thumb_data_url: thumb,
      media_url: (a) => server.urls[a.photoId],
      open_original: null,
      reveal_original: { error: 'no file manager' },
    });
    // Photo 1's original is slow, every other one is quick.
    await page.route(/\/ipc\/original_data_url$/, async (route) => {
      const { photoId } = JSON.parse(route.request().postData());
      if (photoId === 1) await sleep(1500);
      const v = photoId === 1 ? red : blue;
      return route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ ok: true, v }) });
    });
  });
  afterEach(async () => { await page?.close(); });

  const open = (photos, id) => page.evaluate(([ps, i]) => {
    window.T.state.library.photos = ps;
    window.T.openViewer(ps.find((p) => p.id === i));
  }, [photos, id]);
  const closed = () => page.waitForFunction(() => !document.querySelector('.viewer-backdrop'));

  test('keys step through the list without wrapping; Escape closes', async () => {
    await open([photo(2), photo(3), photo(6)], 6);
    assert.equal(await viewerText(page, '.viewer-pos'), '3 of 3');
    assert.equal(await viewerText(page, '.viewer-name'), 'p6.jpg');
    assert.equal(await viewerText(page, '.viewer-dims'), '4000 × 3000 · 2.0 KB');
    assert.equal(await viewerText(page, '.viewer-date'), '5 Mar 2024 14:07');
    const steps = [['ArrowRight', '3 of 3'], ['Home', '1 of 3'], ['ArrowLeft', '1 of 3'], ['PageDown', '2 of 3'],
      ['End', '3 of 3'], ['PageUp', '2 of 3']];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      assert.equal(await viewerText(page, '.viewer-pos'), want, key);
    }
    assert.equal(await page.locator('.viewer-strip-tile.current').getAttribute('data-index'), '1');
    await page.locator('.viewer-strip-tile img').first().waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('.viewer-strip-tile img')].every((i) => i.src.startsWith('data:')));
    await page.keyboard.press('Escape');
    await closed();
  });

  test('a late reply for photo 1 does not replace photo 2', async () => {
    const lateArrived = page.waitForEvent('requestfinished',
      (r) => r.url().endsWith('/ipc/original_data_url') && JSON.parse(r.postData()).photoId === 1);
    await open([photo(1), photo(2)], 1);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((b) => document.querySelector('.viewer-image')?.src === b, blue);
    await lateArrived;
    // One frame and one task for the page's own handlers of that reply.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.equal(await page.locator('.viewer-image').getAttribute('src'), blue);
    assert.equal(await viewerText(page, '.viewer-name'), 'p2.jpg');
    await page.keyboard.press('Escape');
    await closed();
  });

  test('wheel zoom stops at 8, double-click resets and zooms to 2.5, zooming out re-centres', async () => {
    await open([photo(2, { is_360: true })], 2);  // no panorama library here: shown flat
    const img = page.locator('.viewer-image');
    await img.waitFor();
    const box = await page.locator('.viewer-zoom').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await page.mouse.move(cx + 100, cy + 50);
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => document.querySelector('.viewer-image').style.transform.endsWith('scale(8)'));
    let [s, tx, ty] = await zoomState(page);
    assert.equal(s, 8);
    assert.ok(tx < 0 && ty < 0, 'zoomed toward the pointer');
    assert.equal(await page.locator('.viewer-zoom.zoomed').count(), 1);

    await page.mouse.dblclick(cx + 100, cy + 50);
    assert.deepEqual(await zoomState(page), [1, 0, 0]);
    await page.mouse.dblclick(cx + 100, cy + 50);
    [s, tx, ty] = await zoomState(page);
    assert.equal(s, 2.5);
    assert.ok(Math.abs(tx - -150) < 1 && Math.abs(ty - -75) < 1, `offsets ${tx}, ${ty}`);

    // Drag pans within the bounds.
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 5000, cy, { steps: 4 });
    await page.mouse.up();
    [s, tx] = await zoomState(page);
    assert.ok(Math.abs(tx - (box.width * 1.5) / 2) < 1, `pan clamped at ${tx}`);

    await page.mouse.move(cx, cy);
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, 100);
    await page.waitForFunction(() => document.querySelector('.viewer-image').style.transform.endsWith('scale(1)'));
    assert.deepEqual(await zoomState(page), [1, 0, 0]);
    await page.keyboard.press('Escape');
    await closed();
  });

  test('a video streams from the local server and plays from a 206', async () => {
    const ranged = [];
    const onResponse = (r) => {
      if (r.url() === server.urls[1]) ranged.push([r.status(), r.headers()['content-range']]);
    };
    page.on('response', onResponse);
    await open([photo(1, { filename: 'clip.mp4', mime: 'video/mp4', is_video: true, thumb_ready: false })], 1);
    const video = page.locator('video.viewer-player');
    await video.waitFor();
    assert.equal(await video.getAttribute('src'), server.urls[1]);
    await page.waitForFunction(() => document.querySelector('video.viewer-player')?.currentTime > 0.3, null, { timeout: 15000 });
    page.off('response', onResponse);
    assert.ok(ranged.some(([status, range]) => status === 206 && /^bytes 0-\d+\/\d+$/.test(range)), JSON.stringify(ranged));
    await screenshot(page, 'viewer-video');
    await page.keyboard.press('Escape');
    await closed();
  });

  test('a video the web view cannot play falls back to the system player', async () => {
    const opened = recordCalls(page, 'open_original');
    await open([photo(2, { filename: 'broken.mp4', mime: 'video/mp4', is_video: true, thumb_ready: false, size_bytes: 4096 })], 2);
    await page.locator('.viewer-video-fallback').waitFor();
    assert.equal(await viewerText(page, '.viewer-video-fallback div.muted'), 'MP4 · 4.0 KB');
    assert.match(await viewerText(page, '.viewer-video-fallback'), /This video's format needs your OS player\./);
    await page.locator('.viewer-video-fallback .viewer-open-player').click();
    await until(() => opened.length > 0, 'open_original');
    assert.deepEqual(opened.map((c) => c.args), [{ photoId: 2 }]);
    await page.keyboard.press('Escape');
    await closed();
  });

  test('a PDF is drawn by the page as pages that scroll; a corrupt file explains itself and fetches nothing', async () => {
    const asked = recordCalls(page, 'original_data_url');
    const media = recordCalls(page, 'media_url');
    await open([photo(6, { filename: 'words.pdf', mime: 'application/pdf' }), photo(7, { corrupt: true })], 6);
    const sheets = page.locator('.viewer-body .pdf-view .pdf-page');
    await sheets.first().locator('canvas').waitFor();
    assert.equal(await sheets.count(), 3);
    // The word is drawn where the page has it, on a white page.
    const ink = await sheets.first().locator('canvas').evaluate(pageInk);
    assert.ok(ink.word > 0.1 && ink.above === 0 && ink.below === 0, JSON.stringify(ink));
    // Each page shows whole, as high as the column, and the column is at least 70% of the window high.
    const [column, sheet] = await Promise.all([page.locator('.pdf-view').boundingBox(), sheets.first().boundingBox()]);
    assert.ok(sheet.height > column.height - 40 && sheet.height <= column.height && sheet.width < column.width,
      `${sheet.width} × ${sheet.height} in ${column.width} × ${column.height}`);
    assert.ok(column.height >= 0.7 * page.viewportSize().height, `column ${column.height}`);
    // A page is drawn only once it scrolls near: the last one waits until the column reaches it.
    assert.equal(await sheets.nth(2).locator('canvas').count(), 0);
    await screenshot(page, 'viewer-pdf');
    await page.locator('.pdf-view').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await sheets.nth(2).locator('canvas').waitFor();
    assert.ok((await sheets.nth(2).locator('canvas').evaluate(pageInk)).word > 0.1);

    await page.keyboard.press('ArrowRight');
    await page.locator('.viewer-corrupt').waitFor();
    assert.match(await viewerText(page, '.viewer-corrupt'), /This file is corrupt — its content reads as empty \(all zeros\)/);
    assert.equal(await page.locator('.pdf-view').count(), 0);
    await sleep(300);
    assert.equal(asked.length, 0);
    assert.deepEqual(media.map((c) => c.args), [{ photoId: 6 }]);
    await page.keyboard.press('Escape');
    await closed();
  });

  test('a PDF that does not read as one says so; a landscape page is drawn on its side', async () => {
    await open([photo(4, { filename: 'damaged.pdf', mime: 'application/pdf' }),
      photo(3, { filename: 'landscape.pdf', mime: null })], 4);
    await page.locator('.viewer-body .viewer-message').waitFor();
    assert.match(await viewerText(page, '.viewer-body .viewer-message'), /^damaged\.pdf\s*Could not open: \S/);
    await page.keyboard.press('ArrowRight');
    const canvas = page.locator('.viewer-body .pdf-page canvas');
    await canvas.waitFor();
    // The dark rectangle sits in the lower left of the wide page.
    const shade = await canvas.evaluate((c) => {
      const at = (fx, fy) => [...c.getContext('2d').getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data];
      return { ratio: c.width / c.height, rect: at(0.3, 0.66), clear: at(0.8, 0.2) };
    });
    assert.ok(Math.abs(shade.ratio - 842 / 595) < 0.01, JSON.stringify(shade));
    assert.ok(shade.rect.slice(0, 3).every((v) => v < 60) && shade.clear.slice(0, 3).every((v) => v > 240), JSON.stringify(shade));
    await page.keyboard.press('Escape');
    await closed();
  });

  test('a PDF whose file is gone says so with the server\'s answer', async () => {
    const url = server.urls[5];
    await page.route(url, (route) => route.fulfill({ status: 404, body: 'gone' }));
    try {
      await open([photo(5, { filename: 'gone.pdf', mime: 'application/pdf' })], 5);
      await page.locator('.viewer-body .viewer-message').waitFor();
      assert.equal(await viewerText(page, '.viewer-body .viewer-message .mono'), 'gone.pdf');
      assert.equal(await viewerText(page, '.viewer-body .viewer-message > div:last-child'), 'Could not open: HTTP 404');
    } finally {
      await page.unroute(url);
    }
    await page.keyboard.press('Escape');
    await closed();
  });

  // The two waits of a PDF, each answered only after the user stepped on: its address from the core
  // (refused late here) and its bytes from the local server.
  const LATE_PDF = [
    ['its address comes late, refused', /\/ipc\/media_url$/, (route) => JSON.parse(route.request().postData()).photoId === 6,
      (route) => route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ ok: false, e: 'no server' }) })],
    ['its bytes come late', () => server.urls[6], () => true, (route) => route.fallback()],
  ];
  for (const [what, pattern, held, answer] of LATE_PDF) {
    test(`a PDF left for the next photo never takes that photo's place when ${what}`, async () => {
      const url = typeof pattern === 'function' ? pattern() : pattern;
      let release;
      const released = new Promise((r) => { release = r; });
      let reached;
      const waiting = new Promise((r) => { reached = r; });
      const handler = async (route) => {
        if (!held(route)) return route.fallback();
        reached();
        await released;
        await answer(route).catch(() => {});
      };
      await page.route(url, handler);
      try {
        await open([photo(6, { filename: 'words.pdf', mime: 'application/pdf' }), photo(2)], 6);
        await waiting;
        await page.keyboard.press('ArrowRight');
        await page.waitForFunction((b) => document.querySelector('.viewer-image')?.src === b, blue);
        release();
        // Time for the document to load and be drawn, or its failure shown, had it not been left.
        await sleep(1500);
        assert.equal(await page.locator('.viewer-body .pdf-view, .viewer-body .viewer-message').count(), 0);
        assert.equal(await page.locator('.viewer-image').getAttribute('src'), blue);
        assert.equal(await viewerText(page, '.viewer-name'), 'p2.jpg');
      } finally {
        release();
        await page.unroute(url, handler);
      }
      await page.keyboard.press('Escape');
      await closed();
    });
  }

  test('stepping keeps the card size; the thumbnail stands in, then fetched neighbours show at once', async () => {
    const photos = [photo(1), ...Array.from({ length: 11 }, (_, k) => photo(20 + k))];
    await open(photos, 1);
    const card = page.locator('.viewer-card');
    // Photo 1's original is slow: its thumbnail, scaled up to the stage, stands in meanwhile.
    const standIn = page.locator('.viewer-standin');
    await standIn.waitFor();
    assert.equal(await standIn.getAttribute('src'), await page.evaluate(() => window.T.state.thumbs.get('1'.padStart(64, 'a'))));
    const size = await card.boundingBox();
    const stage = await page.locator('.viewer-body').boundingBox();
    const drawn = await standIn.boundingBox();
    assert.ok(drawn.width > 88 * 2 && (Math.abs(drawn.width - stage.width) < 1 || Math.abs(drawn.height - stage.height) < 1),
      `stand-in ${JSON.stringify(drawn)} in ${JSON.stringify(stage)}`);
    await page.waitForFunction((r) => document.querySelector('.viewer-image')?.src === r, red);
    assert.deepEqual(await card.boundingBox(), size);

    // From here on, any loading line or stand-in drawn into the card is counted.
    await page.evaluate(() => {
      window.__waits = 0;
      const waiting = (n) => n.nodeType === 1 && (n.matches('.viewer-loading, .viewer-standin') || n.querySelector('.viewer-loading, .viewer-standin'));
      new MutationObserver((records) => {
        for (const r of records) if ([...r.addedNodes].some(waiting)) window.__waits++;
      }).observe(document.querySelector('.viewer-card'), { subtree: true, childList: true });
    });
    for (let i = 1; i <= 10; i++) {
      await page.locator(`.viewer-strip-tile[data-index="${i}"][data-ready]`).waitFor({ state: 'attached' });
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((n) => document.querySelector('.viewer-pos').textContent === `${n} of 12` &&
        document.querySelector('.viewer-image')?.src.startsWith('data:'), i + 1);
      assert.deepEqual(await card.boundingBox(), size, `card size at step ${i}`);
      if (i === 5) await screenshot(page, 'viewer-mid-step');
    }
    assert.equal(await page.evaluate(() => window.__waits), 0);
    // The filmstrip scrolls sideways only.
    const strip = await page.locator('.viewer-strip').evaluate((e) => [e.scrollHeight, e.clientHeight, e.scrollWidth > e.clientWidth]);
    assert.ok(strip[0] <= strip[1], `filmstrip ${strip}`);
    await page.keyboard.press('Escape');
    await closed();
  });
});

describe('PDF thumbnails', () => {
  test('renders the PDFs without thumbnails, warns once for a damaged one, then reloads the view', async () => {
    const page = await openModuleHarness(browser);
    const saved = [];
    await fakeCommands(page, {
      media_url: (a) => server.urls[a.photoId],
      save_rendered_thumb: (a) => { saved.push(a); return null; },
    });
    await page.evaluate(() => {
      document.getElementById('content').innerHTML = '<div class="toolbar"><div class="tb-left">5 photos</div><div></div></div>';
    });

    // Nothing to render: the renderer is not even loaded.
    await page.evaluate(() => {
      window.T.state.library.photos = [{ id: 9, filename: 'a.jpg', mime: 'image/jpeg', thumb_ready: false }];
      return window.T.backfillPdfThumbs();
    });
    assert.deepEqual(harness.pdfjsRequests, []);

    await page.evaluate(() => {
      const pdf = (id, name, extra = {}) => ({ id, sha256: 's' + id, filename: name, mime: null, thumb_ready: false, ...extra });
      window.T.state.library.photos = [pdf(3, 'landscape.PDF'), pdf(4, 'damaged.pdf'), pdf(5, 'blank', { mime: 'application/pdf' }),
        pdf(6, 'done.pdf', { thumb_ready: true })];
      window.T.state.thumbs.set('s3', 'stale');
      return window.T.backfillPdfThumbs();
    });
    assert.deepEqual(saved.map((s) => s.photoId).sort(), [3, 5]);
    assert.equal(await page.evaluate(() => window.reloads), 1);
    assert.equal(await page.evaluate(() => window.T.state.thumbs.has('s3')), false);
    const warning = await page.locator('.toolbar .pdf-warning').allTextContents();
    assert.equal(warning.length, 1);
    assert.match(warning[0], /^ · PDF render failed: .+/);
    assert.ok(warning[0].length <= ' · PDF render failed: '.length + 90);

    // The thumbnails themselves: 400 px on the long side, white where the page draws nothing.
    const shapes = await page.evaluate(async (list) => Promise.all(list.map(async ({ photoId, dataUrl }) => {
      const img = new Image();
      img.src = dataUrl;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const corner = [...ctx.getImageData(2, 2, 1, 1).data.slice(0, 3)];
      return { photoId, jpeg: dataUrl.startsWith('data:image/jpeg;base64,'), w: img.width, h: img.height, corner };
    })), saved);
    const byId = Object.fromEntries(shapes.map((s) => [s.photoId, s]));
    assert.deepEqual([byId[3].jpeg, byId[3].w, byId[3].h], [true, 400, 283]);
    assert.deepEqual([byId[5].w, byId[5].h], [267, 400]);
    assert.ok(byId[5].corner.every((v) => v > 245), 'white background: ' + byId[5].corner);
  });

  test('without the renderer the toolbar says so once and no PDF is fetched', async () => {
    const page = await openModuleHarness(browser, { pdfjs: false });
    const media = recordCalls(page, 'media_url');
    await page.evaluate(async () => {
      document.getElementById('content').innerHTML = '<div class="toolbar"><div class="tb-left">2 photos</div><div></div></div>';
      window.T.state.library.photos = [{ id: 3, filename: 'a.pdf', thumb_ready: false }];
      await window.T.backfillPdfThumbs();
      await window.T.backfillPdfThumbs();
    });
    const warning = await page.locator('.toolbar .pdf-warning').allTextContents();
    assert.equal(warning.length, 1);
    assert.match(warning[0], /^ · PDF previews unavailable \(.+\)$/);
    assert.equal(media.length, 0);
  });
});
