// The Settings dialog: where the catalogue lives (moving it, or back to the default folder, each
// ending in a restart by the core), the scan drive profile, the update check with its release notes
// and install, the outside tools, the link to the online service, and about.
import { bridge, errorText, invoke } from '../base/bridge.js';
import { mountBackdrop, openModal } from '../base/dialogs.js';
import { humanBytes } from '../base/format.js';
import { html, setHtml } from '../base/html.js';
import { readStored, state, writeStored } from '../base/state.js';
import { openCorvanePairDialog } from './corvane.js';

// The maker's web site: the release notes are read from it, and its host is named when the update
// feed cannot be reached. Local storage may point it elsewhere (a mirror, a test server).
const DEFAULT_SITE_ORIGIN = 'https://updates.tolvanic.io';
const SITE_ORIGIN_KEY = 'tvx-site-origin';
const SCAN_MODE_KEY = 'tvx-scan-mode';
const RELEASE_NOTES_PATH = '/ardeno-desktop/RELEASES.md';
const MAX_RELEASE_ENTRIES = 8;

function siteOrigin() {
  const stored = readStored(SITE_ORIGIN_KEY, '');
  try {
    const u = new URL(stored);
    if (u.protocol === 'https:' || u.protocol === 'http:') return u.origin;
  } catch { /* not an address: the built-in one */ }
  return DEFAULT_SITE_ORIGIN;
}

const siteHost = () => new URL(siteOrigin()).hostname;

// Versions -----------------------------------------------------------------------------------------

function versionParts(v) {
  const parts = String(v ?? '').split('.');
  return [0, 1, 2].map((i) => (/^\d+$/.test(parts[i] ?? '') ? Number(parts[i]) : 0));
}

// Negative, 0 or positive as `a` is older than, equal to or newer than `b`; the parts compare as numbers.
export function compareSemver(a, b) {
  const pa = versionParts(a);
  const pb = versionParts(b);
  for (let i = 0; i < 3; i++) {
    if (pa[i] !== pb[i]) return pa[i] - pb[i];
  }
  return 0;
}

// Release notes ------------------------------------------------------------------------------------

// "## 1.9.23 - 2026-12-01" (any dash, the date optional) starts an entry; any "##" line with a
// version number ends the one before.
const ENTRY_HEAD = /^##[ \t]+(\d+\.\d+\.\d+)[ \t]*[-\u2013\u2014][ \t]*(\d{4}-\d{2}-\d{2})?[ \t]*$/;
const ANY_VERSION_HEAD = /^##[ \t]+\d/;

export function parseReleaseNotes(text, runningVersion, max = MAX_RELEASE_ENTRIES) {
  const entries = [];
  let open = null;
  const closeEntry = () => {
    if (!open) return;
    const body = open.lines.join('\n').trim();
    entries.push({
      version: open.version,
      date: open.date,
      body,
      installed: compareSemver(open.version, runningVersion) <= 0,
    });
    open = null;
  };
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.replace(/\r$/, '');
    if (ANY_VERSION_HEAD.test(line)) {
      closeEntry();
      const m = ENTRY_HEAD.exec(line);
      if (m) open = { version: m[1], date: m[2] ?? '', lines: [] };
      continue;
    }
    if (open) open.lines.push(line);
  }
  closeEntry();
  // Array.prototype.sort is stable, so entries of one version keep their order.
  entries.sort((a, b) => compareSemver(b.version, a.version));
  return entries.slice(0, max);
}

async function fetchReleaseNotes() {
  const resp = await fetch(`${siteOrigin()}${RELEASE_NOTES_PATH}?bust=${Date.now()}`, { cache: 'no-store' });
  if (!resp.ok) throw new Error(`release notes: HTTP ${resp.status}`);
  return resp.text();
}

function noteBullets(body) {
  return String(body ?? '').split(/;\s*|\n/).map((s) => s.trim()).filter((s) => s !== '');
}

function bulletList(items) {
  return html`<ul class="upd-notes">${items.map((s) => html`<li>${s}</li>`)}</ul>`;
}

