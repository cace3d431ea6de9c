// The ingest dialog: preview a card or folder, pick files, copy them into a dated sub-folder of the
// library (stamping an IPTC template on the way), then catalogue exactly the copies as a source.
import { bridge, errorText, invoke } from '../base/bridge.js';
import { askText, openModal } from '../base/dialogs.js';
import { humanBytes } from '../base/format.js';
import { html, setHtml } from '../base/html.js';
import { icon } from '../base/icons.js';
import { readStored, state, writeStored } from '../base/state.js';
import { refreshSources, selectSourceOrSet } from '../data/places.js';
import { pickFolder } from './folder-picker.js';

const KEYS = {
  dest: 'tvx-ingest-dest',
  subfolder: 'tvx-ingest-subfolder',
  skipDupes: 'tvx-ingest-skipdupes',
  tile: 'tvx-ingest-tile',
  profiles: 'tvx-ingest-profiles',
  lastProfile: 'tvx-ingest-last-profile',
};
const DEFAULT_SUBFOLDER = '{YYYY}-{MM}-{DD}_{HH}{mm}';
const THUMB_WORKERS = 8;

const two = (n) => String(n).padStart(2, '0');

// {YYYY} {MM} {DD} {HH} {mm} {ss} from the local clock; tokens are case-sensitive, other text stays.
function expandIngestTokens(pattern, now = new Date()) {
  const values = {
    '{YYYY}': String(now.getFullYear()),
    '{MM}': two(now.getMonth() + 1),
    '{DD}': two(now.getDate()),
    '{HH}': two(now.getHours()),
    '{mm}': two(now.getMinutes()),
    '{ss}': two(now.getSeconds()),
  };
  return String(pattern).replace(/\{YYYY\}|\{MM\}|\{DD\}|\{HH\}|\{mm\}|\{ss\}/g, (t) => values[t]);
}

function readProfiles() {
  try {
    const list = JSON.parse(readStored(KEYS.profiles, '[]'));
    return Array.isArray(list) ? list.filter((p) => p && typeof p.name === 'string') : [];
  } catch {
    return [];
  }
}

function writeProfiles(list) {
  writeStored(KEYS.profiles, JSON.stringify(list));
}

function defaultDestination() {
  const stored = readStored(KEYS.dest, null);
  if (stored !== null) return stored;
  const src = state.nav.sources.find((s) => s.id === state.nav.selectedSourceId);
  return src ? String(src.root_path ?? '') : '';
}

function tileHtml(c, i) {
  const dupTitle = c.duplicate ? ' — already in catalogue (name+size match)' : '';
  let face = '';
  if (c.is_video) face = icon('video', 'kind-icon');
  else if (c.is_pdf) face = icon('pdf', 'kind-icon');
  return html`<div class="ing-tile" data-i="${i}" title="${c.filename + dupTitle}">
    <div class="ing-thumb">${face}</div>
    <span class="ing-check"></span>
    ${c.duplicate ? html`<span class="ing-dup">DUP</span>` : ''}
    <div class="ing-name">${c.filename}</div>
  </div>`;
}

function dialogHtml() {
  return html`
    <div class="ing">
      <div class="ing-row">
        <button class="btn primary ing-choose">Choose card / folder…</button>
        <span class="ing-source-label">Nothing selected yet</span>
        <label class="ing-check-label"><input type="checkbox" class="ing-skipdupes"> Don't import suspected duplicates</label>
      </div>
      <div class="ing-files" hidden>
        <div class="ing-row">
          <span class="ing-count"></span>
          <button class="btn ing-all">All</button>
          <button class="btn ing-new">New only</button>
          <button class="btn ing-none">None</button>
          <input type="range" class="ing-size" min="100" max="280" step="20" title="Thumbnail size">
        </div>
        <div class="ing-grid"></div>
      </div>
      <div class="ing-section">Ingest profile</div>
      <div class="ing-row">
        <select class="ing-profile"></select>
        <button class="btn ing-profile-save" title="Save current destination + subfolder + template as a reusable profile">Save as…</button>
        <button class="btn ing-profile-delete" title="Delete selected profile">✕</button>
      </div>
      <div class="ing-section">Ingest into</div>
      <div class="ing-row">
        <input type="text" class="ing-dest" placeholder="Destination folder (inside a source)" spellcheck="false" autocomplete="off">
        <button class="btn ing-browse">Browse…</button>
      </div>
      <div class="ing-section">Subfolder name <span class="muted">tokens: {YYYY} {MM} {DD} {HH} {mm} {ss}</span></div>
      <input type="text" class="ing-sub" spellcheck="false" autocomplete="off">
      <div class="ing-preview muted"></div>
      <div class="ing-section">Apply IPTC caption template</div>
      <select class="ing-template"><option value="">None</option></select>
      <div class="ing-row ing-actions">
        <button class="btn primary ing-run" disabled>Ingest</button>
        <button class="btn ing-cancel" hidden>Cancel</button>
        <span class="ing-status"></span>
        <span class="ing-cataloguing muted"></span>
      </div>
    </div>`;
}

