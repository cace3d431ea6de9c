// Sidebar: the navigation marks, sources with their sets and scan strips, collections as drop
// targets, and the resize handle, drawn from the nav group of the state.
import { errorText, invoke } from '../base/bridge.js';
import { askConfirmCode, askDanger, askText } from '../base/dialogs.js';
import { grouped, plural } from '../base/format.js';
import { html, setHtml } from '../base/html.js';
import { icon } from '../base/icons.js';
import { $, els, readStored, state, writeStored } from '../base/state.js';
import {
  PHOTO_DRAG_TYPE, addToCollection, createCollection, deleteCollection, removeSource, renameCollection,
  selectCollection, selectSourceOrSet, setLabel, setSetFilter, setSetsSort, showAllSets, toggleSets,
} from '../data/places.js';
import { cancelScanFor, focusScan } from '../data/scan.js';
import { scanPercent, scanStripHtml, stripLabel } from './scan-panel.js';

const MAX_VISIBLE_SETS = 15;
const SIDEBAR_MIN_W = 180;
const SIDEBAR_MAX_W = 500;

const SET_SORTS = [
  ['count-desc', 'Count (high to low)'],
  ['count-asc', 'Count (low to high)'],
  ['date-desc', 'Date (newest first)'],
  ['date-asc', 'Date (oldest first)'],
  ['name-asc', 'Name (A to Z)'],
  ['name-desc', 'Name (Z to A)'],
];

const nav = state.nav;

function markNav() {
  $('nav-map').classList.toggle('active', nav.viewMode === 'map');
  $('nav-website').classList.toggle('active', nav.viewMode === 'website');
}

// Sets in the chosen order; Array.prototype.sort is stable, so ties keep the fetched order.
export function sortSets(sets, order) {
  const name = (s) => setLabel(s.name).toLowerCase();
  const date = (s) => (s.latest_date === null || s.latest_date === undefined ? null : String(s.latest_date));
  const byDate = (dir) => (a, b) => {
    const da = date(a);
    const db = date(b);
    if (da === null || db === null) return (da === null) - (db === null);
    return da < db ? -dir : da > db ? dir : 0;
  };
  const cmp = {
    'count-asc': (a, b) => a.count - b.count,
    'date-desc': byDate(-1),
    'date-asc': byDate(1),
    'name-asc': (a, b) => name(a).localeCompare(name(b)),
    'name-desc': (a, b) => name(b).localeCompare(name(a)),
  }[order] ?? ((a, b) => b.count - a.count);
  return [...sets].sort(cmp);
}

function setRowsHtml(s) {
  const sets = nav.setsBySource.get(s.id) ?? [];
  if (!nav.expandedSources.has(s.id) || sets.length === 0) return '';
  const filter = (nav.setFilterQuery.get(s.id) ?? '').trim().toLowerCase();
  const kept = sortSets(sets, nav.setsSort).filter((x) => setLabel(x.name).toLowerCase().includes(filter));
  const showAll = nav.showAllSetsFor.has(s.id) || kept.length <= MAX_VISIBLE_SETS;
  const shown = showAll ? kept : kept.slice(0, MAX_VISIBLE_SETS);
  const chosenHere = nav.selectedSourceId === s.id;
  return html`
    <li class="set-tools" data-sort-row="${s.id}"><span>Sort</span>
      <select class="sets-sort">${SET_SORTS.map(([v, label]) =>
        html`<option value="${v}"${v === nav.setsSort ? html` selected` : ''}>${label}</option>`)}</select></li>
    ${showAll ? html`<li class="set-tools"><input class="set-filter" data-source-id-filter="${s.id}" type="text"
        placeholder="Filter ${sets.length} sets…" value="${nav.setFilterQuery.get(s.id) ?? ''}" autocomplete="off"></li>` : ''}
    ${shown.map((x) => {
      const name = x.is_preview && x.name === '(root)' ? '' : String(x.name ?? '');
      const selected = chosenHere && nav.selectedSetName !== null && nav.selectedSetName === name;
      return html`<li class="side-row set-row${selected ? ' selected' : ''}${x.is_preview ? ' preview' : ''}"
          data-set-source="${s.id}" data-set-name="${name}">
        <span class="${x.is_preview ? 'preview-dot' : 'set-dot'}">${x.is_preview ? '' : '•'}</span>
        <span class="row-label">${setLabel(x.name)}</span><span class="row-count">${grouped(x.count)}</span></li>`;
    })}
    ${!showAll ? html`<li class="side-row more-row" data-more="${s.id}">Show ${kept.length - shown.length} more…</li>`
      : sets.length > MAX_VISIBLE_SETS ? html`<li class="side-row more-row" data-fewer="${s.id}">Show fewer</li>` : ''}`;
}

