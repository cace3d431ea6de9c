// The chosen photos of the grid: marks on the tiles, the toolbar's counter, clicks and ranges.
// The selection group of the state is written here only.
import { grouped, html, setHtml } from './html.js';
import { gridToolbarMessages } from './pdf-thumbs.js';
import { $, els, state } from './state.js';

const selection = state.selection;

export function refreshSelectionMarks() {
  for (const tile of els.content.querySelectorAll('.tile[data-id]')) {
    tile.classList.toggle('selected', selection.ids.has(Number(tile.dataset.id)));
  }
}

export function updateSelectionCounter() {
  const bar = gridToolbarMessages();
  if (!bar) return;
  const m = selection.ids.size;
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

function redrawSelection() {
  refreshSelectionMarks();
  updateSelectionCounter();
}

// Forgets the selection without drawing (the caller redraws the grid).
export function clearSelection() {
  selection.ids.clear();
}

export function selectAllLoaded(mode) {
  const photos = state.library.photos;
  if (mode === 'all') for (const p of photos) selection.ids.add(p.id);
  else if (mode === 'none') selection.ids.clear();
  else {
    for (const p of photos) {
      if (selection.ids.has(p.id)) selection.ids.delete(p.id);
      else selection.ids.add(p.id);
    }
  }
  redrawSelection();
}

// A plain click toggles one photo; a shift-click adds the range from the last plain click.
export function clickPhoto(tile, id, shiftKey) {
  const photos = state.library.photos;
  const anchor = selection.lastClicked;
  const ai = anchor === null ? -1 : photos.findIndex((x) => x.id === anchor);
  const bi = photos.findIndex((x) => x.id === id);
  if (shiftKey && ai >= 0 && bi >= 0) {
    const [from, to] = ai <= bi ? [ai, bi] : [bi, ai];
    for (let i = from; i <= to; i++) selection.ids.add(photos[i].id);
    refreshSelectionMarks();
  } else {
    if (selection.ids.has(id)) selection.ids.delete(id);
    else selection.ids.add(id);
    selection.lastClicked = id;
    tile.classList.toggle('selected', selection.ids.has(id));
  }
  updateSelectionCounter();
}

// A right-click on a photo outside the selection makes it the whole selection.
export function selectForMenu(id) {
  if (selection.ids.has(id)) return;
  selection.ids.clear();
  selection.ids.add(id);
  redrawSelection();
}

export function clearSelectionShown() {
  selection.ids.clear();
  redrawSelection();
}

// The photos a drag starting on `id` carries.
export const dragIds = (id) => (selection.ids.has(id) ? [...selection.ids] : [id]);

export const selectedIds = () => [...selection.ids];

export function firstSelectedPhoto() {
  for (const id of selection.ids) {
    const photo = state.library.photos.find((p) => p.id === id);
    if (photo) return photo;
  }
  return null;
}
