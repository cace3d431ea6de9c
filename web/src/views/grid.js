// The library grid: the content's cases, the toolbar, tiles with lazy thumbnails, the matched-sets
// menu and the tile-size slider.
import { errorText } from '../base/bridge.js';
import { grouped, plural, shortDate } from '../base/format.js';
import { gridToolbarMessages } from '../base/grid-notes.js';
import { html, setHtml } from '../base/html.js';
import { icon } from '../base/icons.js';
import { closeContextMenu, menuItems, menuOpenFor, placeMenu } from '../base/menu.js';
import { $, els, readStored, state, writeStored } from '../base/state.js';
import { cachedThumb, thumbUrl } from '../base/thumbs.js';
import { photoById, setupInfiniteScroll, stopInfiniteScroll } from '../data/paging.js';
import { backfillPdfThumbs, isPdfPhoto } from '../data/pdf-thumbs.js';
import { PHOTO_DRAG_TYPE, setLabel } from '../data/places.js';
import { addSourceFlow, runScan } from '../data/scan.js';
import { clearSearch, narrowSearch } from '../data/search.js';
import { clickPhoto, dragIds, selectForMenu } from '../data/selection.js';
import { openInfoPanel } from './info-panel.js';
import { openContextMenu, removeFromCollectionAsked } from './photo-menu.js';
import { renderScanPanel } from './scan-panel.js';
import { openViewer } from './viewer.js';

const FACETS_SHOWN = 40;

// Content -------------------------------------------------------------------------------------------

function emptyState(iconName, title, text, button) {
  return html`<div class="empty-state">
    ${icon(iconName, 'empty-icon')}
    <h2>${title}</h2>${text ? html`<p>${text}</p>` : ''}${button ?? ''}</div>`;
}

function scopeTitle(q) {
  const scope = state.search.scope;
  if (scope) {
    const s = state.nav.sources.find((x) => x.id === scope.sourceId);
    const where = (s ? s.label : 'source') + (scope.setName !== null && scope.setName !== undefined ? ' / ' + setLabel(scope.setName) : '');
    return `"${q}" in ${where}`;
  }
  return `Search results for "${q}"`;
}

function noMatches(extra) {
  return emptyState('search', `No matches for "${state.search.query}"`, extra ?? '',
    html`<button class="btn" id="clear-search-btn">Clear search</button>`);
}

