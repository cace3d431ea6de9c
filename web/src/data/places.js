// The places the library can show: sources with their sets, collections, and which of them is
// chosen, and the view mode. The nav group of the state is written here only.
import { errorText, invoke } from '../base/bridge.js';
import { announce } from '../base/changes.js';
import { state, writeStored } from '../base/state.js';
import { loadPhotosForSelected } from './paging.js';
import { resetSearch } from './search.js';
import { clearSelection } from './selection.js';

export const PHOTO_DRAG_TYPE = 'application/x-tvv-photos';

const nav = state.nav;
export const setLabel = (name) => (name === '' ? '(root)' : String(name ?? ''));

// Leaves the library for another view ('map' or 'website'; the caller has it drawn): no source, set
// or collection stays chosen.
export function leaveLibraryFor(mode) {
  nav.selectedSourceId = null;
  nav.selectedSetName = null;
  nav.selectedCollectionId = null;
  nav.viewMode = mode;
  announce('sources');
  announce('collections');
}

// The collection record the page keeps is what the theme designer reads its header and crop from,
// so every change of a cover goes through here, whichever view made it.
function noteCollectionCover(id, fields) {
  const c = nav.collections.find((x) => x.id === id);
  if (c) Object.assign(c, fields);
}

// Throws the core's refusal; the page's record changes only once the core has stored the cover.
export async function setCollectionCover(collectionId, photoId) {
  await invoke('set_collection_cover', { collectionId, photoId });
  noteCollectionCover(collectionId, { cover_photo_id: photoId });
}

// The crop follows the pointer at once; the core's refusal is only logged, as the drag has ended.
export function setCollectionCoverFocus(collectionId, focus) {
  noteCollectionCover(collectionId, { cover_focus: focus });
  invoke('set_collection_cover_focus', { collectionId, focus })
    .catch((e) => console.warn('set_collection_cover_focus:', errorText(e)));
}

// A scan's sets (its preview while it runs, the listing once it ends) under its expanded source.
export function showScanSets(sourceId, sets) {
  nav.expandedSources.add(sourceId);
  nav.setsBySource.set(sourceId, sets);
  announce('sources');
}

// A scan that started while the list was on its way owns the list: its preview and final listing win.
async function fetchSets(sourceId) {
  let sets = [];
  try {
    const reply = await invoke('list_sets', { sourceId });
    if (Array.isArray(reply)) sets = reply;
  } catch (e) {
    console.warn('list_sets:', errorText(e));
  }
  if (!state.scan.running.has(sourceId)) nav.setsBySource.set(sourceId, sets);
}

export async function toggleSets(sourceId) {
  if (nav.expandedSources.has(sourceId)) nav.expandedSources.delete(sourceId);
  else {
    nav.expandedSources.add(sourceId);
    if (!nav.setsBySource.has(sourceId)) await fetchSets(sourceId);
  }
  announce('sources');
}

// Every set of a source listed (with its filter box), or only the first ones again.
export function showAllSets(sourceId, all) {
  if (all) nav.showAllSetsFor.add(sourceId);
  else {
    nav.showAllSetsFor.delete(sourceId);
    nav.setFilterQuery.delete(sourceId);
  }
  announce('sources');
}

export function setSetsSort(order) {
  nav.setsSort = order;
  writeStored('tv.setsSort', order);
  announce('sources');
}

export function setSetFilter(sourceId, text) {
  nav.setFilterQuery.set(sourceId, text);
  announce('sources');
}

// Lists the sources again, for their photo counts and online marks, without reloading the photos.
export async function loadSourceList() {
  try {
    const list = await invoke('list_sources', {});
    nav.sources = Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('list_sources:', errorText(e));
    nav.sources = [];
  }
  announce('sources');
}

export async function refreshSources() {
  await loadSourceList();
  await loadPhotosForSelected();
}

export async function selectSourceOrSet(sourceId, setName) {
  nav.viewMode = 'library';
  nav.selectedSourceId = sourceId;
  nav.selectedSetName = setName;
  nav.selectedCollectionId = null;
  clearSelection();
  resetSearch();
  if (setName !== null) nav.expandedSources.add(sourceId);
  if (!nav.setsBySource.has(sourceId)) await fetchSets(sourceId);
  announce('sources');
  announce('collections');
  await loadPhotosForSelected();
}

// Throws the core's refusal; the source's photos leave the catalogue with it.
export async function removeSource(id) {
  await invoke('remove_source', { id });
  if (nav.selectedSourceId === id) {
    nav.selectedSourceId = null;
    nav.selectedSetName = null;
  }
  nav.setsBySource.delete(id);
  nav.expandedSources.delete(id);
  await refreshSources();
  announce('catalogue');
}

// Collections ---------------------------------------------------------------------------------------

export async function refreshCollections() {
  try {
    const list = await invoke('list_collections', {});
    nav.collections = Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('list_collections:', errorText(e));
    nav.collections = [];
  }
  announce('collections');
}

export async function selectCollection(id) {
  nav.viewMode = 'library';
  nav.selectedCollectionId = id;
  nav.selectedSourceId = null;
  nav.selectedSetName = null;
  clearSelection();
  resetSearch();
  announce('sources');
  announce('collections');
  await loadPhotosForSelected();
}

// These throw the core's refusal for the caller to show.
export async function createCollection(name) {
  const c = await invoke('create_collection', { name });
  await refreshCollections();
  return c;
}

export async function renameCollection(id, name) {
  await invoke('rename_collection', { id, name });
  await refreshCollections();
}

export async function deleteCollection(id) {
  await invoke('delete_collection', { id });
  if (nav.selectedCollectionId === id) nav.selectedCollectionId = null;
  await refreshCollections();
  await loadPhotosForSelected();
}

export async function addToCollection(collectionId, photoIds) {
  await invoke('add_photos_to_collection', { collectionId, photoIds });
  await refreshCollections();
}