export function renderUpdateCardHtml(info, entries = []) {
  const current = info && info.current_version ? info.current_version : '?';
  const fresh = entries.filter((e) => !e.installed).length;
  const had = entries.length - fresh;
  let summary = '';
  if (fresh > 0) {
    summary = `${fresh} new version${fresh === 1 ? '' : 's'} to install`;
    if (had > 0) summary += ` — and ${had} recent version${had === 1 ? '' : 's'} you already have below for context`;
    summary += '.';
  }
  let list;
  if (entries.length > 0) {
    list = entries.map((e) => {
      const bullets = noteBullets(e.body);
      return html`<div class="upd-entry">
        <div class="upd-entry-head"><span class="upd-entry-version">v${e.version}</span>
          ${e.date ? html`<span class="upd-entry-date">${e.date}</span>` : ''}
          <span class="upd-tag ${e.installed ? 'installed' : 'new'}">${e.installed ? 'installed' : 'new'}</span></div>
        ${bullets.length > 0 ? bulletList(bullets) : html`<div class="upd-none">No notes.</div>`}
      </div>`;
    });
  } else {
    const bullets = noteBullets(info ? info.body : '');
    list = bullets.length > 0 ? bulletList(bullets) : html`<div class="upd-none">Release notes unavailable.</div>`;
  }
  return html`<div class="upd-head">
      <span class="upd-badge">Update available</span>
      <span class="upd-jump"><span class="upd-from">v${current}</span> → <span class="upd-to">v${info ? info.version : ''}</span></span>
    </div>
    <div class="upd-whats-new">What's new</div>
    ${summary ? html`<div class="upd-summary">${summary}</div>` : ''}
    <div class="upd-list">${list}</div>
    <div class="upd-actions">
      <button class="btn" data-act="later">Later</button>
      <button class="btn primary" data-act="install">Install &amp; restart</button>
    </div>
    <div class="upd-progress" hidden></div>`;
}

const NETWORK_WORDS = ['network', 'failed to fetch', 'timeout', 'connect', 'resolve', 'dns'];

export function friendlyUpdateError(e) {
  const text = errorText(e);
  const low = text.toLowerCase();
  if (low.includes('fallback platforms') || low.includes('no target found')) {
    const platform = /mac|darwin/i.test(navigator.userAgent) ? 'Mac' : 'your platform';
    return html`<div class="upd-err-head baking">Cooking up the ${platform} build 👨‍🍳</div>
      <div class="upd-err-why">The Windows release is out but the ${platform} version is still baking on the build server. Check back in a few minutes.</div>`;
  }
  if (low.includes('signature') && low.includes('verif')) {
    return html`<div class="upd-err-head">Signature check failed.</div>
      <div class="upd-err-why">The downloaded update didn't verify — probably a transient CDN issue. Try again in a minute.</div>`;
  }
  if (NETWORK_WORDS.some((w) => low.includes(w))) {
    return html`<div class="upd-err-head">Can't reach ${siteHost()}.</div>
      <div class="upd-err-why">Check your internet connection and try again.</div>`;
  }
  return html`<div class="upd-err-head">Check failed.</div><div class="upd-err-why">${text}</div>`;
}

// The dialog --------------------------------------------------------------------------------------

const TOOLS = [
  { key: 'exiftool', name: 'ExifTool', why: 'RAW previews and caption write-back are disabled',
    fix: 'sudo apt install libimage-exiftool-perl' },
  { key: 'ffmpeg', name: 'FFmpeg', why: 'video thumbnails are disabled', fix: 'sudo apt install ffmpeg' },
];

// Covers the page until the core restarts the program; removed again when the move fails.
function waitingCard(title, detail) {
  return mountBackdrop('prompt-backdrop', html`
    <div class="prompt-card settings-wait" role="status">
      <div class="prompt-title">${title}</div>
      ${detail ? html`<div class="prompt-message">${detail}</div>` : ''}
    </div>`);
}

