// The info panel: one photo at a time beside a form of its IPTC fields, stepping through the grid's
// photos, with an IPTC clipboard and named templates. Every save goes through `save_iptc`, which
// writes a JPEG that is on disk first and then the catalogue. The clipboard group of the state is
// written here only.
import { errorText, invoke } from '../base/bridge.js';
import { askText, mountBackdrop, pushLayer } from '../base/dialogs.js';
import { humanBytes, plural, shortDate, shownSize } from '../base/format.js';
import { html, setHtml } from '../base/html.js';
import { closeContextMenu, menuItems, menuOpenFor, placeMenu } from '../base/menu.js';
import { state } from '../base/state.js';
import { cachedThumb } from '../base/thumbs.js';
import { photoById, setLoadedIptc } from '../data/paging.js';

const IPTC_GROUPS = Object.freeze([
  {
    title: 'Image Content',
    fields: [
      { key: 'caption', label: 'Description / Caption', kind: 'textarea' },
      { key: 'alt_text', label: 'Alt Text', kind: 'text' },
      { key: 'caption_writer', label: 'Description Writer', kind: 'text' },
      { key: 'headline', label: 'Headline', kind: 'text' },
      { key: 'title', label: 'Title / Object Name', kind: 'text' },
      { key: 'keywords', label: 'Keywords', kind: 'list', hint: 'Comma-separated' },
      { key: 'persons_shown', label: 'Persons Shown', kind: 'text' },
      { key: 'trans_ref', label: 'Trans Ref / Job ID', kind: 'text' },
      { key: 'instructions', label: 'Special Instructions', kind: 'textarea' },
    ],
  },
  {
    title: 'Image Rights',
    fields: [
      { key: 'byline', label: 'Creator / Photographer (By-line)', kind: 'text' },
      { key: 'byline_title', label: 'Creator\'s Job Title', kind: 'text' },
      { key: 'credit', label: 'Credit', kind: 'text' },
      { key: 'source', label: 'Source', kind: 'text' },
      { key: 'copyright', label: 'Copyright', kind: 'text' },
      { key: 'rights_url', label: 'Copyright URL', kind: 'text' },
      { key: 'rights_usage', label: 'Rights Usage Terms', kind: 'textarea' },
    ],
  },
  {
    title: 'Event & Location',
    fields: [
      { key: 'event', label: 'Event', kind: 'text' },
      { key: 'date_created', label: 'Date Created', kind: 'text', hint: 'YYYYMMDD or free text' },
      { key: 'time_created', label: 'Time Created', kind: 'text', hint: 'HHMMSS±HHMM' },
      { key: 'sub_location', label: 'Sub-location', kind: 'text' },
      { key: 'city', label: 'City', kind: 'text' },
      { key: 'province', label: 'State / Province', kind: 'text' },
      { key: 'country', label: 'Country', kind: 'text' },
      { key: 'country_code', label: 'ISO Country Code', kind: 'text' },
    ],
  },
]);

const IPTC_FIELDS = IPTC_GROUPS.flatMap((g) => g.fields);

const STATUS_START = 'Edits save to the JPEG on disk (IPTC APP13) + local catalogue.';
const PASTE_EMPTY_TITLE = 'Nothing on the IPTC clipboard yet — hit Copy first';

// ---- field maps, shared with the caption editor ------------------------------------------------------

// "a, , b ,c" -> ["a", "b", "c"].
const fieldsText = (n) => `${n} field${plural(n)}`;
const listParts = (text) => String(text).split(',').map((s) => s.trim()).filter((s) => s !== '');

// How a stored value reads in an input: a list joined with ", ", nothing for absent or null.
export function fieldText(value) {
  if (value === null || value === undefined) return '';
  if (Array.isArray(value)) return value.join(', ');
  return String(value);
}

// A field map read from inputs: only fields with a trimmed value; lists split into their parts.
export function fieldMapFrom(fields, valueOf) {
  const map = {};
  for (const f of fields) {
    const text = String(valueOf(f.key) ?? '').trim();
    if (text === '') continue;
    if (f.kind === 'list') {
      const parts = listParts(text);
      if (parts.length > 0) map[f.key] = parts;
    } else {
      map[f.key] = text;
    }
  }
  return map;
}

