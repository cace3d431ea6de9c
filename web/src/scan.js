// Scanning: adding a source, background scans with their sidebar strips and the scan panel, stopping.
// The scan group of the state is written here only.
import { bridge, errorText, invoke } from './bridge.js';
import { askDanger, askText } from './dialogs.js';
import { fmtDuration, grouped, html, setHtml } from './html.js';
import { loadPhotosForSelected } from './paging.js';
import { renderMain } from './shell.js';
import { loadSourceList, refreshSources, renderSources, selectSourceOrSet, showScanSets } from './sidebar.js';
import { $, els, readStored, state } from './state.js';

const SCAN_LOG_LINES = 30;
const scan = state.scan;

function scanPercent(p) {
  const done = Number(p?.scanned) || 0;
  const total = Number(p?.total_candidates) || 0;
  return done > 0 && total > 0 ? Math.round((done / total) * 100) : 0;
}

function stripLabel(p) {
  if (!p) return 'Starting...';
  if (p.phase === 'walking') return 'Enumerating... ' + (Number(p.scanned) > 0 ? `${grouped(p.scanned)} files` : '');
  if (Number(p.total_candidates) > 0) return `${grouped(p.scanned)} / ${grouped(p.total_candidates)}`;
  return 'Starting...';
}

export function scanStripHtml(sourceId) {
  const p = scan.progress.get(sourceId) ?? null;
  const stopping = scan.cancelling.has(sourceId);
  const walking = p?.phase === 'walking';
  return html`<li class="scan-strip${stopping ? ' stopping' : ''}" data-strip-source="${sourceId}" data-walking="${walking ? '1' : '0'}"
      title="Click to open scan panel">
    <div class="scan-strip-bar${walking ? ' walking' : ''}"><div class="scan-strip-fill" style="width: ${walking ? 40 : scanPercent(p)}%"></div></div>
    <div class="scan-strip-label">${stopping
      ? html`<span class="strip-text">Cancelling...</span> <span class="spinner" title="Waiting for scan to stop..."></span>`
      : html`<span class="strip-text">${stripLabel(p)}</span> <button class="strip-x" title="Cancel scan">×</button>`}</div>
  </li>`;
}

// Moves the strips in place; redraws the sidebar only when a strip's shape must change.
function updateScanStrips() {
  for (const id of scan.running) {
    const strip = els.sourcesList.querySelector(`.scan-strip[data-strip-source="${id}"]`);
    const p = scan.progress.get(id) ?? null;
    const walking = p?.phase === 'walking';
    const stopping = scan.cancelling.has(id);
    if (!strip || (strip.dataset.walking === '1') !== walking || stopping !== strip.classList.contains('stopping')) {
      renderSources();
      return;
    }
    if (stopping) continue;
    if (!walking) strip.querySelector('.scan-strip-fill').style.width = scanPercent(p) + '%';
    strip.querySelector('.strip-text').textContent = stripLabel(p);
  }
}

// Statistics ------------------------------------------------------------------------------------------

export function scanRateText(r) {
  return r >= 1 ? `${Math.round(r)}/s` : `${(r * 60).toFixed(1)}/min`;
}

function scanStatsHtml(p, now = Date.now()) {
  const elapsed = now - (scan.startMs ?? now);
  const scanned = Number(p?.scanned) || 0;
  const total = Number(p?.total_candidates) || 0;
  if (scan.phase === 'walking') {
    return html`Enumerating folders… · <b>${grouped(scanned)}</b> files seen · <b class="good">${grouped(total)}</b> media files found · elapsed <b>${fmtDuration(elapsed)}</b>`;
  }
  let tail = '';
  if (scanned > 0 && scanned < total && elapsed > 0) {
    const r = scanned / (elapsed / 1000);
    tail = html` · <span class="accent-text">~<b>${fmtDuration(((total - scanned) / r) * 1000)}</b> left</span> · <b>${scanRateText(r)}</b>`;
  } else if (total > 0 && scanned >= total) {
    tail = html` · <b class="good">finalising…</b>`;
  }
  const errors = Number(p?.errors) || 0;
  return html`<b>${grouped(scanned)}</b> of <b>${grouped(total)}</b> · Added <b class="good">${grouped(p?.added)}</b> · Dupes <b class="muted">${grouped(p?.duplicates)}</b> · Already in <b class="muted">${grouped(p?.already_in)}</b>${errors > 0 ? html` · Errors <b class="bad">${grouped(errors)}</b>` : ''} · elapsed <b>${fmtDuration(elapsed)}</b>${tail}`;
}