export function renderLibrary() {
  const q = state.search.query.trim();
  const n = state.library.count;
  const photosText = `${grouped(n)} photo${plural(n)}`;
  const source = state.nav.sources.find((s) => s.id === state.nav.selectedSourceId) ?? null;
  const collection = state.nav.collections.find((c) => c.id === state.nav.selectedCollectionId) ?? null;
  stopInfiniteScroll();
  if (state.nav.sources.length === 0) {
    els.title.textContent = 'Library';
    els.counts.textContent = '0 photos';
    setHtml(els.content, emptyState('folder', 'No sources yet',
      html`Add a folder to start cataloguing photos.<br/>Any drive works — local, NAS, USB, external SSD.`,
      html`<button class="btn primary" id="add-source-btn-2">Add a source folder</button>`));
    $('add-source-btn-2').addEventListener('click', () => addSourceFlow());
    return;
  }
  if (collection) {
    els.title.textContent = `Collection · ${collection.name}`;
    els.counts.textContent = photosText;
    if (state.library.photos.length === 0) {
      setHtml(els.content, emptyState('stack', `Collection "${collection.name}" is empty`,
        'Pick a source, select photos, and drag them here — or right-click and choose "Add to collection".'));
      return;
    }
    drawGrid('collection', html`<span><b>${grouped(n)}</b> photo${plural(n)} in collection</span>`);
    return;
  }
  if (!source && q === '') {
    els.title.textContent = 'Library';
    els.counts.textContent = `${state.nav.sources.length} source${plural(state.nav.sources.length)}`;
    setHtml(els.content, emptyState('folderCircle', 'Pick a source',
      html`Select one of your source folders in the sidebar to view its photos,<br/>or type in the search box to search across everything.`));
    return;
  }
  const narrowed = !!state.search.scope;
  if (!source) {
    els.title.textContent = scopeTitle(q);
    els.counts.textContent = photosText + (narrowed ? '' : ' across all sources');
    if (state.library.photos.length === 0) { showNoMatches(); return; }
    drawGrid('search', html`<span><b>${grouped(n)}</b> match${n === 1 ? '' : 'es'} across all sources</span>`);
    return;
  }
  els.title.textContent = narrowed || q !== '' ? scopeTitle(q) : source.label;
  setHtml(els.counts, html`${photosText}${q !== '' && !narrowed ? ' across all sources' : ''}${!source.online_now && q === ''
    ? html`<span class="bad"> · source offline</span>` : ''}`);
  if (state.scan.active === source.id && state.scan.running.has(source.id)) {
    renderScanPanel(source);
    return;
  }
  if (state.library.photos.length === 0) {
    if (q !== '') {
      showNoMatches(html`Try a different search term, or clear it to see everything in <b>${source.label}</b>.`);
    } else if (source.online_now) {
      setHtml(els.content, emptyState('picture', 'Nothing scanned yet',
        html`Source path: <code>${source.root_path}</code><br/>Click <b>Scan now</b> to walk the folder and catalogue images.`,
        html`<button class="btn primary" id="scan-now-btn">Scan now</button>`));
      $('scan-now-btn').addEventListener('click', () => runScan(source.id));
    } else {
      setHtml(els.content, emptyState('plug', 'Source is offline',
        html`Source path: <code>${source.root_path}</code><br/>Reconnect the drive / NAS to bring this source back online.`));
    }
    return;
  }
  drawGrid('source', html`<span><b>${grouped(n)}</b> photo${plural(n)}</span>${q !== '' ? html` <span class="tag">across all sources</span>` : ''}`,
    source);
}

function showNoMatches(extra) {
  setHtml(els.content, noMatches(extra));
  $('clear-search-btn').addEventListener('click', () => clearSearch());
}

function selectedCountHtml() {
  const m = state.selection.ids.size;
  return m > 0 ? html`<span class="sel-count"> · <b>${grouped(m)}</b> selected</span>` : '';
}

function drawGrid(kind, countHtml, source = null) {
  const left = html`<div class="toolbar-left">${countHtml}${selectedCountHtml()}${kind !== 'collection' ? renderFacetsButton() : ''}</div>`;
  let right = '';
  if (kind === 'collection') {
    right = html`<div class="toolbar-right">${thumbSliderHtml()}<button class="btn" id="remove-from-coll-btn"${state.selection.ids.size === 0 ? html` hidden` : ''}>Remove from collection</button></div>`;
  } else if (kind === 'source') {
    right = html`<div class="toolbar-right">${thumbSliderHtml()}<button class="btn" id="rescan-btn">↻ Rescan</button></div>`;
  }
  setHtml(els.content, html`<div class="toolbar" data-kind="${kind}">${left}${right}</div>
    <div class="grid">${state.library.photos.map(tileHtml)}</div>`);
  wireThumbSlider();
  wireFacetsMenu();
  $('remove-from-coll-btn')?.addEventListener('click', () => removeFromCollectionAsked());
  if (source) $('rescan-btn')?.addEventListener('click', () => runScan(source.id));
  wireTileClicks(els.content.querySelectorAll('.tile'));
  lazyLoadThumbs();
  setupInfiniteScroll();
  if (kind === 'source') backfillPdfThumbs();
}

// Selection -----------------------------------------------------------------------------------------

// Marks the chosen tiles: only those of `ids` when given, else every tile on screen.
export function showSelection(ids = null) {
  const chosen = state.selection.ids;
  if (Array.isArray(ids)) {
    for (const id of ids) els.content.querySelector(`.tile[data-id="${Number(id)}"]`)?.classList.toggle('selected', chosen.has(id));
  } else {
    for (const tile of els.content.querySelectorAll('.tile[data-id]')) {
      tile.classList.toggle('selected', chosen.has(Number(tile.dataset.id)));
    }
  }
  updateSelectionCounter();
}