// A stored field map's text as an object; anything that is not a JSON object reads as empty.
function storedMap(text) {
  if (typeof text !== 'string' || text === '') return {};
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

const fieldCount = (map) => Object.keys(map).length;

// ---- the editor ------------------------------------------------------------------------------------

// The one open editor, or null.
let editor = null;

function fileExtensionUpper(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  return dot < 0 ? '' : text.slice(dot + 1).toUpperCase();
}

function fieldHtml(f) {
  const id = 'iptc-f-' + f.key;
  const input = f.kind === 'textarea'
    ? html`<textarea id="${id}" data-key="${f.key}" rows="3"></textarea>`
    : html`<input id="${id}" data-key="${f.key}" type="text" autocomplete="off">`;
  return html`<div class="iptc-field${f.kind === 'textarea' ? ' wide' : ''}">
    <label for="${id}">${f.label}</label>${input}${f.hint ? html`<div class="iptc-hint">${f.hint}</div>` : ''}</div>`;
}

function editorMarkup() {
  return html`<div class="iptc-card" role="dialog" aria-modal="true">
    <div class="iptc-head">
      <span class="iptc-name"></span>
      <span class="iptc-pos"></span>
      <button class="iptc-close" title="Close (Esc)">×</button>
    </div>
    <div class="iptc-main">
      <div class="iptc-form-col">
        <div class="iptc-meta">
          <div><span class="iptc-meta-label">Captured</span><span class="iptc-meta-captured"></span></div>
          <div><span class="iptc-meta-label">Dimensions</span><span class="iptc-meta-dims"></span></div>
          <div><span class="iptc-meta-label">Size</span><span class="iptc-meta-size"></span></div>
        </div>
        ${IPTC_GROUPS.map((g) => html`<div class="iptc-group">
          <div class="iptc-group-title">${g.title}</div>
          <div class="iptc-grid">${g.fields.map(fieldHtml)}</div></div>`)}
      </div>
      <div class="iptc-preview"></div>
    </div>
    <div class="iptc-foot">
      <button class="btn" data-act="clear" title="Clear all fields">Clear</button>
      <button class="btn" data-act="copy" title="Copy IPTC to clipboard">Copy</button>
      <button class="btn" data-act="paste">Paste</button>
      <button class="btn" data-act="load" title="Load a saved template">Load ▾</button>
      <button class="btn" data-act="save-as" title="Save current fields as a template">Save as…</button>
      <span class="iptc-status"></span>
      <button class="btn" data-act="prev" title="Previous — no save (PageUp)">‹</button>
      <button class="btn" data-act="next" title="Next — no save (PageDown)">›</button>
      <button class="btn" data-act="save-prev" title="Save &amp; previous (Alt+←)">‹ Save &amp; Prev</button>
      <button class="btn" data-act="save-next" title="Save &amp; next (Alt+→)">Save &amp; Next ›</button>
      <button class="btn primary" data-act="save" title="Save (Ctrl+S)">Save</button>
    </div>
  </div>`;
}

// The photos of `ids`, from the grid where it holds them, else from the catalogue.
async function photosOf(ids) {
  const out = [];
  for (const id of ids) {
    out.push(photoById(id) ?? await invoke('photo_by_id', { photoId: id }));
  }
  return out;
}

// Opens the editor. `photoIds[0]` is the photo shown first; the editor steps through the grid's
// loaded photos, or, standalone or when the grid does not hold that photo, through the photos of
// `photoIds` only.
export async function openInfoPanel(photoIds, { standalone = false } = {}) {
  const ids = (Array.isArray(photoIds) ? photoIds : [photoIds]).map(Number).filter(Number.isInteger);
  if (ids.length === 0) return;
  let list = state.library.photos;
  let start = list.findIndex((p) => p.id === ids[0]);
  try {
    // A photo the grid has not loaded (the map shows photos of every source) stands alone.
    if (standalone || start < 0) {
      list = await photosOf(ids);
      start = 0;
    }
  } catch (e) {
    alert('Open failed: ' + errorText(e));
    return;
  }
  closeInfoPanel();

  const backdrop = mountBackdrop('iptc-backdrop', editorMarkup());
  const q = (sel) => backdrop.querySelector(sel);
  const session = {
    backdrop,
    list,
    index: -1,
    // Bumped for every photo shown; a reply carrying an older value is for a photo no longer shown.
    shown: 0,
    preview: q('.iptc-preview'),
    status: q('.iptc-status'),
    inputs: new Map([...backdrop.querySelectorAll('[data-key]')].map((el) => [el.dataset.key, el])),
    loadBtn: q('[data-act=load]'),
    pasteBtn: q('[data-act=paste]'),
    leave: null,
  };
  editor = session;
  session.status.textContent = STATUS_START;
  updatePasteButton(session);

  const act = (name, fn) => q(`[data-act=${name}]`).addEventListener('click', fn);
  act('clear', () => clearForm(session));
  act('copy', () => copyFields(session));
  act('paste', () => pasteFields(session));
  act('load', () => toggleTemplateMenu(session));
  act('save-as', () => saveAsTemplate(session));
  act('prev', () => showPhoto(session, session.index - 1));
  act('next', () => showPhoto(session, session.index + 1));
  act('save-prev', () => saveAndStep(session, -1));
  act('save-next', () => saveAndStep(session, +1));
  act('save', () => saveCurrent(session));
  q('.iptc-close').addEventListener('click', closeInfoPanel);
  session.preview.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    const p = session.list[session.index];
    if (p) openEditorContextMenu(e.clientX, e.clientY, p);
  });

  // Keys reach the editor only while it is the top card: a prompt or menu over it takes its own.
  const onKey = (e) => {
    const key = e.key;
    let action = null;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (key === 's' || key === 'S')) action = () => saveCurrent(session);
    else if (e.altKey && key === 'ArrowLeft') action = () => saveAndStep(session, -1);
    else if (e.altKey && key === 'ArrowRight') action = () => saveAndStep(session, +1);
    else if (key === 'PageUp') action = () => showPhoto(session, session.index - 1);
    else if (key === 'PageDown') action = () => showPhoto(session, session.index + 1);
    if (!action) return;
    e.preventDefault();
    action();
  };
  session.leave = pushLayer(backdrop.firstElementChild, { onEscape: closeInfoPanel, onKey });
  showPhoto(session, start);
}

