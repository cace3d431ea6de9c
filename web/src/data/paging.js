// Loading the photos of the current view: the first page with its count and the search's matched
// sets, then further pages as the last tiles come into view. The library group of the state and the
// search's facets are written here only.
import { errorText, invoke } from '../base/bridge.js';
import { announce } from '../base/changes.js';
import { activeFilterCount, els, state } from '../base/state.js';

const PAGE_SIZE = 500;
const SCROLL_WATCH_TILES = 6;
// The detail of the 'library' announcement that shows a view's first page; the one that follows it
// with the count carries none.
export const FIRST_PAGE = 'first-page';

const library = state.library;
const paging = { loadingMore: false, observer: null, exhausted: false };

function filterIsActive(q) {
  return q !== null || activeFilterCount() > 0;
}

// What the core answers to a search that a newer one stopped.
const SEARCH_SUPERSEDED = 'superseded by a newer search';

// A search for the view still shown that was stopped all the same (the core began an earlier request
// after it) is asked for again.
async function invokeSearch(name, args, current) {
  try {
    return await invoke(name, args);
  } catch (e) {
    if (errorText(e) !== SEARCH_SUPERSEDED || !current()) throw e;
    return invoke(name, args);
  }
}

export async function loadPhotosForSelected() {
  const { nav, search } = state;
  const q = search.query.trim() || null;
  let sourceId = null;
  let setName = null;
  let collectionId = null;
  if (nav.selectedCollectionId !== null) collectionId = nav.selectedCollectionId;
  else if (search.scope) ({ sourceId, setName } = search.scope);
  else if (!filterIsActive(q)) { sourceId = nav.selectedSourceId; setName = nav.selectedSetName; }

  if (sourceId === null && collectionId === null && !filterIsActive(q)) {
    library.photos = [];
    library.count = 0;
    library.loadArgs = null;
    paging.exhausted = false;
    await loadSearchFacets(q);
    announce('library', FIRST_PAGE);
    return;
  }
  const f = search.filters;
  const args = {
    sourceId, setName, query: q,
    dateFrom: f.dateFrom || null, dateTo: f.dateTo || null, fileType: f.fileType || null,
    collectionId,
    minRating: Number(f.minRating) > 0 ? Number(f.minRating) : null,
    colorLabel: f.colorLabel || null, has360: f.has360 || null, hidden: f.hidden || null,
    sort: search.photoSort,
  };
  library.loadArgs = args;
  // The three go out together. The first page is shown as soon as it comes, the count and the
  // matched sets when they do; answers for a view the user has already left (a search typed on
  // from, which the core may have stopped) are dropped.
  const current = () => args === library.loadArgs;
  let count = null;
  const counted = invokeSearch('count_photos', args, current).then((n) => Number(n) || 0, (e) => {
    if (current()) console.warn('count_photos:', errorText(e));
    return 0;
  }).then((n) => { count = n; });
  let restIn = false;
  const rest = Promise.all([counted, loadSearchFacets(q)]).then(() => { restIn = true; });
  let list;
  try {
    list = await invokeSearch('list_photos', { ...args, limit: PAGE_SIZE, offset: 0 }, current);
  } catch (e) {
    if (!current()) return;
    console.warn('list_photos:', errorText(e));
    list = [];
  }
  if (!current()) return;
  library.photos = Array.isArray(list) ? list : [];
  library.count = count ?? library.photos.length;
  paging.exhausted = false;
  announce('library', FIRST_PAGE);
  if (restIn) return;
  await rest;
  if (!current()) return;
  library.count = count;
  announce('library');
}

// Only the answer to the latest request is kept: an earlier one may come later, or be stopped.
let facetsAsked = 0;

async function loadSearchFacets(q) {
  const asked = ++facetsAsked;
  if (q === null) {
    state.search.facets = [];
    return;
  }
  try {
    const facets = await invokeSearch('search_facets', { query: q }, () => asked === facetsAsked);
    if (asked === facetsAsked) state.search.facets = Array.isArray(facets) ? facets : [];
  } catch (e) {
    if (asked !== facetsAsked) return;
    console.warn('search_facets:', errorText(e));
    state.search.facets = [];
  }
}

export function photoById(id) {
  return library.photos.find((p) => p.id === id) ?? null;
}

// The IPTC text of a loaded photo was saved: the loaded copy follows, so the grid needs no reload.
export function setLoadedIptc(id, text) {
  const p = photoById(id);
  if (p) p.iptc_json = text;
}

export function stopInfiniteScroll() {
  paging.observer?.disconnect();
  paging.observer = null;
}

export function setupInfiniteScroll() {
  stopInfiniteScroll();
  const tiles = els.content.querySelectorAll('.grid .tile');
  if (tiles.length === 0 || library.photos.length >= library.count || paging.exhausted) return;
  const observer = new IntersectionObserver((entries) => {
    if (paging.observer !== observer || !entries.some((e) => e.isIntersecting)) return;
    stopInfiniteScroll();
    loadMorePhotos();
  }, { root: null, rootMargin: '400px 0px 400px 0px' });
  paging.observer = observer;
  for (const t of [...tiles].slice(-SCROLL_WATCH_TILES)) observer.observe(t);
}

async function loadMorePhotos() {
  if (paging.loadingMore || !library.loadArgs || library.photos.length >= library.count || paging.exhausted) return;
  paging.loadingMore = true;
  const args = library.loadArgs;
  try {
    const more = await invoke('list_photos', { ...args, limit: PAGE_SIZE, offset: library.photos.length });
    // A first-page load that came in meanwhile owns the grid now.
    if (args === library.loadArgs) {
      const list = Array.isArray(more) ? more : [];
      if (list.length === 0) paging.exhausted = true;
      library.photos.push(...list);
      if (list.length > 0) announce('more', list);
    }
  } catch (e) {
    // Retrying at once would repeat the failing request for as long as the last tiles stay in view.
    paging.exhausted = true;
    console.warn('list_photos (more):', errorText(e));
  } finally {
    paging.loadingMore = false;
    setupInfiniteScroll();
  }
}
