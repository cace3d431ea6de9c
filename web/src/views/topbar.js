// The top bar: the search box, the filter popover and the sort, drawn from the search group of the state.
import { pushLayer } from '../base/dialogs.js';
import { $, activeFilterCount, state } from '../base/state.js';
import { applyFilters, clearFilters, clearSearch, setFilter, setPhotoSort, setQuery } from '../data/search.js';

const search = state.search;

export function updateTopbarSearchUI() {
  const haveSources = state.nav.sources.length > 0;
  for (const id of ['topbar-search', 'topbar-filter', 'topbar-sort']) $(id).hidden = !haveSources;
  const sort = $('photo-sort-select');
  if (sort.value !== search.photoSort) sort.value = search.photoSort;
  const input = $('search-input');
  if (input.value !== search.query) input.value = search.query;
  $('clear-search-x').hidden = search.query.trim() === '';
  const badge = $('filter-badge');
  const n = activeFilterCount();
  badge.textContent = n > 0 ? String(n) : '';
  badge.hidden = n === 0;
}

// Search -------------------------------------------------------------------------------------------

export function focusSearch() {
  const i = $('search-input');
  i.focus();
  i.select();
}

export function wireSearch() {
  const input = $('search-input');
  input.addEventListener('input', () => setQuery(input.value));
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

// The open popover's place in the layer of cards, so Escape closes it (and only it).
let leavePopover = null;

function closeFilterPopover() {
  $('filter-popover').hidden = true;
  $('filter-toggle').classList.remove('open');
  leavePopover?.();
  leavePopover = null;
}

// Marks an empty date field, which the style sheet then leaves blank.
function markEmptyDates() {
  for (const id of ['filter-date-from', 'filter-date-to']) $(id).toggleAttribute('data-empty', $(id).value === '');
}

export function toggleFilterPopover() {
  if (filterPopoverOpen()) { closeFilterPopover(); return; }
  $('filter-date-from').value = search.filters.dateFrom;
  $('filter-date-to').value = search.filters.dateTo;
  markEmptyDates();
  $('filter-file-type').value = search.filters.fileType;
  markFilterButtons();
  $('filter-popover').hidden = false;
  $('filter-toggle').classList.add('open');
  leavePopover = pushLayer($('filter-popover'), { onEscape: closeFilterPopover, trap: false });
}

export function wireFilters() {
  markEmptyDates();
  for (const id of ['filter-date-from', 'filter-date-to']) {
    $(id).addEventListener('input', markEmptyDates);
    $(id).addEventListener('change', markEmptyDates);
  }
  $('filter-toggle').addEventListener('click', (e) => {
    e.stopPropagation();
    toggleFilterPopover();
  });
  for (const row of FILTER_ROWS) {
    $(row.id).addEventListener('click', (e) => {
      const b = e.target.closest('button[data-value]');
      if (!b) return;
      setFilter(row.field, row.numeric ? Number(b.dataset.value) : b.dataset.value);
      markFilterButtons();
    });
  }
  $('filter-apply').addEventListener('click', () => {
    closeFilterPopover();
    applyFilters({
      dateFrom: $('filter-date-from').value,
      dateTo: $('filter-date-to').value,
      fileType: $('filter-file-type').value,
    });
  });
  $('filter-clear').addEventListener('click', () => {
    $('filter-date-from').value = '';
    $('filter-date-to').value = '';
    $('filter-file-type').value = '';
    markEmptyDates();
    closeFilterPopover();
    clearFilters();
    markFilterButtons();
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
  sort.addEventListener('change', () => setPhotoSort(sort.value));
}