export function renderSources() {
  const focused = document.activeElement?.classList?.contains('set-filter') ? document.activeElement : null;
  const focusSource = focused ? Number(focused.dataset.sourceIdFilter) : null;
  const caret = focused ? focused.selectionStart : null;
  markNav();
  if (nav.sources.length === 0) {
    setHtml(els.sourcesList, html`<li class="muted-row">No sources yet — click <b>+</b> to add one</li>`);
    return;
  }
  setHtml(els.sourcesList, html`${nav.sources.map((s) => {
    const open = nav.expandedSources.has(s.id);
    const scanning = state.scan.running.has(s.id);
    const selected = s.id === nav.selectedSourceId && nav.selectedSetName === null && nav.selectedCollectionId === null;
    return html`<li class="side-row source-row${selected ? ' selected' : ''}${scanning ? ' scanning' : ''}" data-source-id="${s.id}">
        <button class="caret" title="${open ? 'Collapse sets' : 'Expand sets'}">${open ? '▾' : '▸'}</button>
        <div class="source-main">
          <div class="source-line"><span class="row-label">${s.label}</span><span class="row-count">${grouped(s.photo_count ?? 0)}</span></div>
          <div class="source-path" title="${s.root_path}">${s.root_path}</div>
        </div>
        <span class="tag ${s.online_now ? 'online' : 'offline'}">${s.online_now ? 'ON' : 'OFF'}</span>
        <button class="remove-x" title="Remove source">×</button>
      </li>
      ${scanning ? scanStripHtml(s.id) : ''}
      ${setRowsHtml(s)}`;
  })}`);
  wireSourceList();
  if (focusSource !== null) {
    const input = els.sourcesList.querySelector(`.set-filter[data-source-id-filter="${focusSource}"]`);
    if (input) {
      input.focus();
      try { input.setSelectionRange(caret, caret); } catch { /* keeps the default caret */ }
    }
  }
}

function wireSourceList() {
  for (const row of els.sourcesList.querySelectorAll('.source-row')) {
    const id = Number(row.dataset.sourceId);
    row.addEventListener('click', (e) => {
      if (e.target.closest('.caret, .remove-x')) return;
      selectSourceOrSet(id, null);
    });
    row.querySelector('.caret').addEventListener('click', () => toggleSets(id));
    row.querySelector('.remove-x').addEventListener('click', () => removeSourceFlow(id));
  }
  for (const strip of els.sourcesList.querySelectorAll('.scan-strip')) {
    const id = Number(strip.dataset.stripSource);
    strip.addEventListener('click', (e) => {
      if (e.target.closest('.strip-x')) { cancelScanFor(id); return; }
      focusScan(id);
      selectSourceOrSet(id, null);
    });
  }
  for (const row of els.sourcesList.querySelectorAll('.set-row')) {
    row.addEventListener('click', () => selectSourceOrSet(Number(row.dataset.setSource), row.dataset.setName));
  }
  for (const row of els.sourcesList.querySelectorAll('[data-more]')) {
    row.addEventListener('click', () => {
      const id = Number(row.dataset.more);
      showAllSets(id, true);
      requestAnimationFrame(() => els.sourcesList.querySelector(`.set-filter[data-source-id-filter="${id}"]`)?.focus());
    });
  }
  for (const row of els.sourcesList.querySelectorAll('[data-fewer]')) {
    row.addEventListener('click', () => showAllSets(Number(row.dataset.fewer), false));
  }
  for (const sel of els.sourcesList.querySelectorAll('.sets-sort')) {
    sel.addEventListener('click', (e) => e.stopPropagation());
    sel.addEventListener('change', () => setSetsSort(sel.value));
  }
  for (const input of els.sourcesList.querySelectorAll('.set-filter')) {
    input.addEventListener('click', (e) => e.stopPropagation());
    input.addEventListener('input', () => {
      const id = Number(input.dataset.sourceIdFilter);
      setSetFilter(id, input.value);
      const again = els.sourcesList.querySelector(`.set-filter[data-source-id-filter="${id}"]`);
      if (again) {
        again.focus();
        const end = again.value.length;
        again.setSelectionRange(end, end);
      }
    });
  }
}