export async function openIngestDialog() {
  await new IngestDialog().start();
}

// One opening of the dialog: its controls, the files of the chosen card or folder with which of them
// are picked, and the run.
class IngestDialog {
  constructor() {
    this.modal = openModal('Ingest from card or folder', dialogHtml(), 960);
    const $q = (sel) => this.modal.backdrop.querySelector(sel);
    this.$q = $q;
    this.el = {
      label: $q('.ing-source-label'),
      skip: $q('.ing-skipdupes'),
      files: $q('.ing-files'),
      count: $q('.ing-count'),
      size: $q('.ing-size'),
      grid: $q('.ing-grid'),
      profile: $q('.ing-profile'),
      dest: $q('.ing-dest'),
      sub: $q('.ing-sub'),
      preview: $q('.ing-preview'),
      template: $q('.ing-template'),
      run: $q('.ing-run'),
      cancel: $q('.ing-cancel'),
      status: $q('.ing-status'),
      cataloguing: $q('.ing-cataloguing'),
    };
    this.candidates = [];
    this.picked = [];
    this.skipped = [];
    // A newer card or folder ends the thumbnail loading of the one before.
    this.thumbGeneration = 0;
    this.running = false;
  }

  // The last choices come back, the templates are listed, then the controls answer.
  async start() {
    const { el } = this;
    el.skip.checked = readStored(KEYS.skipDupes, '1') !== '0';
    const tile = Number.parseInt(readStored(KEYS.tile, '150'), 10);
    el.size.value = String(Number.isFinite(tile) ? tile : 150);
    this.setTileSize(el.size.value);
    el.dest.value = defaultDestination();
    el.sub.value = readStored(KEYS.subfolder, '') || DEFAULT_SUBFOLDER;
    await this.listTemplates();
    const last = readStored(KEYS.lastProfile, null);
    this.drawProfiles(last);
    if (last !== null && readProfiles().some((p) => p.name === last)) this.applyProfile(last);
    this.drawPreview();
    this.drawCounts();
    this.wire();
  }

  // Drawing ------------------------------------------------------------------------------------------

  subfolder() {
    const pattern = this.el.sub.value.trim();
    return expandIngestTokens(pattern === '' ? DEFAULT_SUBFOLDER : pattern);
  }

  drawPreview() {
    const dest = this.el.dest.value.trim();
    const sep = dest !== '' && !dest.endsWith('/') ? '/' : '';
    this.el.preview.textContent = 'Will land in: ' + (dest || '…') + sep + this.subfolder();
  }

  drawCounts() {
    const { candidates, el } = this;
    const n = candidates.length;
    const d = candidates.filter((c) => c.duplicate).length;
    const size = candidates.reduce((sum, c) => sum + (Number(c.size_bytes) || 0), 0);
    const p = this.picked.filter(Boolean).length;
    el.count.textContent = `${n} file${n === 1 ? '' : 's'} · ${humanBytes(size)} · ${n - d} new · ${d} suspected duplicate${d === 1 ? '' : 's'} · ${p} selected`;
    el.run.disabled = !(p > 0 && el.dest.value.trim() !== '') || this.running;
  }

  drawPicks() {
    this.el.grid.querySelectorAll('.ing-tile').forEach((tile) => {
      const i = Number(tile.dataset.i);
      tile.classList.toggle('picked', this.picked[i]);
      tile.classList.toggle('skipped', !this.picked[i] && this.skipped[i]);
    });
    this.drawCounts();
  }

  // Every file picked, or with "Don't import suspected duplicates" ticked, all but those.
  pickDefaults() {
    const skip = this.el.skip.checked;
    this.picked = this.candidates.map((c) => !(skip && c.duplicate));
    this.skipped = this.candidates.map((c) => skip && c.duplicate);
    this.drawPicks();
  }

