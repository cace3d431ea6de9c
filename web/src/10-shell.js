// Page shell: start-up, the top bar (search, filters, sort), view modes and the menu switch.

const $ = (id) => document.getElementById(id);

function renderMain() {
  if (state.viewMode === 'map') renderMapView();
  else if (state.viewMode === 'website') renderWebsiteView();
  else renderLibrary();
}

function renderMainPreservingSearchFocus() {
  const input = $('search-input');
  const hadFocus = document.activeElement === input;
  const start = input.selectionStart;
  const end = input.selectionEnd;
  renderMain();
  if (hadFocus) {
    input.focus();
    try { input.setSelectionRange(start, end); } catch { /* the input kind may not keep a caret */ }
  }
}

function updateTopbarSearchUI() {
  const haveSources = state.sources.length > 0;
  for (const id of ['topbar-search', 'topbar-filter', 'topbar-sort']) $(id).hidden = !haveSources;
  const sort = $('photo-sort-select');
  if (sort.value !== state.photoSort) sort.value = state.photoSort;
  $('clear-search-x').hidden = state.query.trim() === '';
  const badge = $('filter-badge');
  const n = activeFilterCount();
  badge.textContent = n > 0 ? String(n) : '';
  badge.hidden = n === 0;
}

// Search -------------------------------------------------------------------------------------------

function scheduleSearch() {
  if (state.searchTimer !== null) clearTimeout(state.searchTimer);
  state.searchTimer = setTimeout(() => {
    state.searchTimer = null;
    loadPhotosForSelected();
  }, SEARCH_DELAY_MS);
}

function clearSearch() {
  $('search-input').value = '';
  state.query = '';
  state.searchScope = null;
  updateTopbarSearchUI();
  loadPhotosForSelected();
}

