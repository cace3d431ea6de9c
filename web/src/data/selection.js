// The chosen photos of the grid: clicks, ranges and the menu's choice. The selection group of the
// state is written here only; each change is announced with the ids it touched (null for any).
import { announce } from '../base/changes.js';
import { state } from '../base/state.js';

const selection = state.selection;

// Forgets the selection without announcing it (the caller has the grid drawn again).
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
  announce('selection');
}

// A plain click toggles one photo; a shift-click adds the range from the last plain click.
export function clickPhoto(id, shiftKey) {
  const photos = state.library.photos;
  const anchor = selection.lastClicked;
  const ai = anchor === null ? -1 : photos.findIndex((x) => x.id === anchor);
  const bi = photos.findIndex((x) => x.id === id);
  if (shiftKey && ai >= 0 && bi >= 0) {
    const [from, to] = ai <= bi ? [ai, bi] : [bi, ai];
    for (let i = from; i <= to; i++) selection.ids.add(photos[i].id);
    announce('selection');
  } else {
    if (selection.ids.has(id)) selection.ids.delete(id);
    else selection.ids.add(id);
    selection.lastClicked = id;
    announce('selection', [id]);
  }
}

// A right-click on a photo outside the selection makes it the whole selection.
export function selectForMenu(id) {
  if (selection.ids.has(id)) return;
  selection.ids.clear();
  selection.ids.add(id);
  announce('selection');
}

export function clearSelectionShown() {
  selection.ids.clear();
  announce('selection');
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
