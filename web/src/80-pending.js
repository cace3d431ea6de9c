// Plain first forms of the sidebar, library content, scanning and the larger dialogs. The shell calls
// these by name; each is replaced by its full form as that part of the page is built.

function notBuiltYet(name) {
  alert('not built yet: ' + name);
}

function setupSidebarResize() {}
function installCollectionDropTarget() {}
function onScanSetsPreview(_payload) {}
function onScanProgress(_payload) {}
function addSourceFlow() { notBuiltYet('add source'); }
function runScan(_sourceId) { notBuiltYet('scan'); }
function openIngestDialog() { notBuiltYet('ingest'); }
function openSettingsDialog() { notBuiltYet('settings'); }
function openIptcEditor(_photo) { notBuiltYet('IPTC editor'); }
function openCaptionEditor() { notBuiltYet('caption editor'); }
function openSendFlow() { notBuiltYet('send'); }
function openTearsheets() { notBuiltYet('tearsheets'); }

function markNav() {
  $('nav-map').classList.toggle('active', state.viewMode === 'map');
  $('nav-website').classList.toggle('active', state.viewMode === 'website');
}

function enterMapView() { state.viewMode = 'map'; markNav(); renderMain(); }
function enterWebsiteView() { state.viewMode = 'website'; markNav(); renderMain(); }

function renderPlaceholderView(title) {
  els.title.textContent = title;
  els.counts.textContent = '';
  setHtml(els.content, html`<div class="empty-state"><h2>${title}</h2><p>not built yet</p></div>`);
}
function renderMapView() { renderPlaceholderView('Map'); }
function renderWebsiteView() { renderPlaceholderView('Website'); }

async function refreshSources() {
  try {
    const list = await invoke('list_sources', {});
    state.sources = Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('list_sources:', errorText(e));
    state.sources = [];
  }
  renderSources();
  await loadPhotosForSelected();
}

function renderSources() {
  if (state.sources.length === 0) {
    setHtml(els.sourcesList, html`<li class="muted-row">No sources yet — click <b>+</b> to add one</li>`);
    return;
  }
  setHtml(els.sourcesList, html`${state.sources.map((s) => html`
    <li class="side-row${s.id === state.selectedSourceId ? ' selected' : ''}" data-source-id="${s.id}">
      <span class="row-label">${s.label}</span><span class="row-count">${s.photo_count}</span>
    </li>`)}`);
  for (const row of els.sourcesList.querySelectorAll('[data-source-id]')) {
    row.addEventListener('click', () => {
      state.viewMode = 'library';
      state.selectedSourceId = Number(row.dataset.sourceId);
      state.selectedSetName = null;
      state.selectedCollectionId = null;
      state.selectedPhotoIds.clear();
      state.filters = emptyFilters();
      markNav();
      renderSources();
      updateTopbarSearchUI();
      loadPhotosForSelected();
    });
  }
}

async function refreshCollections() {
  try {
    const list = await invoke('list_collections', {});
    state.collections = Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('list_collections:', errorText(e));
    state.collections = [];
  }
  renderCollections();
}

function renderCollections() {
  if (state.collections.length === 0) {
    setHtml(els.collectionsList, html`<li class="muted-row">No collections yet</li>`);
    return;
  }
  setHtml(els.collectionsList, html`${state.collections.map((c) => html`
    <li class="side-row" data-collection-id="${c.id}">
      <span class="row-label">${c.name}</span><span class="row-count">${c.count}</span>
    </li>`)}`);
}

async function createCollectionFlow() {
  const name = await askText('New collection', 'Name your collection:', '', 'Create', 'e.g. Weddings 2025');
  if (name === null || name.trim() === '') return;
  try {
    await invoke('create_collection', { name: name.trim() });
    await refreshCollections();
  } catch (e) {
    alert('Create failed: ' + errorText(e));
  }
}

