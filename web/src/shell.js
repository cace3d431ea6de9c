// Page shell: start-up, the view switch, events from the core and the menu bar's actions. It alone
// ties the announced changes to the views that draw them.
import { bridge, errorText, invoke } from './base/bridge.js';
import { on } from './base/changes.js';
import { askText } from './base/dialogs.js';
import { plural } from './base/format.js';
import { $, els, state } from './base/state.js';
import { FIRST_PAGE } from './data/paging.js';
import { addToCollection, refreshCollections, refreshSources } from './data/places.js';
import { addSourceFlow, onScanProgress, onScanSetsPreview, runScan } from './data/scan.js';
import { firstSelectedPhoto, selectAllLoaded } from './data/selection.js';
import { openCaptionEditor } from './views/caption-editor.js';
import { openCorvaneSend } from './views/corvane.js';
import { appendTiles, renderLibrary, showSelection } from './views/grid.js';
import { openInfoPanel } from './views/info-panel.js';
import { openIngestDialog } from './views/ingest.js';
import { enterMapView, renderMapView } from './views/map.js';
import { updateScanPanel } from './views/scan-panel.js';
import { openSettings } from './views/settings.js';
import {
  createCollectionFlow, renderCollections, renderSources, setupSidebarResize, updateScanStrips, wireCollectionsDragDrop,
} from './views/sidebar.js';
import { openTearsheets } from './views/tearsheets.js';
import { focusSearch, toggleFilterPopover, updateTopbarSearchUI, wireFilters, wireSearch, wireSort } from './views/topbar.js';
import { openViewer } from './views/viewer.js';
import { enterWebsiteView, renderWebsiteView, showSiteProgress } from './views/website.js';

function renderMain() {
  if (state.nav.viewMode === 'map') renderMapView();
  else if (state.nav.viewMode === 'website') renderWebsiteView();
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

// A view's first page opens the grid at its top, whatever view or place the content area was
// scrolled in before; the count that follows it and further pages leave the position alone, as does
// a load that lands while the map or website view is shown.
function showLibraryLoad(detail) {
  renderMainPreservingSearchFocus();
  if (detail === FIRST_PAGE && state.nav.viewMode === 'library') els.content.scrollTop = 0;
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

// Menu ---------------------------------------------------------------------------------------------

function withFirstSelected(action) {
  const photo = firstSelectedPhoto();
  if (!photo) { alert('Select a photo first.'); return; }
  action(photo);
}

async function addSelectionToCollectionByNumber() {
  const ids = [...state.selection.ids];
  if (ids.length === 0) { alert('Select photos first.'); return; }
  if (state.nav.collections.length === 0) { alert('Create a collection first.'); return; }
  const lines = state.nav.collections.map((c, i) => `${i + 1}. ${c.name}`).join('\n');
  const answer = await askText('Add to collection',
    `Add ${ids.length} photo${plural(ids.length)} — pick a collection by number:\n\n${lines}`, '', 'Add');
  if (answer === null || !/^\s*\d+\s*$/.test(answer)) return;
  const pos = Number.parseInt(answer, 10);
  if (pos < 1 || pos > state.nav.collections.length) return;
  try {
    await addToCollection(state.nav.collections[pos - 1].id, ids);
  } catch (e) {
    alert('Add failed: ' + errorText(e));
  }
}

const MENU_ACTIONS = {
  'file:add_source': () => addSourceFlow(),
  'file:rescan': () => {
    if (state.nav.selectedSourceId === null) { alert('Pick a source in the sidebar first.'); return; }
    runScan(state.nav.selectedSourceId);
  },
  'file:rescan_all': () => {
    for (const s of state.nav.sources) {
      if (s.online_now && !state.scan.running.has(s.id)) runScan(s.id);
    }
  },
  'file:ingest': () => openIngestDialog(),
  'file:reveal': () => withFirstSelected((p) =>
    invoke('reveal_original', { photoId: p.id }).catch((e) => alert('Reveal failed: ' + errorText(e)))),
  'file:open_default': () => withFirstSelected((p) =>
    invoke('open_original', { photoId: p.id }).catch((e) => alert('Open failed: ' + errorText(e)))),
  'file:settings': () => openSettings(),
  'edit:select_all_photos': () => selectAllLoaded('all'),
  'edit:clear_selection': () => selectAllLoaded('none'),
  'edit:invert_selection': () => selectAllLoaded('invert'),
  'image:iptc': () => withFirstSelected((p) => openInfoPanel([p.id])),
  'image:caption': () => openCaptionEditor(),
  'image:view': () => withFirstSelected((p) => openViewer(p)),
  'image:rotate_l': () => alert('Rotate — coming soon.'),
  'image:rotate_r': () => alert('Rotate — coming soon.'),
  'cat:new_collection': () => createCollectionFlow(),
  'cat:add_to_coll': () => addSelectionToCollectionByNumber(),
  'cat:relocate': () => openSettings(),
  'view:focus_search': () => focusSearch(),
  'view:filters': () => toggleFilterPopover(),
  'tools:send_tvon': () => openCorvaneSend(),
  'tools:tearsheets': () => openTearsheets(),
  'tools:publish_site': () => enterWebsiteView(),
  'help:about': () => openSettings(),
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

function wireChanges() {
  on('library', showLibraryLoad);
  on('more', appendTiles);
  on('view', renderMain);
  on('sources', renderSources);
  on('collections', renderCollections);
  on('search', updateTopbarSearchUI);
  on('selection', showSelection);
  on('scan', () => {
    updateScanStrips();
    updateScanPanel();
  });
  on('catalogue', refreshMapNavCount);
}

export async function startUp() {
  wireChanges();
  setupSidebarResize();
  suppressBrowserContextMenu();
  $('add-source-btn').addEventListener('click', () => addSourceFlow());
  $('add-collection-btn').addEventListener('click', () => createCollectionFlow());
  $('nav-map').addEventListener('click', () => enterMapView());
  $('nav-website').addEventListener('click', () => enterWebsiteView());
  // The empty state drawn by index.html carries its own add button until the content is redrawn.
  $('add-source-btn-2')?.addEventListener('click', () => addSourceFlow());
  await listenLogged('site-progress', (ev) => showSiteProgress(ev?.payload));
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
    state.app.version = String(await bridge.version());
    $('app-version').textContent = 'v' + state.app.version;
  } catch (e) {
    console.warn('version:', errorText(e));
  }
  await refreshSources();
  await refreshCollections();
  updateTopbarSearchUI();
  refreshMapNavCount();
}