// Moves the scan strips in place; redraws the sources only when a strip's shape must change.
export function updateScanStrips() {
  for (const id of state.scan.running) {
    const strip = els.sourcesList.querySelector(`.scan-strip[data-strip-source="${id}"]`);
    const p = state.scan.progress.get(id) ?? null;
    const walking = p?.phase === 'walking';
    const stopping = state.scan.cancelling.has(id);
    if (!strip || (strip.dataset.walking === '1') !== walking || stopping !== strip.classList.contains('stopping')) {
      renderSources();
      return;
    }
    if (stopping) continue;
    if (!walking) strip.querySelector('.scan-strip-fill').style.width = scanPercent(p) + '%';
    strip.querySelector('.strip-text').textContent = stripLabel(p);
  }
}

async function removeSourceFlow(id) {
  const s = nav.sources.find((x) => x.id === id);
  let n = 0;
  try {
    n = Number(await invoke('count_photos', {
      sourceId: id, setName: null, query: null, dateFrom: null, dateTo: null, fileType: null,
      collectionId: null, minRating: null, colorLabel: null, has360: null,
    })) || 0;
  } catch (e) {
    console.warn('count_photos:', errorText(e));
  }
  const item = (s?.label || 'this source') + (s?.root_path ? '  ·  ' + s.root_path : '');
  const ok = await askConfirmCode('Remove source from Ardeno?',
    `This removes the source and its ${grouped(n)} photo${plural(n)} of index from the catalogue. The files on disk are NOT touched — but you'll have to re-scan the folder to get them back in Ardeno.`,
    item, `Remove source & ${grouped(n)} entries`);
  if (!ok) return;
  try {
    await removeSource(id);
  } catch (e) {
    alert('Failed to remove: ' + errorText(e));
  }
}

// Collections ---------------------------------------------------------------------------------------

export function renderCollections() {
  if (nav.collections.length === 0) {
    setHtml(els.collectionsList, html`<li class="muted-row">No collections yet — click <b>+</b> to add one</li>`);
    return;
  }
  setHtml(els.collectionsList, html`${nav.collections.map((c) => html`
    <li class="side-row collection-row${c.id === nav.selectedCollectionId ? ' selected' : ''}" data-collection-id="${c.id}"
        title="Drag photos here to add to '${c.name}'">
      ${icon('folder', 'nav-icon')}<span class="row-label">${c.name}</span><span class="row-count">${grouped(c.count)}</span>
      <button class="remove-x" title="Delete collection">×</button>
    </li>`)}`);
  for (const row of els.collectionsList.querySelectorAll('[data-collection-id]')) {
    const c = nav.collections.find((x) => x.id === Number(row.dataset.collectionId));
    row.addEventListener('click', (e) => {
      if (e.target.closest('.remove-x')) return;
      selectCollection(c.id);
    });
    row.addEventListener('dblclick', (e) => {
      if (!e.target.closest('.remove-x')) renameCollectionFlow(c);
    });
    row.querySelector('.remove-x').addEventListener('click', () => deleteCollectionFlow(c));
  }
}

