// The photo viewer: one catalogued file at a time over the whole window, stepping through the photos
// the grid has loaded. Stills arrive as data URLs; videos and PDFs stream from the local server by
// URL so large files never pass through the command channel.
import { errorText, invoke } from '../base/bridge.js';
import { mountBackdrop, pushLayer } from '../base/dialogs.js';
import { humanBytes, shortDate, shownSize } from '../base/format.js';
import { html, setHtml } from '../base/html.js';
import { showPdf } from '../base/pdf-view.js';
import { state } from '../base/state.js';
import { cachedThumb, thumbUrl } from '../base/thumbs.js';
import { isPdfPhoto } from '../data/pdf-thumbs.js';

const VIEWER_ZOOM_MAX = 8;
const VIEWER_WHEEL_FACTOR = 1.2;
const VIEWER_DOUBLE_CLICK_ZOOM = 2.5;
const CORRUPT_EXPLANATION = 'This file is corrupt — its content reads as empty (all zeros), usually from an ' +
  'interrupted copy. The name and size survived but the data didn\'t. Check your cards or backups for an intact copy.';
const PANORAMA_SETTINGS = Object.freeze({
  type: 'equirectangular',
  autoLoad: true,
  showControls: true,
  showFullscreenCtrl: true,
  showZoomCtrl: true,
  compass: false,
  hfov: 100,
  minHfov: 30,
  maxHfov: 120,
  backgroundColor: [11 / 255, 18 / 255, 32 / 255],
});
// Originals kept decoded around the one shown, so stepping at a reading pace never waits.
const VIEWER_KEEP_AROUND = 1;

// The one open viewer, or null.
let viewer = null;

function fileExtensionUpper(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  const ext = dot < 0 ? '' : text.slice(dot + 1);
  return ext === '' ? 'VIDEO' : ext.toUpperCase();
}

function viewerDimensions(p, shown = null) {
  return `${shownSize(p, shown)} · ${humanBytes(p.size_bytes)}`;
}

function closeViewer() {
  if (!viewer) return;
  viewer.leave();
  viewer.listeners.abort();
  viewer.backdrop.remove();
  viewer = null;
}

export function openViewer(photo) {
  closeViewer();
  // The grid's own list: photos it appends later join it, but not the filmstrip drawn now.
  const list = state.library.photos;
  let start = list.findIndex((p) => p.id === photo?.id);
  if (start < 0) start = 0;

  const backdrop = mountBackdrop('viewer-backdrop', html`
    <div class="viewer-card" role="dialog" aria-modal="true">
      <div class="viewer-head">
        <span class="viewer-name"></span>
        <span class="viewer-pos"></span>
        <button class="viewer-close" title="Close (Esc)">×</button>
      </div>
      <div class="viewer-stage">
        <button class="viewer-arrow viewer-prev" title="Previous (←)">‹</button>
        <div class="viewer-body"><div class="viewer-loading">Loading…</div></div>
        <button class="viewer-arrow viewer-next" title="Next (→)">›</button>
      </div>
      <div class="viewer-foot"><span class="viewer-dims"></span><span class="viewer-date"></span></div>
      <div class="viewer-strip">${list.map((p, i) => html`
        <div class="viewer-strip-tile" data-index="${i}" title="${p.filename}">${
          p.thumb_ready ? html`<img alt="">` : p.is_video ? html`<span class="strip-play">▶</span>` : html`<span class="strip-na">n/a</span>`
        }</div>`)}</div>
    </div>`);

  const session = {
    backdrop,
    list,
    index: -1,
    // Bumped for every photo shown; a reply carrying an older value is for a photo no longer shown.
    shown: 0,
    card: backdrop.querySelector('.viewer-card'),
    body: backdrop.querySelector('.viewer-body'),
    tiles: [...backdrop.querySelectorAll('.viewer-strip-tile')],
    leave: null,
    listeners: new AbortController(),
    // index -> { promise, value }: originals asked for, `value` set once the reply is decoded.
    stills: new Map(),
  };
  viewer = session;

  fillFilmstrip(session);
  session.tiles.forEach((tile, i) => tile.addEventListener('click', () => showViewerPhoto(session, i)));
  backdrop.querySelector('.viewer-prev').addEventListener('click', () => showViewerPhoto(session, session.index - 1));
  backdrop.querySelector('.viewer-next').addEventListener('click', () => showViewerPhoto(session, session.index + 1));
  backdrop.querySelector('.viewer-close').addEventListener('click', closeViewer);
  backdrop.addEventListener('click', (e) => { if (e.target === backdrop) closeViewer(); });
  const onKey = (e) => {
    const moves = {
      ArrowLeft: () => session.index - 1,
      PageUp: () => session.index - 1,
      ArrowRight: () => session.index + 1,
      PageDown: () => session.index + 1,
      Home: () => 0,
      End: () => session.list.length - 1,
    };
    if (moves[e.key]) {
      e.preventDefault();
      showViewerPhoto(session, moves[e.key]());
    }
  };
  session.leave = pushLayer(session.card, { onEscape: closeViewer, onKey });
  showViewerPhoto(session, start);
}

