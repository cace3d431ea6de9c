// The scan's drawing: the sidebar's strip of a running scan and the content's scan panel.
import { fmtDuration, grouped } from '../base/format.js';
import { html, setHtml } from '../base/html.js';
import { $, els, state } from '../base/state.js';
import { cancelScanFor } from '../data/scan.js';

const scan = state.scan;

export function scanPercent(p) {
  const done = Number(p?.scanned) || 0;
  const total = Number(p?.total_candidates) || 0;
  return done > 0 && total > 0 ? Math.round((done / total) * 100) : 0;
}

export function stripLabel(p) {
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
  setHtml(els.content, html`<div class="scan-panel" data-phase="${scan.phase}" data-source="${source.id}" data-stopping="${String(stopping)}">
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

// Follows a scan's progress on the panel, when it shows that scan.
export function updateScanPanel() {
  const panel = scanPanelOnScreen();
  if (!panel) return;
  const id = Number(panel.dataset.source);
  const stopping = scan.cancelling.has(id);
  if (panel.dataset.phase !== scan.phase || panel.dataset.stopping !== String(stopping)) {
    const source = state.nav.sources.find((s) => s.id === id);
    if (source && scan.running.has(id)) renderScanPanel(source);
    return;
  }
  const p = scan.report;
  if (Number(p?.total_candidates) > 0 && scan.phase !== 'walking') {
    panel.querySelector('.scan-bar-fill').style.width = scanPercent(p) + '%';
  }
  setHtml(panel.querySelector('.scan-stats'), scanStatsHtml(p));
  if (scan.log.length > 0) setHtml(panel.querySelector('.scan-log'), scanLogHtml());
}