function scanLogHtml() {
  if (scan.log.length === 0) {
    return html`<div class="scan-log-empty">${scan.phase === 'walking' ? 'Walking the tree… this can take a while on large libraries.' : 'Working…'}</div>`;
  }
  return html`${[...scan.log].reverse().map((line, i) => html`<div class="${i === 0 ? 'newest' : ''}"><bdi>${line}</bdi></div>`)}`;
}

export function renderScanPanel(source) {
  const walking = scan.phase === 'walking';
  const stopping = scan.cancelling.has(source.id);
  const p = scan.report;
  setHtml(els.content, html`<div class="scan-panel" data-phase="${scan.phase}" data-source="${source.id}">
    <div class="scan-head">
      <h2>${walking ? 'Enumerating' : 'Scanning'} ${source.label}…</h2>
      ${stopping
        ? html`<button class="btn danger" id="scan-stop-btn" disabled title="Waiting for scan workers to stop..."><span class="spinner"></span> Cancelling...</button>`
        : html`<button class="btn danger" id="scan-stop-btn" title="Stop this scan. Anything already ingested stays in the catalogue.">Cancel scan</button>`}
    </div>
    <div class="scan-bar${walking ? ' walking' : ''}"><div class="scan-bar-fill" style="width: ${walking ? 40 : scanPercent(p)}%"></div></div>
    <div class="scan-stats">${scanStatsHtml(p)}</div>
    <div class="scan-log">${scanLogHtml()}</div>
  </div>`);
  if (!stopping) $('scan-stop-btn').addEventListener('click', () => cancelScanFor(source.id));
}

function scanPanelOnScreen() {
  return els.content.querySelector('.scan-panel');
}

function updateScanPanel() {
  const panel = scanPanelOnScreen();
  if (!panel) return;
  if (panel.dataset.phase !== scan.phase) { renderMain(); return; }
  const p = scan.report;
  if (Number(p?.total_candidates) > 0 && scan.phase !== 'walking') {
    panel.querySelector('.scan-bar-fill').style.width = scanPercent(p) + '%';
  }
  setHtml(panel.querySelector('.scan-stats'), scanStatsHtml(p));
  if (scan.log.length > 0) setHtml(panel.querySelector('.scan-log'), scanLogHtml());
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
  renderMain();
  const ioThreads = readStored('tvx-scan-mode', 'auto') === 'hdd' ? 2 : null;
  invoke('scan_source', { sourceId, ioThreads }).then(
    (summary) => scanEnded(sourceId, summary, null),
    (e) => scanEnded(sourceId, null, errorText(e)));
}

async function scanEnded(sourceId, summary, error) {
  const panelWasOurs = scanPanelOnScreen()?.dataset.source === String(sourceId);
  scan.running.delete(sourceId);
  scan.cancelling.delete(sourceId);
  scan.progress.delete(sourceId);
  if (scan.active === sourceId) scan.active = null;
  // The photo counts beside the sources changed with the scan, a stopped one included.
  if (error !== null) {
    await loadSourceList();
    if (panelWasOurs) renderMain();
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
  const nav = state.nav;
  if (nav.selectedSourceId === sourceId || state.search.query.trim() !== '' || nav.selectedCollectionId !== null) {
    await loadPhotosForSelected();
  } else if (panelWasOurs) {
    renderMain();
  }
}

export async function cancelScanFor(sourceId) {
  if (!scan.running.has(sourceId) || scan.cancelling.has(sourceId)) return;
  const yes = await askDanger('Stop this scan?', 'Anything already ingested stays in the catalogue.', 'Stop scan');
  if (!yes || !scan.running.has(sourceId)) return;
  scan.cancelling.add(sourceId);
  renderSources();
  if (scanPanelOnScreen()) renderMain();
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
  updateScanStrips();
  if (scan.active !== id) return;
  scan.report = payload;
  scan.phase = payload.phase ?? 'processing';
  appendScanLog(payload.current_file);
  if (scanPanelOnScreen()) updateScanPanel();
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