function closeInfoPanel() {
  if (!editor) return;
  if (menuOpenFor(editor.loadBtn)) closeContextMenu();
  editor.leave();
  editor.backdrop.remove();
  editor = null;
}

const isOpen = (session) => editor === session;

function fillForm(session, map) {
  for (const [key, el] of session.inputs) el.value = fieldText(map?.[key]);
}

const readForm = (session) => fieldMapFrom(IPTC_FIELDS, (key) => session.inputs.get(key)?.value);

function setStatus(session, text) {
  if (isOpen(session)) session.status.textContent = text;
}

function showPhoto(session, i) {
  if (!isOpen(session) || !Number.isInteger(i) || i < 0 || i >= session.list.length) return;
  const p = session.list[i];
  session.index = i;
  const ticket = ++session.shown;
  const q = (sel) => session.backdrop.querySelector(sel);
  q('.iptc-name').textContent = `IPTC · ${p.filename ?? ''}`;
  q('.iptc-pos').textContent = `${i + 1} of ${session.list.length}`;
  q('.iptc-meta-captured').textContent = shortDate(p.taken_at);
  q('.iptc-meta-dims').textContent = shownSize(p);
  q('.iptc-meta-size').textContent = humanBytes(p.size_bytes);
  fillForm(session, storedMap(p.iptc_json));

  if (p.is_video) {
    setHtml(session.preview, html`<div class="iptc-video"><span class="iptc-play">▶</span>
      <span class="mono">${fileExtensionUpper(p.filename)}</span><span class="muted">${humanBytes(p.size_bytes)}</span></div>`);
    return;
  }
  const thumb = cachedThumb(p.sha256);
  if (thumb) setHtml(session.preview, html`<img class="iptc-image" alt="" src="${thumb}">`);
  else setHtml(session.preview, html`<div class="iptc-loading">Loading…</div>`);
  loadOriginal(session, ticket, p);
}

// The full image replaces the stand-in once decoded; a reply for another photo, or a failure, is dropped.
async function loadOriginal(session, ticket, p) {
  try {
    const url = await invoke('original_data_url', { photoId: p.id });
    if (!isOpen(session) || session.shown !== ticket) return;
    const img = new Image();
    img.alt = '';
    img.className = 'iptc-image';
    img.src = url;
    await img.decode();
    if (!isOpen(session) || session.shown !== ticket) return;
    session.preview.replaceChildren(img);
    session.backdrop.querySelector('.iptc-meta-dims').textContent = shownSize(p, img);
  } catch {
    // The thumbnail or the loading line stays.
  }
}

// Saves the form into the photo shown; true when it was stored.
async function saveCurrent(session) {
  const p = session.list[session.index];
  if (!p) return false;
  const text = JSON.stringify(readForm(session));
  setStatus(session, 'Saving…');
  try {
    await invoke('save_iptc', { photoId: p.id, iptcJson: text });
  } catch (e) {
    setStatus(session, 'Save failed: ' + errorText(e));
    return false;
  }
  setLoadedIptc(p.id, text);
  // A photo fetched for a standalone opening is the editor's own copy.
  if (p.iptc_json !== text) p.iptc_json = text;
  setStatus(session, `Saved ✓  ${p.filename ?? ''}`);
  return true;
}

// Saves, then moves by `delta` when the save went through; at either end the photo stays.
async function saveAndStep(session, delta) {
  const from = session.index;
  if (!(await saveCurrent(session))) return;
  if (session.index === from) showPhoto(session, from + delta);
}

async function clearForm(session) {
  const yes = await confirm('Clear all fields for the current photo?\n(Nothing is saved until you hit Save.)');
  if (yes && isOpen(session)) fillForm(session, {});
}