// Filmstrip images come from the cache as it stood at opening, the rest are all asked for at once.
function fillFilmstrip(session) {
  session.list.forEach((p, i) => {
    const img = session.tiles[i]?.querySelector('img');
    if (!img) return;
    const hit = cachedThumb(p.sha256);
    if (hit) {
      img.src = hit;
      return;
    }
    thumbUrl(p.sha256).then((url) => { img.src = url; }, () => { /* the tile stays empty */ });
  });
}

const isStill = (p) => p && !isPdfPhoto(p) && !p.corrupt && !p.is_video;

// The original of photo i, asked for once and decoded off screen: { url, img } or { error }.
function fetchStill(session, i) {
  let entry = session.stills.get(i);
  if (entry) return entry;
  entry = { value: null, promise: null };
  entry.promise = (async () => {
    let value;
    try {
      const url = await invoke('original_data_url', { photoId: session.list[i].id });
      const img = new Image();
      img.alt = '';
      img.className = 'viewer-image';
      img.draggable = false;
      img.src = url;
      try {
        await img.decode();
        value = { url, img };
        // Marks the filmstrip tile of a photo that can be shown without waiting.
        session.tiles[i]?.setAttribute('data-ready', '');
      } catch {
        value = { url, img: null };
      }
    } catch (e) {
      value = { error: errorText(e) };
    }
    entry.value = value;
    return value;
  })();
  session.stills.set(i, entry);
  return entry;
}

// Asks for the neighbours of photo i and lets go of originals further away.
function prefetchAround(session, i) {
  for (const k of [...session.stills.keys()]) {
    if (Math.abs(k - i) <= VIEWER_KEEP_AROUND) continue;
    session.stills.delete(k);
    session.tiles[k]?.removeAttribute('data-ready');
  }
  for (const k of [i + 1, i - 1]) {
    if (k >= 0 && k < session.list.length && isStill(session.list[k])) fetchStill(session, k);
  }
}

const viewerIsCurrent = (session, ticket) => viewer === session && session.shown === ticket;

function showViewerPhoto(session, i) {
  if (viewer !== session || !Number.isInteger(i) || i < 0 || i >= session.list.length) return;
  const p = session.list[i];
  session.index = i;
  const ticket = ++session.shown;
  session.listeners.abort();
  session.listeners = new AbortController();
  const q = (sel) => session.backdrop.querySelector(sel);
  q('.viewer-name').textContent = p.filename ?? '';
  q('.viewer-pos').textContent = `${i + 1} of ${session.list.length}`;
  q('.viewer-dims').textContent = viewerDimensions(p);
  q('.viewer-date').textContent = shortDate(p.taken_at || p.imported_at);
  session.tiles.forEach((tile, k) => tile.classList.toggle('current', k === i));
  session.tiles[i]?.scrollIntoView({ behavior: 'smooth', block: 'nearest', inline: 'center' });

  if (isPdfPhoto(p)) showViewerPdf(session, ticket, p);
  else if (p.corrupt) showViewerCorrupt(session, p);
  else if (p.is_video) showViewerVideo(session, ticket, p);
  else showViewerStill(session, ticket, p);
}

