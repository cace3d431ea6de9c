// The page's one state record. Every part of the page reads and writes it.

function readStored(key, fallback) {
  try {
    const v = localStorage.getItem(key);
    return v === null ? fallback : v;
  } catch {
    return fallback;
  }
}

function writeStored(key, value) {
  try { localStorage.setItem(key, String(value)); } catch { /* storage full or off: the setting is not kept */ }
}

const SEARCH_DELAY_MS = 220;
const SCAN_LOG_LINES = 30;

function emptyFilters() {
  return { dateFrom: '', dateTo: '', fileType: '', minRating: 0, colorLabel: '', has360: '', hidden: '' };
}

const state = {
  sources: [],
  setsBySource: new Map(),
  expandedSources: new Set(),
  selectedSourceId: null,
  selectedSetName: null,
  photos: [],
  photoCount: 0,
  selectedPhotoIds: new Set(),
  scanningSources: new Set(),
  activeScanSource: null,
  cancellingSources: new Set(),
  perSourceProgress: new Map(),
  scanReport: null,
  scanPhase: 'walking',
  scanLog: [],
  scanStartMs: null,
  thumbCache: new Map(),
  query: '',
  searchTimer: null,
  filters: emptyFilters(),
  searchFacets: [],
  searchScope: null,
  collections: [],
  selectedCollectionId: null,
  lastClickedPhotoId: null,
  iptcClipboard: null,
  appVersion: '?',
  showAllSetsFor: new Set(),
  setFilterQuery: new Map(),
  setsSort: readStored('tv.setsSort', 'count-desc'),
  photoSort: readStored('tv.photoSort', 'date-desc'),
  viewMode: 'library',
  mapInstance: null,
  mapClusterLayer: null,
  loadArgs: null,
};

const els = {
  sourcesList: document.getElementById('sources-list'),
  collectionsList: document.getElementById('collections-list'),
  title: document.getElementById('title'),
  counts: document.getElementById('counts'),
  content: document.getElementById('content'),
  appDataDir: document.getElementById('app-data-dir'),
};

{
  const tile = Number.parseInt(readStored('tvx-tile-size', '200'), 10);
  document.documentElement.style.setProperty('--tile-size', (Number.isFinite(tile) ? tile : 200) + 'px');
}

function activeFilterCount(f = state.filters) {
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
