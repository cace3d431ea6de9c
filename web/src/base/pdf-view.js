// PDFs drawn by the page itself with the pdf.js it carries: the window's web view has no PDF view of
// its own, so a frame pointed at a PDF stays white there. Pages are canvases in one scrolling column,
// each drawn when it comes near the visible part, so a long document costs only what is looked at.
import { errorText } from './bridge.js';

// CSS pixels per PDF point.
const CSS_PER_POINT = 96 / 72;
// Each page is shown whole, as large as the column lets it, but a small page is not blown up beyond
// this zoom.
const PDF_MAX_ZOOM = 1.5;
// Pages within half a column's height of the visible part are drawn ahead of the scroll.
const PDF_DRAW_AHEAD = '50% 0px';
export const PAPER = '#ffffff';

// Loaded once, on first need; a failed load stays failed for the life of the page.
let loading = null;

// pdf.js itself, or a rejection with why it could not be loaded.
export function loadPdfJs() {
  loading ??= (async () => {
    const lib = await import(new URL('../vendor/pdfjs/pdf.min.mjs', import.meta.url).href);
    lib.GlobalWorkerOptions.workerSrc = new URL('../vendor/pdfjs/pdf.worker.min.mjs', import.meta.url).href;
    return lib;
  })();
  return loading;
}

// Opens the PDF at `url` and, once it reads as a document, puts its pages into `host` (replacing what
// the host showed). Rejects when the file cannot be fetched or read, leaving the host as it was.
// Aborting `signal` ends the document and its drawing.
export async function showPdf(host, url, signal) {
  const lib = await loadPdfJs();
  const resp = await fetch(url, { signal });
  if (!resp.ok) throw new Error(`HTTP ${resp.status}`);
  const data = new Uint8Array(await resp.arrayBuffer());
  signal.throwIfAborted();
  const task = lib.getDocument({ data });
  signal.addEventListener('abort', () => task.destroy(), { once: true });
  const doc = await task.promise;
  const pages = [];
  for (let n = 1; n <= doc.numPages; n++) pages.push(await doc.getPage(n));
  signal.throwIfAborted();

  const column = document.createElement('div');
  column.className = 'pdf-view';
  host.replaceChildren(column);
  // The column's size is known only once it is in the page (its scroll bar is always there, so a
  // page fitted to it never needs a horizontal one).
  const style = getComputedStyle(column);
  const width = column.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const height = column.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
  const drawn = new Set();
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting || drawn.has(entry.target)) continue;
      const page = pages[Number(entry.target.dataset.page) - 1];
      drawn.add(entry.target);
      drawPage(page, entry.target, signal);
    }
  }, { root: column, rootMargin: PDF_DRAW_AHEAD });
  signal.addEventListener('abort', () => observer.disconnect(), { once: true });
  pages.forEach((page, i) => {
    const unit = page.getViewport({ scale: CSS_PER_POINT });
    const zoom = Math.max(0.1, Math.min(PDF_MAX_ZOOM, width / unit.width, height / unit.height));
    const sheet = document.createElement('div');
    sheet.className = 'pdf-page';
    sheet.dataset.page = String(i + 1);
    sheet.style.width = `${Math.floor(unit.width * zoom)}px`;
    sheet.style.aspectRatio = `${unit.width} / ${unit.height}`;
    sheet.dataset.zoom = String(zoom);
    column.appendChild(sheet);
    observer.observe(sheet);
  });
  return doc.numPages;
}

// A canvas the size of `viewport`, white: a page that draws nothing shows as paper, on screen and in a
// JPEG thumbnail alike. Hand it to `page.render` with the same viewport.
export function pageCanvas(viewport) {
  const canvas = document.createElement('canvas');
  canvas.width = Math.ceil(viewport.width);
  canvas.height = Math.ceil(viewport.height);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = PAPER;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  return canvas;
}

async function drawPage(page, sheet, signal) {
  const zoom = Number(sheet.dataset.zoom);
  // Drawn at the screen's own pixel density, then shown at the page's CSS size.
  const viewport = page.getViewport({ scale: CSS_PER_POINT * zoom * (window.devicePixelRatio || 1) });
  const canvas = pageCanvas(viewport);
  const job = page.render({ canvas, viewport, background: PAPER });
  signal.addEventListener('abort', () => job.cancel(), { once: true });
  try {
    await job.promise;
    sheet.appendChild(canvas);
    sheet.dataset.drawn = '';
  } catch (e) {
    if (!signal.aborted) {
      sheet.classList.add('pdf-page-failed');
      sheet.textContent = `Page ${sheet.dataset.page} could not be drawn: ${errorText(e)}`;
    }
  }
}