function wireSearch() {
  const input = $('search-input');
  input.addEventListener('input', () => {
    state.query = input.value;
    state.searchScope = null;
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
    const current = String(state.filters[row.field]);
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

function toggleFilterPopover() {
  if (filterPopoverOpen()) { closeFilterPopover(); return; }
  $('filter-date-from').value = state.filters.dateFrom;
  $('filter-date-to').value = state.filters.dateTo;
  $('filter-file-type').value = state.filters.fileType;
  markFilterButtons();
  $('filter-popover').hidden = false;
  $('filter-toggle').classList.add('open');
}

function wireFilters() {
  $('filter-toggle').addEventListener('click', (e) => {
    e.stopPropagation();
    toggleFilterPopover();
  });
  for (const row of FILTER_ROWS) {
    $(row.id).addEventListener('click', (e) => {
      const b = e.target.closest('button[data-value]');
      if (!b) return;
      state.filters[row.field] = row.numeric ? Number(b.dataset.value) : b.dataset.value;
      markFilterButtons();
    });
  }
  $('filter-apply').addEventListener('click', () => {
    state.filters.dateFrom = $('filter-date-from').value;
    state.filters.dateTo = $('filter-date-to').value;
    state.filters.fileType = $('filter-file-type').value;
    closeFilterPopover();
    updateTopbarSearchUI();
    loadPhotosForSelected();
  });
  $('filter-clear').addEventListener('click', () => {
    $('filter-date-from').value = '';
    $('filter-date-to').value = '';
    $('filter-file-type').value = '';
    state.filters = emptyFilters();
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

function wireSort() {
  const sort = $('photo-sort-select');
  sort.value = state.photoSort;
  sort.addEventListener('change', () => {
    state.photoSort = sort.value;
    writeStored('tv.photoSort', state.photoSort);
    loadPhotosForSelected();
  });
}

// Map count ----------------------------------------------------------------------------------------

async function refreshMapNavCount() {
  try {
    const pins = await invoke('list_gps_photos', {});
    $('nav-map-count').textContent = Array.isArray(pins) && pins.length > 0 ? String(pins.length) : '';
  } catch (e) {
    console.warn('map count:', errorText(e));
  }
}

// Events -------------------------------------------------------------------------------------------

function onSiteProgress(ev) {
  const p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
  const log = $('wb-log');
  if (log) {
    log.hidden = false;
    const line = document.createElement('div');
    setHtml(line, html`<b>[${p.stage ?? ''}]</b> ${p.message ?? ''}`);
    log.appendChild(line);
    log.scrollTop = log.scrollHeight;
  }
  const status = $('site-status');
  if (status && p.message) status.textContent = String(p.message);
}

// Menu ---------------------------------------------------------------------------------------------

function firstSelectedPhoto() {
  for (const id of state.selectedPhotoIds) {
    const photo = state.photos.find((p) => p.id === id);
    if (photo) return photo;
  }
  return null;
}

function withFirstSelected(action) {
  const photo = firstSelectedPhoto();
  if (!photo) { alert('Select a photo first.'); return; }
  action(photo);
}

async function addSelectionToCollectionByNumber() {
  const ids = [...state.selectedPhotoIds];
  if (ids.length === 0) { alert('Select photos first.'); return; }
  if (state.collections.length === 0) { alert('Create a collection first.'); return; }
  const lines = state.collections.map((c, i) => `${i + 1}. ${c.name}`).join('\n');
  const answer = await askText('Add to collection',
    `Add ${ids.length} photo(s) — pick a collection by number:\n\n${lines}`, '', 'Add');
  if (answer === null || !/^\s*\d+\s*$/.test(answer)) return;
  const pos = Number.parseInt(answer, 10);
  if (pos < 1 || pos > state.collections.length) return;
  try {
    await invoke('add_photos_to_collection', { collectionId: state.collections[pos - 1].id, photoIds: ids });
    await refreshCollections();
  } catch (e) {
    alert('Add failed: ' + errorText(e));
  }
}

function selectAllLoaded(mode) {
  if (mode === 'all') for (const p of state.photos) state.selectedPhotoIds.add(p.id);
  else if (mode === 'none') state.selectedPhotoIds.clear();
  else {
    for (const p of state.photos) {
      if (state.selectedPhotoIds.has(p.id)) state.selectedPhotoIds.delete(p.id);
      else state.selectedPhotoIds.add(p.id);
    }
  }
  refreshSelectionMarks();
  updateSelectionCounter();
}

const MENU_ACTIONS = {
  'file:add_source': () => addSourceFlow(),
  'file:rescan': () => {
    if (state.selectedSourceId === null) { alert('Pick a source in the sidebar first.'); return; }
    runScan(state.selectedSourceId);
  },
  'file:rescan_all': () => {
    for (const s of state.sources) {
      if (s.online_now && !state.scanningSources.has(s.id)) runScan(s.id);
    }
  },
  'file:ingest': () => openIngestDialog(),
  'file:reveal': () => withFirstSelected((p) =>
    invoke('reveal_original', { photoId: p.id }).catch((e) => alert('Reveal failed: ' + errorText(e)))),
  'file:open_default': () => withFirstSelected((p) =>
    invoke('open_original', { photoId: p.id }).catch((e) => alert('Open failed: ' + errorText(e)))),
  'file:settings': () => openSettingsDialog(),
  'edit:select_all_photos': () => selectAllLoaded('all'),
  'edit:clear_selection': () => selectAllLoaded('none'),
  'edit:invert_selection': () => selectAllLoaded('invert'),
  'image:iptc': () => withFirstSelected((p) => openIptcEditor(p)),
  'image:caption': () => openCaptionEditor(),
  'image:view': () => withFirstSelected((p) => openViewer(p)),
  'image:rotate_l': () => alert('Rotate — coming soon.'),
  'image:rotate_r': () => alert('Rotate — coming soon.'),
  'cat:new_collection': () => createCollectionFlow(),
  'cat:add_to_coll': () => addSelectionToCollectionByNumber(),
  'cat:relocate': () => openSettingsDialog(),
  'view:focus_search': () => { const i = $('search-input'); i.focus(); i.select(); },
  'view:filters': () => toggleFilterPopover(),
  'tools:send_tvon': () => openSendFlow(),
  'tools:tearsheets': () => openTearsheets(),
  'tools:publish_site': () => enterWebsiteView(),
  'help:about': () => alert(`Tolvanic Ardeno Desktop\nv${state.appVersion}\n\nNative local photo catalogue for photojournalists.\n\nPart of the Tolvanic ecosystem.`),
};

function handleMenuAction(id) {
  const action = Object.hasOwn(MENU_ACTIONS, id) ? MENU_ACTIONS[id] : null;
  if (!action) { console.log('menu-action: unknown id', id); return; }
  action();
}

// Start-up -----------------------------------------------------------------------------------------

function suppressBrowserContextMenu() {
  document.addEventListener('contextmenu', (e) => {
    const t = e.target instanceof Element ? e.target : null;
    if (t && t.closest('input, textarea, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]')) return;
    e.preventDefault();
  });
}

async function listenLogged(name, handler) {
  try {
    await bridge.listen(name, handler);
  } catch (e) {
    console.error(`listen ${name}:`, errorText(e));
  }
}

async function startUp() {
  setupSidebarResize();
  suppressBrowserContextMenu();
  $('add-source-btn').addEventListener('click', () => addSourceFlow());
  $('add-collection-btn').addEventListener('click', () => createCollectionFlow());
  $('nav-map').addEventListener('click', () => enterMapView());
  $('nav-website').addEventListener('click', () => enterWebsiteView());
  // The empty state drawn by index.html carries its own add button until the content is redrawn.
  $('add-source-btn-2')?.addEventListener('click', () => addSourceFlow());
  await listenLogged('site-progress', onSiteProgress);
  wireSearch();
  wireSort();
  wireFilters();
  await listenLogged('menu-action', (ev) => handleMenuAction(typeof ev?.payload === 'string' ? ev.payload : ''));
  await listenLogged('scan-sets-preview', (ev) => onScanSetsPreview(ev?.payload));
  await listenLogged('scan-progress', (ev) => onScanProgress(ev?.payload));
  wireCollectionsDragDrop();
  try {
    els.appDataDir.textContent = String(await invoke('app_data_dir', {}));
  } catch (e) {
    console.warn('app_data_dir:', errorText(e));
  }
  try {
    state.appVersion = String(await bridge.version());
    $('app-version').textContent = 'v' + state.appVersion;
  } catch (e) {
    console.warn('version:', errorText(e));
  }
  await refreshSources();
  await refreshCollections();
  updateTopbarSearchUI();
  refreshMapNavCount();
}