  togglePick(i) {
    this.picked[i] = !this.picked[i];
    this.skipped[i] = false;
    this.drawPicks();
  }

  setTileSize(px) {
    this.el.grid.style.setProperty('--ing-tile', px + 'px');
  }

  // Templates and profiles --------------------------------------------------------------------------

  async listTemplates() {
    try {
      const templates = await invoke('list_iptc_templates', {});
      if (Array.isArray(templates)) {
        setHtml(this.el.template, html`<option value="">None</option>${templates.map((t) =>
          html`<option value="${String(t.id)}">${t.name}</option>`)}`);
      }
    } catch (e) {
      console.warn('list_iptc_templates:', errorText(e));
    }
  }

  drawProfiles(selectedName) {
    const profiles = readProfiles();
    setHtml(this.el.profile, html`<option value="">— no profile —</option>${profiles.map((p) =>
      html`<option value="${p.name}">${p.name}</option>`)}`);
    this.el.profile.value = profiles.some((p) => p.name === selectedName) ? selectedName : '';
  }

  applyProfile(name) {
    const p = readProfiles().find((x) => x.name === name);
    if (!p) return;
    const { el } = this;
    writeStored(KEYS.lastProfile, p.name);
    el.dest.value = p.dest ?? '';
    el.sub.value = p.sub ? p.sub : DEFAULT_SUBFOLDER;
    const tpl = String(p.tpl ?? '');
    if ([...el.template.options].some((o) => o.value === tpl)) el.template.value = tpl;
    this.drawPreview();
    this.drawCounts();
  }

  async saveProfile() {
    const name = await askText('Save ingest profile',
      'Name this profile (destination + subfolder pattern + caption template):', '', 'Save');
    if (name === null || name.trim() === '') return;
    const { el } = this;
    const entry = { name: name.trim(), dest: el.dest.value.trim(), sub: el.sub.value.trim(), tpl: el.template.value };
    writeProfiles([...readProfiles().filter((p) => p.name !== entry.name), entry]);
    writeStored(KEYS.lastProfile, entry.name);
    this.drawProfiles(entry.name);
  }

  deleteProfile() {
    const name = this.el.profile.value;
    if (name === '') return;
    writeProfiles(readProfiles().filter((p) => p.name !== name));
    if (readStored(KEYS.lastProfile, null) === name) {
      try { localStorage.removeItem(KEYS.lastProfile); } catch { /* storage off: nothing was kept */ }
    }
    this.drawProfiles(null);
  }

  // The card or folder and the destination ------------------------------------------------------------

  async chooseSource() {
    const folder = await pickFolder({ title: 'Pick the card or folder to ingest from' });
    if (folder === null) return;
    const { el } = this;
    el.label.textContent = `${folder} — scanning…`;
    this.thumbGeneration += 1;
    let list;
    try {
      list = await invoke('ingest_preview', { sourceDir: folder });
    } catch (e) {
      alert('Scan failed: ' + errorText(e));
      return;
    }
    el.label.textContent = folder;
    this.candidates = Array.isArray(list) ? list : [];
    setHtml(el.grid, html`${this.candidates.map(tileHtml)}`);
    el.files.hidden = false;
    this.pickDefaults();
    this.loadThumbs(this.thumbGeneration);
  }

  async loadThumbs(generation) {
    let next = 0;
    const worker = async () => {
      while (generation === this.thumbGeneration && next < this.candidates.length) {
        const i = next++;
        const c = this.candidates[i];
        if (c.is_video || c.is_pdf) continue;
        let url;
        try {
          url = await invoke('ingest_thumb', { path: c.path });
        } catch {
          continue;
        }
        if (generation !== this.thumbGeneration) return;
        const face = this.el.grid.querySelector(`.ing-tile[data-i="${i}"] .ing-thumb`);
        if (face && typeof url === 'string') {
          const img = document.createElement('img');
          img.alt = '';
          img.src = url;
          face.replaceChildren(img);
        }
      }
    };
    await Promise.all(Array.from({ length: THUMB_WORKERS }, worker));
  }

  async browseDestination() {
    const { el } = this;
    const folder = await pickFolder({
      title: 'Where should the ingested photos live?',
      startPath: el.dest.value.trim() || null,
      allowCreate: true,
    });
    if (folder === null) return;
    el.dest.value = folder;
    this.drawPreview();
    this.drawCounts();
  }

