// The page's state, grouped by area. Each group is written only by the module named beside it;
// every other module reads it, and asks that module for changes, which it announces (changes.js).

export function readStored(key, fallback) {
  try {
    const v = localStorage.getItem(key);
    return v === null ? fallback : v;
  } catch {
    return fallback;
  }
}

export function writeStored(key, value) {
  try { localStorage.setItem(key, String(value)); } catch { /* storage full or off: the setting is not kept */ }
}

export function emptyFilters() {
  return { dateFrom: '', dateTo: '', fileType: '', minRating: 0, colorLabel: '', has360: '', hidden: '' };
}

export const state = {
  // shell.js
  app: { version: '?' },
  // places.js: what the sidebar lists and which of it is chosen.
  nav: {
    viewMode: 'library',
    sources: [],
    setsBySource: new Map(),
    expandedSources: new Set(),
    selectedSourceId: null,
    selectedSetName: null,
    collections: [],
    selectedCollectionId: null,
    showAllSetsFor: new Set(),
    setFilterQuery: new Map(),
    setsSort: readStored('tv.setsSort', 'count-desc'),
  },
  // search.js: the text search, its filters and the set it is narrowed to (paging.js writes the facets).
  search: {
    query: '',
    timer: null,
    filters: emptyFilters(),
    facets: [],
    scope: null,
    photoSort: readStored('tv.photoSort', 'date-desc'),
  },
  // paging.js: the photos loaded for the current view.
  library: { photos: [], count: 0, loadArgs: null },
  // selection.js
  selection: { ids: new Set(), lastClicked: null },
  // scan.js: running scans and the one the scan panel follows.
  scan: {
    running: new Set(),
    cancelling: new Set(),
    progress: new Map(),
    active: null,
    report: null,
    phase: 'walking',
    log: [],
    startMs: null,
  },
  // info-panel.js: the IPTC field map last copied in the info panel; it outlives the panel.
  iptc: { clipboard: null },
  // map.js: the map and its cluster layer (made on first use), the pin filter and the counts line.
  map: { instance: null, clusters: null, filter: { sourceId: null, collectionId: null }, countsText: '' },
  // thumbs.js: sha256 -> data URL.
  thumbs: new Map(),
  // website.js: the site configuration last read or saved (null when the read failed) and the
  // library thumbnails of the theme cards, fetched once.
  site: { config: null, previewThumbs: null },
  // theme-designer.js: the web-font families whose style sheets the page has added.
  designer: { fonts: new Set() },
};

export const $ = (id) => document.getElementById(id);

export const els = {
  sourcesList: $('sources-list'),
  collectionsList: $('collections-list'),
  title: $('title'),
  counts: $('counts'),
  content: $('content'),
  appDataDir: $('app-data-dir'),
};

{
  const tile = Number.parseInt(readStored('tvx-tile-size', '200'), 10);
  document.documentElement.style.setProperty('--tile-size', (Number.isFinite(tile) ? tile : 200) + 'px');
}

export function activeFilterCount(f = state.search.filters) {
  let n = 0;
  if (f.dateFrom) n++;
  if (f.dateTo) n++;
  if (f.fileType) n++;
  if (Number(f.minRating) > 0) n++;
  if (f.colorLabel) n++;
  if (f.has360) n++;
  if (f.hidden) n++;
  return n;
}
