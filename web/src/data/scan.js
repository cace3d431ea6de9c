// Scanning: adding a source, background scans and their progress, stopping.
// The scan group of the state is written here only; scan-panel.js draws it.
import { bridge, errorText, invoke } from '../base/bridge.js';
import { announce } from '../base/changes.js';
import { askDanger, askText } from '../base/dialogs.js';
import { readStored, state } from '../base/state.js';
import { loadPhotosForSelected } from './paging.js';
import { loadSourceList, refreshSources, selectSourceOrSet, showScanSets } from './places.js';

const SCAN_LOG_LINES = 30;
const scan = state.scan;

// Whether the content shows this source's scan panel (the library draws it for the followed scan).
function panelShows(sourceId) {
  const nav = state.nav;
  return scan.active === sourceId && nav.viewMode === 'library' && nav.selectedCollectionId === null
    && nav.selectedSourceId === sourceId;
}

// The scan panel follows this source's scan.
export function focusScan(sourceId) {
  scan.active = sourceId;
}

// Running and stopping --------------------------------------------------------------------------------

const zeroReport = (sourceId) => ({
  source_id: sourceId, phase: 'walking', scanned: 0, total_candidates: 0, added: 0, duplicates: 0,
  already_in: 0, errors: 0, current_file: null,
});

export function runScan(sourceId) {
  if (scan.running.has(sourceId)) return;
  scan.running.add(sourceId);
  scan.active = sourceId;
  scan.report = zeroReport(sourceId);
  scan.phase = 'walking';
  scan.log = [];
  scan.startMs = Date.now();
  scan.progress.delete(sourceId);
  showScanSets(sourceId, []);
  announce('view');
  const ioThreads = readStored('tvx-scan-mode', 'auto') === 'hdd' ? 2 : null;
  invoke('scan_source', { sourceId, ioThreads }).then(
    (summary) => scanEnded(sourceId, summary, null),
    (e) => scanEnded(sourceId, null, errorText(e)));
}

async function scanEnded(sourceId, summary, error) {
  const panelWasOurs = panelShows(sourceId) && scan.running.has(sourceId);
  scan.running.delete(sourceId);
  scan.cancelling.delete(sourceId);
  scan.progress.delete(sourceId);
  if (scan.active === sourceId) scan.active = null;
  // The photo counts beside the sources changed with the scan, a stopped one included.
  if (error !== null) {
    await loadSourceList();
    announce('catalogue');
    if (panelWasOurs) announce('view');
    if (!error.includes('cancelled')) alert('Scan failed: ' + error);
    return;
  }
  scan.report = summary;
  try {
    const sets = await invoke('list_sets', { sourceId });
    showScanSets(sourceId, Array.isArray(sets) ? sets : []);
  } catch (e) {
    console.warn('list_sets:', errorText(e));
  }
  await loadSourceList();
  announce('catalogue');
  const nav = state.nav;
  if (nav.selectedSourceId === sourceId || state.search.query.trim() !== '' || nav.selectedCollectionId !== null) {
    await loadPhotosForSelected();
  } else if (panelWasOurs) {
    announce('view');
  }
}

export async function cancelScanFor(sourceId) {
  if (!scan.running.has(sourceId) || scan.cancelling.has(sourceId)) return;
  const yes = await askDanger('Stop this scan?', 'Anything already ingested stays in the catalogue.', 'Stop scan');
  if (!yes || !scan.running.has(sourceId)) return;
  scan.cancelling.add(sourceId);
  announce('scan', sourceId);
  try {
    await invoke('cancel_scan', { sourceId });
  } catch (e) {
    console.warn('cancel_scan:', errorText(e));
  }
}

// A repeated line is written once; only the latest lines are kept.
export function appendScanLog(line) {
  if (line === null || line === undefined || line === '' || scan.log.at(-1) === String(line)) return;
  scan.log.push(String(line));
  while (scan.log.length > SCAN_LOG_LINES) scan.log.shift();
}

// Events ----------------------------------------------------------------------------------------------

export function onScanSetsPreview(payload) {
  if (!payload || typeof payload !== 'object' || !Array.isArray(payload.sets)) return;
  const id = payload.source_id;
  if (!scan.running.has(id)) return;
  showScanSets(id, payload.sets.map((s) => ({
    name: s.name === '' ? '(root)' : String(s.name ?? ''), count: Number(s.count) || 0, is_preview: true,
  })));
}

export function onScanProgress(payload) {
  if (!payload || typeof payload !== 'object' || !scan.running.has(payload.source_id)) return;
  const id = payload.source_id;
  scan.progress.set(id, payload);
  if (scan.active === id) {
    scan.report = payload;
    scan.phase = payload.phase ?? 'processing';
    appendScanLog(payload.current_file);
  }
  announce('scan', id);
}

// Adding a source --------------------------------------------------------------------------------------

export async function addSourceFlow() {
  let path;
  try {
    path = await bridge.openDialog({ directory: true, multiple: false, title: 'Pick a folder to catalogue' });
  } catch (e) {
    alert('Folder picker failed: ' + errorText(e));
    return;
  }
  if (!path) return;
  const parts = String(path).split(/[\\/]/).filter((x) => x !== '');
  const label = await askText('Add source', 'Label for this source:', parts.at(-1) ?? 'New source', 'Add');
  if (label === null || label === '') return;
  let added;
  try {
    added = await invoke('add_source', { label, rootPath: path, kind: 'local' });
    await refreshSources();
  } catch (e) {
    alert('Failed to add source: ' + errorText(e));
    return;
  }
  if (added && added.id !== undefined && added.id !== null) {
    selectSourceOrSet(added.id, null);
    runScan(added.id);
  }
}