function settingsBody(info) {
  const total = humanBytes(info.total_bytes);
  const sizes = `${total} total (SQLite ${humanBytes(info.db_bytes)}, thumbnails ${humanBytes(info.thumbs_bytes)})`;
  return html`
    <section class="set-section">
      <h3 class="set-head">Catalogue location</h3>
      <div class="set-path">${info.path}</div>
      <div class="set-line">${info.is_default ? 'Default location' : html`<span class="set-custom">Custom location</span>`} · ${sizes}</div>
      <div class="set-actions">
        <button class="btn primary" data-act="move">Change location…</button>
        ${info.is_default ? '' : html`<button class="btn" data-act="reset">Reset to default</button>`}
      </div>
    </section>
    <section class="set-section">
      <h3 class="set-head">Scanning</h3>
      <label class="set-label" for="set-scan-mode">Drive profile</label>
      <select id="set-scan-mode">
        <option value="auto">Fast — full parallel (SSD)</option>
        <option value="hdd">Gentle — reduced parallelism (spinning HDD / NAS)</option>
      </select>
      <p class="set-note">Gentle mode limits how many files are read at once. Slower on SSDs, far kinder to spinning drives. Applies to the next scan you start.</p>
    </section>
    <section class="set-section">
      <h3 class="set-head">Updates</h3>
      <div class="set-actions">
        <button class="btn primary" data-act="check">Check for updates</button>
        <div class="set-status" data-role="update-status"></div>
      </div>
      <div class="upd-card" data-role="update-card" hidden></div>
    </section>
    <section class="set-section">
      <h3 class="set-head">Helper tools</h3>
      <div data-role="tools">Checking…</div>
    </section>
    <section class="set-section">
      <h3 class="set-head">Tolvanic Online Corvane</h3>
      <div data-role="service">Loading…</div>
    </section>
    <section class="set-section">
      <h3 class="set-head">About</h3>
      <div>Tolvanic Ardeno Desktop v${state.app.version}</div>
      <div>Native local catalogue for photojournalists.</div>
      <div class="set-note">Files stay in place on your source drives — the catalogue only stores an index + thumbnails.</div>
    </section>`;
}

async function showTools(box) {
  try {
    const found = (await invoke('helper_tools', {})) ?? {};
    setHtml(box, html`${TOOLS.map((t) => (typeof found[t.key] === 'string'
      ? html`<div class="set-tool"><span class="set-ok">✓</span> ${t.name} — <span class="set-mono">${found[t.key]}</span></div>`
      : html`<div class="set-tool"><span class="set-warn">⚠</span> ${t.name} missing — ${t.why}. Install: <code>${t.fix}</code></div>`))}`);
  } catch (e) {
    box.textContent = 'Unavailable: ' + errorText(e);
  }
}

function drawConnected(box, status) {
  const email = typeof status.email === 'string' && status.email !== '' ? status.email : 'account';
  setHtml(box, html`<div class="set-service">
    <span>Connected as <b>${email}</b>${status.plan ? ` (${status.plan})` : ''}</span>
    <button class="btn" data-act="disconnect">Disconnect</button></div>
    <p class="set-note set-warn" data-role="disconnect-failed" hidden></p>`);
  box.querySelector('[data-act=disconnect]').addEventListener('click', async () => {
    try {
      await invoke('corvane_unpair', {});
    } catch (e) {
      // Still connected: the catalogue kept the pairing.
      const failed = box.querySelector('[data-role=disconnect-failed]');
      failed.textContent = 'Disconnect failed: ' + errorText(e);
      failed.hidden = false;
      return;
    }
    box.textContent = 'Not connected.';
  });
}

async function showService(box) {
  let status;
  try {
    status = await invoke('corvane_status', {});
  } catch (e) {
    box.textContent = 'Status unavailable: ' + errorText(e);
    return;
  }
  if (status && status.paired === true) { drawConnected(box, status); return; }
  setHtml(box, html`<div class="set-service"><span>Not connected.</span>
    <button class="btn primary" data-act="connect">Connect…</button></div>`);
  box.querySelector('[data-act=connect]').addEventListener('click', () => {
    openCorvanePairDialog(async () => {
      try {
        const now = await invoke('corvane_status', {});
        if (now && now.paired === true) drawConnected(box, now);
      } catch (e) {
        console.warn('corvane_status:', errorText(e));
      }
    });
  });
}

