// The text search, its filters, its sort and the set it is narrowed to. The search group of the state
// is written here only (the facets excepted, which come with each load of the photos).
import { announce } from '../base/changes.js';
import { emptyFilters, state, writeStored } from '../base/state.js';
import { loadPhotosForSelected } from './paging.js';

const SEARCH_DELAY_MS = 220;
const search = state.search;

// Typing: the load waits for a pause, so every key does not cost a query.
export function setQuery(text) {
  search.query = String(text ?? '');
  search.scope = null;
  announce('search');
  if (search.timer !== null) clearTimeout(search.timer);
  search.timer = setTimeout(() => {
    search.timer = null;
    loadPhotosForSelected();
  }, SEARCH_DELAY_MS);
}

export function clearSearch() {
  search.query = '';
  search.scope = null;
  announce('search');
  loadPhotosForSelected();
}

// A new place was chosen in the sidebar: the search and its filters start afresh (no load here).
export function resetSearch() {
  search.scope = null;
  search.query = '';
  search.filters = emptyFilters();
  announce('search');
}

// The website view searches nothing: a narrowing to a matched set ends, the typed query stays.
export function dropSearchScope() {
  search.scope = null;
}

// Narrows the current search to one source and set.
export function narrowSearch(sourceId, setName) {
  search.scope = { sourceId, setName };
  loadPhotosForSelected();
}

// One filter chosen in the open popover; it takes effect with the next load.
export function setFilter(field, value) {
  search.filters[field] = value;
}

export function applyFilters(fields) {
  Object.assign(search.filters, fields);
  announce('search');
  loadPhotosForSelected();
}

export function clearFilters() {
  search.filters = emptyFilters();
  announce('search');
  loadPhotosForSelected();
}

export function setPhotoSort(order) {
  search.photoSort = order;
  writeStored('tv.photoSort', order);
  loadPhotosForSelected();
}