function updateSelectionCounter() {
  const bar = gridToolbarMessages();
  if (!bar) return;
  const m = state.selection.ids.size;
  let item = bar.querySelector('.sel-count');
  if (m === 0) item?.remove();
  else {
    if (!item) {
      item = document.createElement('span');
      item.className = 'sel-count';
      const facets = bar.querySelector('.facets-wrap');
      if (facets) facets.before(item);
      else (bar.querySelector(':scope > .tag') ?? bar.firstElementChild).after(item);
    }
    setHtml(item, html` · <b>${grouped(m)}</b> selected`);
  }
  const btn = $('remove-from-coll-btn');
  if (btn) btn.hidden = m === 0;
}

// Tiles ---------------------------------------------------------------------------------------------

const LABEL_COLOURS = ['red', 'yellow', 'green', 'blue', 'purple'];

export function labelColour(label) {
  const text = String(label ?? '').toLowerCase();
  return LABEL_COLOURS.find((c) => text.includes(c)) ?? null;
}

function fileExt(name) {
  const i = String(name ?? '').lastIndexOf('.');
  return i >= 0 ? String(name).slice(i + 1).toUpperCase() : '';
}


function tileHtml(p) {
  const colour = labelColour(p.color_label);
  const rating = Math.min(5, Math.max(0, Number(p.rating) || 0));
  const marks = [
    state.selection.ids.has(p.id) ? ' selected' : '',
    colour ? ` coloured label-${colour}` : '',
    p.hidden ? ' hidden-photo' : '',
    p.corrupt ? ' corrupt' : '',
  ].join('');
  let picture;
  if (p.thumb_ready) {
    picture = html`<img class="thumb-img" data-sha="${p.sha256}" alt="">${p.is_video ? html`<span class="play-badge">▶</span>` : ''}`;
  } else if (p.is_video) {
    picture = html`<div class="kind-tile">${icon('video', 'kind-icon')}<span>${fileExt(p.filename)}</span></div>`;
  } else if (isPdfPhoto(p)) {
    picture = html`<div class="kind-tile">${icon('pdf', 'kind-icon')}<span>PDF</span></div>`;
  } else {
    picture = html`<div class="kind-tile no-thumb">no thumb</div>`;
  }
  return html`<div class="tile${marks}" data-id="${p.id}" data-sha="${p.sha256}" draggable="true">
    <span class="tile-tick">✓</span>
    <div class="thumb">
      ${picture}
      ${colour ? html`<span class="label-flag" style="border-top-color: var(--label-${colour})" title="${p.color_label}"></span>` : ''}
      ${p.hidden ? html`<span class="hidden-badge" title="Hidden">⊘</span>` : ''}
      ${p.corrupt ? html`<span class="badge-corrupt" title="File is corrupt — content reads as all zeros">⚠</span>` : ''}
      ${p.is_360 ? html`<span class="pill-360" title="360° panorama — click View to open interactive viewer">360°</span>` : ''}
      <button class="tile-btn tb-rotl" data-act="rotl" title="Rotate left">⟲</button>
      <button class="tile-btn tb-rotr" data-act="rotr" title="Rotate right">⟳</button>
      <button class="tile-btn tb-info" data-act="info" title="Info / IPTC editor">i</button>
      <button class="tile-btn tb-view" data-act="view" title="View large">⤢</button>
    </div>
    ${colour ? html`<div class="label-band" style="background: var(--label-${colour})"></div>` : ''}
    ${rating > 0 ? html`<div class="stars">${[1, 2, 3, 4, 5].map((i) => html`<span class="star${i <= rating ? ' on' : ''}">★</span>`)}</div>` : ''}
    <div class="meta"><span class="fname" title="${p.filename}">${p.filename}</span><span class="date">${shortDate(p.taken_at ?? p.imported_at)}</span></div>
  </div>`;
}