async function showViewerPdf(session, ticket, p) {
  showLoading(session);
  const { signal } = session.listeners;
  try {
    const url = await invoke('media_url', { photoId: p.id });
    if (!viewerIsCurrent(session, ticket)) return;
    await showPdf(session.body, url, signal);
  } catch (e) {
    if (!viewerIsCurrent(session, ticket) || signal.aborted) return;
    setHtml(session.body, html`<div class="viewer-message"><div class="mono">${p.filename}</div>
      <div>Could not open: ${errorText(e)}</div></div>`);
  }
}

function showViewerCorrupt(session, p) {
  setHtml(session.body, html`<div class="viewer-message viewer-corrupt">
    <div class="viewer-warn-sign">⚠</div>
    <div class="mono">${p.filename}</div>
    <p>${CORRUPT_EXPLANATION}</p>
    <button class="btn viewer-reveal">Show in File Manager</button></div>`);
  session.body.querySelector('.viewer-reveal').addEventListener('click', async () => {
    try {
      await invoke('reveal_original', { photoId: p.id });
    } catch (e) {
      alert('Reveal failed: ' + errorText(e));
    }
  });
}

async function openInSystemPlayer(p) {
  try {
    await invoke('open_original', { photoId: p.id });
  } catch (e) {
    alert('Open failed: ' + errorText(e));
  }
}

async function showViewerVideo(session, ticket, p) {
  showLoading(session);
  const ext = fileExtensionUpper(p.filename);
  let poster = cachedThumb(p.sha256);
  if (!poster && p.thumb_ready) {
    try {
      poster = await thumbUrl(p.sha256);
    } catch {
      poster = null;
    }
    if (!viewerIsCurrent(session, ticket)) return;
  }
  let url = null;
  try {
    url = await invoke('media_url', { photoId: p.id });
  } catch {
    url = null;
  }
  if (!viewerIsCurrent(session, ticket)) return;

  const fallback = () => {
    if (!viewerIsCurrent(session, ticket)) return;
    setHtml(session.body, html`<div class="viewer-message viewer-video-fallback">
      ${poster
        ? html`<div class="viewer-poster"><img alt="" src="${poster}"><span class="viewer-play">▶</span></div>`
        : html`<div class="viewer-video-tile"><span class="viewer-play">▶</span><span class="mono">${ext}</span></div>`}
      <div class="mono">${p.filename}</div>
      <div class="muted">${ext} · ${humanBytes(p.size_bytes)}</div>
      <button class="btn primary viewer-open-player">Open in system player</button>
      <p class="muted">This video's format needs your OS player.</p></div>`);
    session.body.querySelector('.viewer-open-player').addEventListener('click', () => openInSystemPlayer(p));
  };
  if (!url) return fallback();

  setHtml(session.body, html`<div class="viewer-video">
    <video class="viewer-player" controls autoplay src="${url}"${poster ? html` poster="${poster}"` : ''}></video>
    <button class="btn viewer-open-player">Open in system player</button></div>`);
  session.body.querySelector('.viewer-player').addEventListener('error', fallback, { once: true });
  session.body.querySelector('.viewer-open-player').addEventListener('click', () => openInSystemPlayer(p));
}

function showLoading(session) {
  setHtml(session.body, html`<div class="viewer-loading">Loading…</div>`);
}

// The photo's thumbnail, scaled up to the stage, while its original is on its way.
function showStandIn(session, ticket, p) {
  const draw = (url) => setHtml(session.body, html`<div class="viewer-zoom"><img class="viewer-standin" alt="" src="${url}"></div>`);
  const hit = cachedThumb(p.sha256);
  if (hit) { draw(hit); return; }
  showLoading(session);
  if (!p.thumb_ready) return;
  thumbUrl(p.sha256).then((url) => {
    if (viewerIsCurrent(session, ticket) && session.body.querySelector('.viewer-loading')) draw(url);
  }, () => { /* the loading line stays */ });
}