  // The run -----------------------------------------------------------------------------------------------

  showRunning(on) {
    const { el } = this;
    this.running = on;
    el.cancel.hidden = !on;
    el.cancel.disabled = false;
    el.cancel.textContent = 'Cancel';
    if (on) {
      el.run.disabled = true;
      el.cataloguing.textContent = '';
    } else {
      this.drawCounts();
    }
  }

  async run() {
    const { el } = this;
    const files = this.candidates.filter((_, i) => this.picked[i]).map((c) => c.path);
    const destRoot = el.dest.value.trim();
    const subfolder = this.subfolder();
    const templateId = el.template.value === '' ? null : Number(el.template.value);
    writeStored(KEYS.dest, destRoot);
    writeStored(KEYS.subfolder, el.sub.value.trim());

    this.showRunning(true);
    let unlisten = null;
    try {
      unlisten = await bridge.listen('ingest-progress', (ev) => {
        const p = ev?.payload ?? {};
        const done = Number(p.done) || 0;
        const total = Number(p.total) || 0;
        el.status.textContent = done < total ? `Copying ${done + 1}/${total} — ${p.current ?? ''}` : 'Finishing…';
      });
    } catch (e) {
      console.warn('listen ingest-progress:', errorText(e));
    }
    let result;
    try {
      result = await invoke('ingest_run', { files, destRoot, subfolder, templateId });
    } catch (e) {
      el.status.textContent = 'Failed: ' + errorText(e);
      return;
    } finally {
      if (unlisten) unlisten();
      this.showRunning(false);
    }
    if (result.cancelled) {
      el.status.textContent = `Cancelled — ${result.copied} copied before stopping`;
      return;
    }
    el.status.textContent = `${result.copied} ingested` + (result.failed ? `, ${result.failed} failed` : '') + ' ✓';
    await this.catalogue(result, destRoot);
  }

  // Exactly the copies become a source, which the library then shows.
  async catalogue(result, destRoot) {
    this.el.cataloguing.textContent = `Cataloguing ${result.copied}…`;
    this.el.run.disabled = true;
    let sourceId;
    try {
      sourceId = await invoke('ingest_index', { paths: result.paths, destRoot: result.dest || destRoot });
    } catch (e) {
      alert('Catalogue failed: ' + errorText(e));
      this.modal.close();
      return;
    }
    await refreshSources();
    this.modal.close();
    await selectSourceOrSet(sourceId, null);
  }

  cancel() {
    invoke('ingest_cancel', {}).catch(() => {});
    this.el.cancel.disabled = true;
    this.el.cancel.textContent = 'Cancelling…';
  }

  // Wiring ----------------------------------------------------------------------------------------------

  wire() {
    const { el, $q } = this;
    $q('.ing-choose').addEventListener('click', () => this.chooseSource());
    el.skip.addEventListener('change', () => {
      writeStored(KEYS.skipDupes, el.skip.checked ? '1' : '0');
      this.pickDefaults();
    });
    el.grid.addEventListener('click', (e) => {
      const t = e.target instanceof Element ? e.target.closest('.ing-tile') : null;
      if (t) this.togglePick(Number(t.dataset.i));
    });
    $q('.ing-all').addEventListener('click', () => {
      this.picked = this.candidates.map(() => true);
      this.skipped = this.candidates.map(() => false);
      this.drawPicks();
    });
    $q('.ing-none').addEventListener('click', () => {
      this.picked = this.candidates.map(() => false);
      this.drawPicks();
    });
    $q('.ing-new').addEventListener('click', () => {
      this.picked = this.candidates.map((c) => !c.duplicate);
      this.drawPicks();
    });
    el.size.addEventListener('input', () => {
      this.setTileSize(el.size.value);
      writeStored(KEYS.tile, el.size.value);
    });
    el.profile.addEventListener('change', () => { if (el.profile.value !== '') this.applyProfile(el.profile.value); });
    $q('.ing-profile-save').addEventListener('click', () => this.saveProfile());
    $q('.ing-profile-delete').addEventListener('click', () => this.deleteProfile());
    el.dest.addEventListener('input', () => { this.drawPreview(); this.drawCounts(); });
    el.sub.addEventListener('input', () => this.drawPreview());
    $q('.ing-browse').addEventListener('click', () => this.browseDestination());
    el.run.addEventListener('click', () => this.run());
    el.cancel.addEventListener('click', () => this.cancel());
  }
}