function updatePasteButton(session) {
  const clip = state.iptc.clipboard;
  session.pasteBtn.disabled = clip === null;
  session.pasteBtn.title = clip === null ? PASTE_EMPTY_TITLE : `Paste ${fieldsText(fieldCount(clip))}`;
}

function copyFields(session) {
  const map = readForm(session);
  state.iptc.clipboard = map;
  updatePasteButton(session);
  setStatus(session, `Copied ${fieldsText(fieldCount(map))} to IPTC clipboard.`);
}

function pasteFields(session) {
  const clip = state.iptc.clipboard;
  if (clip === null) return;
  fillForm(session, clip);
  setStatus(session, `Pasted ${fieldsText(fieldCount(clip))}. Hit Save to persist.`);
}

// ---- templates ---------------------------------------------------------------------------------------

async function toggleTemplateMenu(session) {
  if (menuOpenFor(session.loadBtn)) { closeContextMenu(); return; }
  await showTemplateMenu(session);
}

async function showTemplateMenu(session) {
  let templates;
  try {
    templates = await invoke('list_iptc_templates', {});
  } catch (e) {
    setStatus(session, 'Load failed: ' + errorText(e));
    return;
  }
  if (!isOpen(session)) return;
  const list = Array.isArray(templates) ? templates : [];
  const r = session.loadBtn.getBoundingClientRect();
  const menu = placeMenu(list.length === 0
    ? html`<div class="ctx-item disabled iptc-tpl-empty">No templates yet. Hit <b>Save as…</b> to create one.</div>`
    : html`${list.map((t, i) => html`<div class="ctx-item iptc-tpl-row" data-index="${i}" title="Last updated ${t.updated_at}">
        <span class="iptc-tpl-name">${t.name}</span><button class="iptc-tpl-del" title="Delete template">×</button></div>`)}`,
  r.left, r.top, { className: 'iptc-tpl-menu', owner: session.loadBtn });
  // Upward, above the button.
  menu.style.top = Math.max(0, r.top - menu.getBoundingClientRect().height - 4) + 'px';
  for (const row of menu.querySelectorAll('.iptc-tpl-row')) {
    const t = list[Number(row.dataset.index)];
    row.addEventListener('click', (e) => {
      if (e.target.closest('.iptc-tpl-del')) return;
      loadTemplate(session, t);
    });
    row.querySelector('.iptc-tpl-del').addEventListener('click', () => deleteTemplate(session, t));
  }
}

function loadTemplate(session, t) {
  let map;
  try {
    map = JSON.parse(t.fields_json);
  } catch (e) {
    closeContextMenu();
    setStatus(session, 'Load failed: ' + errorText(e));
    return;
  }
  fillForm(session, map && typeof map === 'object' && !Array.isArray(map) ? map : {});
  closeContextMenu();
  setStatus(session, `Loaded template "${t.name}" — hit Save to persist.`);
}

async function deleteTemplate(session, t) {
  if (!(await confirm('Delete this template?'))) return;
  try {
    await invoke('delete_iptc_template', { id: t.id });
  } catch (e) {
    setStatus(session, 'Delete failed: ' + errorText(e));
    return;
  }
  if (isOpen(session)) await showTemplateMenu(session);
}

async function saveAsTemplate(session) {
  const answer = await askText('Save IPTC template', 'Template name:', '', 'Save');
  if (answer === null || answer.trim() === '' || !isOpen(session)) return;
  const name = answer.trim();
  try {
    await invoke('save_iptc_template', { name, fieldsJson: JSON.stringify(readForm(session)) });
    setStatus(session, `Template "${name}" saved.`);
  } catch (e) {
    setStatus(session, 'Save template failed: ' + errorText(e));
  }
}

// The IPTC editor's small menu of actions on its photo.
function openEditorContextMenu(x, y, photo) {
  const menu = placeMenu(html`
    <div class="ctx-head">${photo.filename}</div>
    <div class="ctx-item" data-item="reveal">Show in File Manager</div>
    <div class="ctx-item" data-item="default">Open in default app</div>
    <div class="ctx-sep"></div>
    <div class="ctx-item" data-item="name">Copy filename</div>
    <div class="ctx-item" data-item="path">Copy full path</div>`, x, y);
  const log = (e) => console.warn('photo action:', errorText(e));
  menuItems(menu, {
    reveal: () => invoke('reveal_original', { photoId: photo.id }).catch(log),
    default: () => invoke('open_original', { photoId: photo.id }).catch(log),
    name: () => navigator.clipboard.writeText(photo.filename).catch(log),
    path: () => {
      const s = state.nav.sources.find((x) => x.id === photo.source_id);
      const sep = s && s.root_path.includes('\\') ? '\\' : '/';
      const full = s ? s.root_path + sep + photo.relative_path : photo.relative_path;
      return navigator.clipboard.writeText(full).catch(log);
    },
  });
}
