// The top bar: search, filters and sort. The search group of the state is written here only.
import { errorText } from './bridge.js';
import { invokeSearch, loadPhotosForSelected } from './paging.js';
import { $, activeFilterCount, emptyFilters, state, writeStored } from './state.js';

const SEARCH_DELAY_MS = 220;
const search = state.search;

export function updateTopbarSearchUI() {
  const haveSources = state.nav.sources.length > 0;
  for (const id of ['topbar-search', 'topbar-filter', 'topbar-sort']) $(id).hidden = !haveSources;
  const sort = $('photo-sort-select');
  if (sort.value !== search.photoSort) sort.value = search.photoSort;
  $('clear-search-x').hidden = search.query.trim() === '';
  const badge = $('filter-badge');
  const n = activeFilterCount();
  badge.textContent = n > 0 ? String(n) : '';
  badge.hidden = n === 0;
}

// Search -------------------------------------------------------------------------------------------

function scheduleSearch() {
  if (search.timer !== null) clearTimeout(search.timer);
  search.timer = setTimeout(() => {
    search.timer = null;
    loadPhotosForSelected();
  }, SEARCH_DELAY_MS);
}

export function clearSearch() {
  $('search-input').value = '';
  search.query = '';
  search.scope = null;
  updateTopbarSearchUI();
  loadPhotosForSelected();
}

// A new place was chosen in the sidebar: the search and its filters start afresh (no load here).
export function resetSearch() {
  search.scope = null;
  search.query = '';
  search.filters = emptyFilters();
  $('search-input').value = '';
  updateTopbarSearchUI();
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

// Only the answer to the latest request is kept: an earlier one may come later, or be stopped.
let facetsAsked = 0;

export async function loadSearchFacets(q) {
  const asked = ++facetsAsked;
  if (q === null) {
    search.facets = [];
    return;
  }
  try {
    const facets = await invokeSearch('search_facets', { query: q }, () => asked === facetsAsked);
    if (asked === facetsAsked) search.facets = Array.isArray(facets) ? facets : [];
  } catch (e) {
    if (asked !== facetsAsked) return;
    console.warn('search_facets:', errorText(e));
    search.facets = [];
  }
}

export function focusSearch() {
  const i = $('search-input');
  i.focus();
  i.select();
}

export function wireSearch() {
  const input = $('search-input');
  input.addEventListener('input', () => {
    search.query = input.value;
    search.scope = null;
    updateTopbarSearchUI();
    scheduleSearch();
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      clearSearch();
    }
  });
  $('clear-search-x').addEventListener('click', () => {
    clearSearch();
    input.focus();
  });
}

// Filters ------------------------------------------------------------------------------------------

const FILTER_ROWS = [
  { id: 'fp-rating-pills', field: 'minRating', numeric: true },
  { id: 'fp-color-swatches', field: 'colorLabel' },
  { id: 'fp-360-pills', field: 'has360' },
  { id: 'fp-hidden-pills', field: 'hidden' },
];

function markFilterButtons() {
  for (const row of FILTER_ROWS) {
    const current = String(search.filters[row.field]);
    for (const b of $(row.id).querySelectorAll('button[data-value]')) {
      b.classList.toggle('active', b.dataset.value === current);
    }
  }
}

function filterPopoverOpen() { return !$('filter-popover').hidden; }

function closeFilterPopover() {
  $('filter-popover').hidden = true;
  $('filter-toggle').classList.remove('open');
}

export function toggleFilterPopover() {
  if (filterPopoverOpen()) { closeFilterPopover(); return; }
  $('filter-date-from').value = search.filters.dateFrom;
  $('filter-date-to').value = search.filters.dateTo;
  $('filter-file-type').value = search.filters.fileType;
  markFilterButtons();
  $('filter-popover').hidden = false;
  $('filter-toggle').classList.add('open');
}

export function wireFilters() {
  $('filter-toggle').addEventListener('click', (e) => {
    e.stopPropagation();
    toggleFilterPopover();
  });
  for (const row of FILTER_ROWS) {
    $(row.id).addEventListener('click', (e) => {
      const b = e.target.closest('button[data-value]');
      if (!b) return;
      search.filters[row.field] = row.numeric ? Number(b.dataset.value) : b.dataset.value;
      markFilterButtons();
    });
  }
  $('filter-apply').addEventListener('click', () => {
    search.filters.dateFrom = $('filter-date-from').value;
    search.filters.dateTo = $('filter-date-to').value;
    search.filters.fileType = $('filter-file-type').value;
    closeFilterPopover();
    updateTopbarSearchUI();
    loadPhotosForSelected();
  });
  $('filter-clear').addEventListener('click', () => {
    $('filter-date-from').value = '';
    $('filter-date-to').value = '';
    $('filter-file-type').value = '';
    search.filters = emptyFilters();
    markFilterButtons();
    closeFilterPopover();
    updateTopbarSearchUI();
    loadPhotosForSelected();
  });
  // A click anywhere outside the popover and its button closes it without applying.
  document.addEventListener('click', (e) => {
    if (!filterPopoverOpen()) return;
    if ($('filter-popover').contains(e.target) || $('filter-toggle').contains(e.target)) return;
    closeFilterPopover();
  });
}

export function wireSort() {
  const sort = $('photo-sort-select');
  sort.value = search.photoSort;
  sort.addEventListener('change', () => {
    search.photoSort = sort.value;
    writeStored('tv.photoSort', search.photoSort);
    loadPhotosForSelected();
  });
}