async function renameCollectionFlow(c) {
  const answer = await askText('Rename collection', '', c.name, 'Rename');
  if (answer === null) return;
  const name = answer.trim();
  if (name === '' || name === c.name.trim()) return;
  try {
    await renameCollection(c.id, name);
  } catch (e) {
    alert('Rename failed: ' + errorText(e));
  }
}

async function deleteCollectionFlow(c) {
  const count = c.count === null || c.count === undefined ? 'Its photos' : `${c.count} photo${plural(Number(c.count))}`;
  const yes = await askDanger(`Delete collection "${c.name}"?`,
    `${count} stay safely in their sources — only the collection, its ordering and cover choice are removed. This cannot be undone.`,
    'Delete collection');
  if (!yes) return;
  try {
    await deleteCollection(c.id);
  } catch (e) {
    alert('Delete failed: ' + errorText(e));
  }
}

export async function createCollectionFlow() {
  const name = await askText('New collection', 'Name your collection:', '', 'Create', 'e.g. Weddings 2025');
  if (name === null || name.trim() === '') return;
  try {
    await createCollection(name.trim());
  } catch (e) {
    alert('Create failed: ' + errorText(e));
  }
}

// Listeners sit on the list itself, so they outlive every redraw of its rows.
export function wireCollectionsDragDrop() {
  const list = els.collectionsList;
  const rowOf = (e) => (e.target instanceof Element ? e.target.closest('[data-collection-id]') : null);
  const allow = (e) => {
    const row = rowOf(e);
    if (!row) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    row.classList.add('drop-hover');
  };
  list.addEventListener('dragenter', allow);
  list.addEventListener('dragover', allow);
  list.addEventListener('dragleave', (e) => {
    const row = rowOf(e);
    if (row && !(e.relatedTarget instanceof Node && row.contains(e.relatedTarget))) row.classList.remove('drop-hover');
  });
  list.addEventListener('drop', async (e) => {
    const row = rowOf(e);
    if (!row) return;
    e.preventDefault();
    row.classList.remove('drop-hover');
    const text = e.dataTransfer.getData(PHOTO_DRAG_TYPE) || e.dataTransfer.getData('text/plain');
    if (!text) { console.log('drop: no data'); return; }
    let ids;
    try { ids = JSON.parse(text); } catch { return; }
    if (!Array.isArray(ids) || ids.length === 0) return;
    const collectionId = Number(row.dataset.collectionId);
    try {
      await addToCollection(collectionId, ids);
    } catch (err) {
      alert('Add to collection failed: ' + errorText(err));
      return;
    }
    const fresh = els.collectionsList.querySelector(`[data-collection-id="${collectionId}"]`);
    if (fresh) {
      fresh.classList.add('drop-flash');
      setTimeout(() => fresh.classList.remove('drop-flash'), 500);
    }
  });
}

// Resizing ------------------------------------------------------------------------------------------

export function setupSidebarResize() {
  const root = document.documentElement;
  const stored = Number(readStored('tv.sidebarW', ''));
  if (Number.isInteger(stored) && stored !== 0 && stored >= SIDEBAR_MIN_W && stored <= SIDEBAR_MAX_W) {
    root.style.setProperty('--sidebar-w', stored + 'px');
  }
  const handle = $('sidebar-resize');
  let width = null;
  const onMove = (e) => {
    width = Math.min(SIDEBAR_MAX_W, Math.max(SIDEBAR_MIN_W, e.clientX));
    root.style.setProperty('--sidebar-w', width + 'px');
  };
  const onUp = () => {
    handle.classList.remove('dragging');
    document.body.classList.remove('resizing');
    document.removeEventListener('mousemove', onMove);
    document.removeEventListener('mouseup', onUp);
    const current = width ?? Math.round($('sidebar').getBoundingClientRect().width);
    writeStored('tv.sidebarW', Math.round(current));
  };
  handle.addEventListener('mousedown', (e) => {
    e.preventDefault();
    width = null;
    handle.classList.add('dragging');
    document.body.classList.add('resizing');
    document.addEventListener('mousemove', onMove);
    document.addEventListener('mouseup', onUp);
  });
}