async function changeLocation(info, close) {
  let folder;
  try {
    folder = await bridge.openDialog({ directory: true, multiple: false, title: 'Pick a folder to hold the catalogue' });
  } catch (e) {
    alert('Folder picker failed: ' + errorText(e));
    return;
  }
  if (folder === null || folder === undefined || folder === '') return;
  const total = humanBytes(info.total_bytes);
  const yes = await confirm(`Move the catalogue to:\n\n${folder}\n\nTotal to copy: ${total}\n`
    + 'The app will restart automatically when done.\n\nContinue?');
  if (!yes) return;
  close();
  const cover = waitingCard('Moving catalogue…', `${total} to copy. App will restart when done.`);
  try {
    await invoke('move_catalogue', { newPath: String(folder) });
  } catch (e) {
    cover.remove();
    alert('Move failed: ' + errorText(e));
  }
}

async function resetLocation(close) {
  const yes = await confirm('Move the catalogue back to the default location?\n\nThe app will restart automatically.');
  if (!yes) return;
  close();
  const cover = waitingCard('Moving catalogue back…', '');
  try {
    await invoke('reset_catalogue_location', {});
  } catch (e) {
    cover.remove();
    alert('Reset failed: ' + errorText(e));
  }
}

function wireUpdateCard(card, checkButton) {
  const later = card.querySelector('[data-act=later]');
  const install = card.querySelector('[data-act=install]');
  const progress = card.querySelector('.upd-progress');
  later.addEventListener('click', () => {
    card.hidden = true;
    checkButton.disabled = false;
  });
  install.addEventListener('click', async () => {
    later.disabled = true;
    install.disabled = true;
    progress.hidden = false;
    progress.textContent = 'Downloading & installing… the app will restart when done.';
    try {
      await invoke('updater_install', {});
      progress.textContent = 'Install complete — please restart the app.';
    } catch (e) {
      progress.textContent = 'Install failed: ' + errorText(e);
      later.disabled = false;
      install.disabled = false;
    }
  });
}

async function checkForUpdates(checkButton, status, card) {
  checkButton.disabled = true;
  status.textContent = 'Checking…';
  card.hidden = true;
  setHtml(card, html``);
  let info;
  try {
    info = await invoke('updater_check', {});
  } catch (e) {
    setHtml(status, friendlyUpdateError(e));
    checkButton.disabled = false;
    return;
  }
  if (!info || info.available !== true) {
    status.textContent = `You're on the latest version (v${info && info.current_version ? info.current_version : '?'}).`;
    checkButton.disabled = false;
    return;
  }
  let entries = [];
  try {
    entries = parseReleaseNotes(await fetchReleaseNotes(), info.current_version);
  } catch (e) {
    console.warn('release notes:', errorText(e));
  }
  status.textContent = '';
  setHtml(card, renderUpdateCardHtml(info, entries));
  card.hidden = false;
  wireUpdateCard(card, checkButton);
}

export async function openSettings() {
  let info;
  try {
    info = await invoke('catalogue_info', {});
  } catch (e) {
    alert('Failed to read catalogue info: ' + errorText(e));
    return;
  }
  const { backdrop, close } = openModal('Settings', settingsBody(info), 640);
  backdrop.classList.add('settings-backdrop');
  const $in = (sel) => backdrop.querySelector(sel);

  const scanMode = $in('#set-scan-mode');
  scanMode.value = readStored(SCAN_MODE_KEY, 'auto') === 'hdd' ? 'hdd' : 'auto';
  scanMode.addEventListener('change', () => writeStored(SCAN_MODE_KEY, scanMode.value));

  $in('[data-act=move]').addEventListener('click', () => changeLocation(info, close));
  $in('[data-act=reset]')?.addEventListener('click', () => resetLocation(close));

  const checkButton = $in('[data-act=check]');
  checkButton.addEventListener('click', () =>
    checkForUpdates(checkButton, $in('[data-role=update-status]'), $in('[data-role=update-card]')));

  showTools($in('[data-role=tools]'));
  showService($in('[data-role=service]'));
}