// Further photos of the view came in: their tiles join the grid on screen.
export function appendTiles(photos) {
  const g = els.content.querySelector('.grid');
  if (!g || photos.length === 0) return;
  const holder = document.createElement('div');
  setHtml(holder, html`${photos.map(tileHtml)}`);
  const fresh = [...holder.children];
  g.append(...fresh);
  wireTileClicks(fresh);
  lazyLoadThumbs();
}

function lazyLoadThumbs() {
  for (const img of document.querySelectorAll('img.thumb-img[data-sha]')) {
    const sha = img.dataset.sha;
    img.removeAttribute('data-sha');
    const hit = cachedThumb(sha);
    if (hit) { img.src = hit; continue; }
    thumbUrl(sha).then((url) => { img.src = url; }, (e) => console.warn('thumb_data_url:', errorText(e)));
  }
}

// Tile actions --------------------------------------------------------------------------------------

function wireTileClicks(tiles) {
  for (const tile of tiles) {
    const id = Number(tile.dataset.id);
    tile.addEventListener('click', (e) => {
      const btn = e.target.closest('.tile-btn');
      if (btn) {
        const p = photoById(id);
        const act = btn.dataset.act;
        if (act === 'view' && p) openViewer(p);
        else if (act === 'info' && p) openInfoPanel([p.id]);
        else if (act === 'rotl' || act === 'rotr') alert('Rotate — coming soon.');
        return;
      }
      clickPhoto(id, e.shiftKey);
    });
    tile.addEventListener('dragstart', (e) => {
      const text = JSON.stringify(dragIds(id));
      e.dataTransfer.setData(PHOTO_DRAG_TYPE, text);
      e.dataTransfer.setData('text/plain', text);
      e.dataTransfer.effectAllowed = 'copy';
      tile.classList.add('dragging');
    });
    tile.addEventListener('dragend', () => tile.classList.remove('dragging'));
    tile.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      selectForMenu(id);
      openContextMenu(e.clientX, e.clientY);
    });
  }
}

// Matched sets ----------------------------------------------------------------------------------------

function renderFacetsButton() {
  const q = state.search.query.trim();
  if (q === '' || state.search.facets.length === 0) return '';
  return html`<span class="facets-wrap"><button class="btn facets-btn" id="facets-btn">Matched sets (${state.search.facets.length}) ▾</button></span>`;
}

function wireFacetsMenu() {
  const btn = $('facets-btn');
  if (!btn) return;
  btn.addEventListener('click', () => {
    if (menuOpenFor(btn)) { closeContextMenu(); return; }
    const facets = state.search.facets;
    const shown = facets.slice(0, FACETS_SHOWN);
    const r = btn.getBoundingClientRect();
    const menu = placeMenu(html`<div class="ctx-head">Jump to a set where "${state.search.query.trim()}" appears</div>
      ${shown.map((f, i) => html`<div class="ctx-item facet-row" data-item="${i}">${f.source_label} › ${setLabel(f.set_name)} <span class="row-count">${grouped(f.count)}</span></div>`)}
      ${facets.length > FACETS_SHOWN ? html`<div class="ctx-item disabled">${facets.length - FACETS_SHOWN} more sets...</div>` : ''}`,
    r.left, r.bottom + 4, { className: 'facets-menu', owner: btn });
    menuItems(menu, Object.fromEntries(shown.map((f, i) => [i, () => narrowSearch(f.source_id, f.set_name ?? '')])));
  });
}

// Tile size -------------------------------------------------------------------------------------------

function thumbSliderHtml() {
  const v = Number.parseInt(readStored('tvx-tile-size', '200'), 10);
  return html`<label class="thumb-slider" title="Thumbnail size">Thumbs
    <input id="thumb-size" type="range" min="120" max="420" step="20" value="${Number.isFinite(v) ? v : 200}"></label>`;
}

function wireThumbSlider() {
  const input = $('thumb-size');
  if (!input) return;
  input.addEventListener('input', () => {
    document.documentElement.style.setProperty('--tile-size', input.value + 'px');
    writeStored('tvx-tile-size', input.value);
  });
}