async function showViewerStill(session, ticket, p) {
  const i = session.index;
  // A failed request is asked again when its photo is shown again.
  if (session.stills.get(i)?.value?.error !== undefined) session.stills.delete(i);
  const entry = fetchStill(session, i);
  if (!entry.value) showStandIn(session, ticket, p);
  const got = await entry.promise;
  if (!viewerIsCurrent(session, ticket)) return;
  if (got.error !== undefined) {
    setHtml(session.body, html`<div class="viewer-error">Failed to load: ${got.error}</div>`);
    return;
  }
  prefetchAround(session, i);
  if (p.is_360 && typeof window.pannellum?.viewer === 'function') {
    setHtml(session.body, html`<div class="viewer-panorama"></div>`);
    try {
      window.pannellum.viewer(session.body.querySelector('.viewer-panorama'), { ...PANORAMA_SETTINGS, panorama: got.url });
      return;
    } catch (e) {
      console.warn('panorama viewer failed, showing flat:', errorText(e));
    }
  }
  if (!got.img) {
    setHtml(session.body, html`<div class="viewer-error">Image failed to load.</div>`);
    return;
  }
  setHtml(session.body, html`<div class="viewer-zoom"></div>`);
  const port = session.body.querySelector('.viewer-zoom');
  port.appendChild(got.img);
  session.backdrop.querySelector('.viewer-dims').textContent = viewerDimensions(p, got.img);
  wireZoom(port, got.img, session.listeners.signal);
}

// Wheel zoom toward the pointer, double-click zoom and reset, and drag panning while zoomed.
function wireZoom(port, img, signal) {
  const z = { s: 1, tx: 0, ty: 0, panning: null };
  const draw = () => {
    if (z.s === 1) { z.tx = 0; z.ty = 0; }
    img.style.transition = z.panning ? 'none' : 'transform 80ms ease-out';
    img.style.transform = `translate(${z.tx}px, ${z.ty}px) scale(${z.s})`;
    port.classList.toggle('zoomed', z.s > 1);
    port.classList.toggle('panning', z.panning !== null);
  };
  // Keeps the point under the pointer where it is while the scale changes.
  const zoomTo = (next, clientX, clientY) => {
    const r = port.getBoundingClientRect();
    const ox = clientX - (r.left + r.width / 2);
    const oy = clientY - (r.top + r.height / 2);
    const ratio = next / z.s;
    z.tx = ox - (ox - z.tx) * ratio;
    z.ty = oy - (oy - z.ty) * ratio;
    z.s = next;
    draw();
  };
  port.addEventListener('wheel', (e) => {
    e.preventDefault();
    const factor = e.deltaY < 0 ? VIEWER_WHEEL_FACTOR : 1 / VIEWER_WHEEL_FACTOR;
    const next = Math.min(VIEWER_ZOOM_MAX, Math.max(1, z.s * factor));
    if (next !== z.s) zoomTo(next, e.clientX, e.clientY);
  }, { passive: false });
  port.addEventListener('dblclick', (e) => {
    e.preventDefault();
    if (z.s === 1) {
      zoomTo(VIEWER_DOUBLE_CLICK_ZOOM, e.clientX, e.clientY);
    } else {
      z.s = 1;
      draw();
    }
  });
  port.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || z.s <= 1) return;
    e.preventDefault();
    z.panning = { x: e.clientX, y: e.clientY, tx: z.tx, ty: z.ty };
    draw();
  });
  const onMove = (e) => {
    if (!z.panning) return;
    const r = port.getBoundingClientRect();
    const limX = (r.width * (z.s - 1)) / 2;
    const limY = (r.height * (z.s - 1)) / 2;
    z.tx = Math.min(limX, Math.max(-limX, z.panning.tx + e.clientX - z.panning.x));
    z.ty = Math.min(limY, Math.max(-limY, z.panning.ty + e.clientY - z.panning.y));
    draw();
  };
  const onUp = () => {
    if (!z.panning) return;
    z.panning = null;
    draw();
  };
  // Window-wide, so a drag that leaves the image keeps panning; they end with the photo shown.
  window.addEventListener('mousemove', onMove, { signal });
  window.addEventListener('mouseup', onUp, { signal });
  draw();
}