async function loadPhotosForSelected() {
  const q = state.query.trim() || null;
  const filtering = q !== null || activeFilterCount() > 0;
  let sourceId = null;
  let setName = null;
  let collectionId = null;
  if (state.selectedCollectionId !== null) collectionId = state.selectedCollectionId;
  else if (state.searchScope) ({ sourceId, setName } = state.searchScope);
  else if (!filtering) { sourceId = state.selectedSourceId; setName = state.selectedSetName; }

  if (sourceId === null && collectionId === null && !filtering) {
    state.photos = [];
    state.photoCount = 0;
    state.loadArgs = null;
  } else {
    const f = state.filters;
    const args = {
      sourceId, setName, query: q, collectionId,
      dateFrom: f.dateFrom || null, dateTo: f.dateTo || null, fileType: f.fileType || null,
      minRating: Number(f.minRating) > 0 ? Number(f.minRating) : null,
      colorLabel: f.colorLabel || null, has360: f.has360 || null, hidden: f.hidden || null,
      sort: state.photoSort,
    };
    state.loadArgs = args;
    try {
      const [list, count] = await Promise.all([
        invoke('list_photos', { ...args, limit: 500, offset: 0 }),
        invoke('count_photos', args),
      ]);
      state.photos = Array.isArray(list) ? list : [];
      state.photoCount = Number(count) || 0;
    } catch (e) {
      console.warn('list_photos:', errorText(e));
      state.photos = [];
      state.photoCount = 0;
    }
  }
  if (q !== null) {
    try {
      const facets = await invoke('search_facets', { query: q });
      state.searchFacets = Array.isArray(facets) ? facets : [];
    } catch (e) {
      console.warn('search_facets:', errorText(e));
      state.searchFacets = [];
    }
  } else {
    state.searchFacets = [];
  }
  renderMainPreservingSearchFocus();
}

function emptyState(title, text, button) {
  return html`<div class="empty-state">
    <svg class="empty-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>
    <h2>${title}</h2><p>${text}</p>${button ?? ''}</div>`;
}

function renderLibrary() {
  const q = state.query.trim();
  const n = state.photoCount;
  const source = state.sources.find((s) => s.id === state.selectedSourceId) ?? null;
  if (state.sources.length === 0) {
    els.title.textContent = 'Library';
    els.counts.textContent = '0 photos';
    setHtml(els.content, emptyState('No sources yet',
      html`Add a folder to start cataloguing photos.<br/>Any drive works — local, NAS, USB, external SSD.`,
      html`<button class="btn primary" id="add-source-btn-2">Add a source folder</button>`));
    $('add-source-btn-2').addEventListener('click', () => addSourceFlow());
    return;
  }
  if (!source && q === '') {
    els.title.textContent = 'Library';
    els.counts.textContent = `${state.sources.length} source${plural(state.sources.length)}`;
    setHtml(els.content, emptyState('Pick a source',
      html`Select one of your source folders in the sidebar to view its photos,<br/>or type in the search box to search across everything.`));
    return;
  }
  els.title.textContent = q !== '' ? `Search results for "${q}"` : source.label;
  els.counts.textContent = `${n} photo${plural(n)}` + (q !== '' ? ' across all sources' : '');
  if (state.photos.length === 0) {
    setHtml(els.content, q !== ''
      ? emptyState(`No matches for "${state.query}"`, '', html`<button class="btn" id="clear-search-btn">Clear search</button>`)
      : emptyState('Nothing scanned yet', html`Source path: <code>${source.root_path}</code>`));
    $('clear-search-btn')?.addEventListener('click', () => clearSearch());
    return;
  }
  setHtml(els.content, html`<div class="grid">${state.photos.map((p) => html`
    <div class="tile${state.selectedPhotoIds.has(p.id) ? ' selected' : ''}" data-id="${p.id}">
      <div class="thumb"></div>
      <div class="meta"><span class="fname">${p.filename}</span><span class="date">${shortDate(p.taken_at)}</span></div>
    </div>`)}</div>`);
}

function refreshSelectionMarks() {
  for (const tile of els.content.querySelectorAll('.tile[data-id]')) {
    tile.classList.toggle('selected', state.selectedPhotoIds.has(Number(tile.dataset.id)));
  }
}

function updateSelectionCounter() {}
