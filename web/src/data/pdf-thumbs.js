// First-page thumbnails of catalogued PDFs, drawn in the page with pdf.js (which the page carries)
// and handed to the core, which stores them like every other thumbnail. The core's scan makes none
// for PDFs, so without this their tiles would stay icons for ever.
import { errorText, invoke } from '../base/bridge.js';
import { gridToolbarMessages } from '../base/grid-notes.js';
import { PAPER, loadPdfJs, pageCanvas } from '../base/pdf-view.js';
import { state } from '../base/state.js';
import { forgetThumb } from '../base/thumbs.js';
import { loadPhotosForSelected } from './paging.js';

const PDF_THUMB_LONG_SIDE = 400;
const PDF_THUMB_QUALITY = 0.82;
const PDF_THUMB_WORKERS = 2;
const PDF_WARN_COLOUR = '#ffb26b';

// Loaded once, on first need; a failed load stays failed for the life of the page.
const pdfRenderer = { lib: null, error: null, loading: null };

export function isPdfPhoto(p) {
  return String(p?.mime ?? '').includes('pdf') || String(p?.filename ?? '').toLowerCase().endsWith('.pdf');
}

function loadPdfRenderer() {
  pdfRenderer.loading ??= loadPdfJs().then((lib) => {
    pdfRenderer.lib = lib;
    return lib;
  }, (e) => {
    pdfRenderer.error = e;
    console.warn('pdf.js unavailable — PDF tiles stay as icons:', e);
    return null;
  });
  return pdfRenderer.loading;
}

// Appends one orange PDF warning to the toolbar, unless it already shows one.
function appendPdfWarning(text) {
  const bar = gridToolbarMessages();
  if (!bar || bar.querySelector('.pdf-warning')) return;
  const span = document.createElement('span');
  span.className = 'pdf-warning';
  span.style.color = PDF_WARN_COLOUR;
  span.textContent = text;
  bar.appendChild(span);
}

export async function generatePdfThumb(photo) {
  const lib = await loadPdfRenderer();
  if (!lib) return false;
  let task = null;
  try {
    const url = await invoke('media_url', { photoId: photo.id });
    const resp = await fetch(url);
    if (!resp.ok) throw new Error(`HTTP ${resp.status}`);
    const bytes = new Uint8Array(await resp.arrayBuffer());
    task = lib.getDocument({ data: bytes });
    const doc = await task.promise;
    const page = await doc.getPage(1);
    const unit = page.getViewport({ scale: 1 });
    const viewport = page.getViewport({ scale: PDF_THUMB_LONG_SIDE / Math.max(unit.width, unit.height) });
    const canvas = pageCanvas(viewport);
    await page.render({ canvas, viewport, background: PAPER }).promise;
    const dataUrl = canvas.toDataURL('image/jpeg', PDF_THUMB_QUALITY);
    await invoke('save_rendered_thumb', { photoId: photo.id, dataUrl });
    forgetThumb(photo.sha256);
    return true;
  } catch (e) {
    console.warn('PDF thumbnail failed for', photo.filename, e);
    if (pdfRenderer.error === null) pdfRenderer.error = e;
    appendPdfWarning(' · PDF render failed: ' + errorText(e).slice(0, 90));
    return false;
  } finally {
    // Ends the document and its worker, so parsed pages do not pile up over a long backfill.
    task?.destroy();
  }
}

export async function backfillPdfThumbs() {
  const todo = state.library.photos.filter((p) => isPdfPhoto(p) && !p.thumb_ready);
  if (todo.length === 0) return;
  const lib = await loadPdfRenderer();
  if (!lib) {
    appendPdfWarning(' · PDF previews unavailable (' + errorText(pdfRenderer.error).slice(0, 60) + ')');
    return;
  }
  let next = 0;
  let rendered = 0;
  const worker = async () => {
    while (next < todo.length) {
      const p = todo[next++];
      if (await generatePdfThumb(p)) rendered++;
    }
  };
  await Promise.all(Array.from({ length: PDF_THUMB_WORKERS }, worker));
  if (rendered > 0) await loadPhotosForSelected();
}
