// The caption editor: a caption template of up to 13 fields with variables such as {filename},
// previewed for the first selected photo and applied by the core to every selected photo.
import { errorText, invoke } from '../base/bridge.js';
import { askText, openModal } from '../base/dialogs.js';
import { plural } from '../base/format.js';
import { html } from '../base/html.js';
import { loadPhotosForSelected } from '../data/paging.js';
import { selectedIds } from '../data/selection.js';
import { fieldMapFrom, fieldText } from './info-panel.js';

const CAPTION_VARS = Object.freeze([
  ['{filename}', 'DSC_1234.CR3'],
  ['{basename}', 'DSC_1234'],
  ['{date}', 'capture date'],
  ['{time}', 'capture time'],
  ['{year}', '2026'],
  ['{month}', '08'],
  ['{day}', '31'],
  ['{today}', 'today\'s date'],
  ['{seq}', '001, 002…'],
  ['{width}', 'px'],
  ['{height}', 'px'],
]);

const CAPTION_FIELDS = Object.freeze([
  { key: 'caption', label: 'Description / Caption', multi: true },
  { key: 'headline', label: 'Headline' },
  { key: 'title', label: 'Title / Object Name' },
  { key: 'keywords', label: 'Keywords (comma-separated)', kind: 'list' },
  { key: 'byline', label: 'Creator / Photographer' },
  { key: 'credit', label: 'Credit' },
  { key: 'source', label: 'Source' },
  { key: 'copyright', label: 'Copyright' },
  { key: 'city', label: 'City' },
  { key: 'state', label: 'County / State' },
  { key: 'country', label: 'Country' },
  { key: 'instructions', label: 'Special Instructions', multi: true },
  { key: 'trans_ref', label: 'Trans Ref / Job ID' },
]);

const PREVIEW_DELAY_MS = 200;
const CLOSE_AFTER_APPLY_MS = 1600;
const PREVIEW_EMPTY = 'Type something to see it resolved.';

function fieldHtml(f) {
  const id = 'cap-f-' + f.key;
  return html`<div class="cap-field"><label for="${id}">${f.label}</label>${f.multi
    ? html`<textarea id="${id}" data-key="${f.key}" rows="3"></textarea>`
    : html`<input id="${id}" data-key="${f.key}" type="text" autocomplete="off">`}</div>`;
}

export function openCaptionEditor() {
  // Taken once: changing the grid's selection later does not change what is applied.
  const ids = selectedIds();
  const n = ids.length;
  if (n === 0) {
    alert('Select the photos you want to caption first.');
    return;
  }
  const photos = `${n} photo${plural(n)}`;
  const { backdrop, close } = openModal(html`Caption editor — ${photos}`, html`<div class="cap-editor">
    <div class="cap-row">
      <select class="cap-template"><option value="">— start from blank —</option></select>
      <button class="btn" data-act="save-as">Save as…</button>
    </div>
    <div class="cap-hint">Variables: ${CAPTION_VARS.map(([v, tip]) => html`<span class="cap-var" title="${tip}">${v}</span> `)}— click to insert. Fields can reference each other, e.g. {headline} inside the caption.</div>
    <div class="cap-fields">${CAPTION_FIELDS.map(fieldHtml)}</div>
    <label class="cap-overwrite"><input type="checkbox" checked> Overwrite existing values (unticked: only fill empty fields)</label>
    <div class="cap-preview-box">
      <div class="cap-preview-head">Preview — first selected photo</div>
      <div class="cap-preview">${PREVIEW_EMPTY}</div>
    </div>
    <div class="cap-actions">
      <button class="btn primary" data-act="apply">Apply to ${photos}</button>
      <span class="cap-status"></span>
    </div>
  </div>`, 720);

  const q = (sel) => backdrop.querySelector(sel);
  const inputs = new Map([...backdrop.querySelectorAll('[data-key]')].map((el) => [el.dataset.key, el]));
  const chooser = q('.cap-template');
  const preview = q('.cap-preview');
  const status = q('.cap-status');
  const applyBtn = q('[data-act=apply]');
  const overwrite = q('.cap-overwrite input');
  const open = () => backdrop.isConnected;
  const readTemplate = () => fieldMapFrom(CAPTION_FIELDS, (key) => inputs.get(key)?.value);

  let templates = [];
  invoke('list_iptc_templates', {}).then((list) => {
    templates = Array.isArray(list) ? list : [];
    for (const [i, t] of templates.entries()) {
      const opt = document.createElement('option');
      opt.value = String(i);
      opt.textContent = t.name;
      chooser.appendChild(opt);
    }
  }, () => { /* the blank entry alone */ });

  // Preview: one request per pause; a reply overtaken by a later request is dropped.
  let timer = null;
  let asked = 0;
  const schedulePreview = () => {
    clearTimeout(timer);
    timer = setTimeout(runPreview, PREVIEW_DELAY_MS);
  };
  async function runPreview() {
    if (!open()) return;
    const tmpl = readTemplate();
    const ticket = ++asked;
    if (Object.keys(tmpl).length === 0) {
      preview.textContent = PREVIEW_EMPTY;
      return;
    }
    try {
      const out = await invoke('caption_preview', { photoId: ids[0], templateJson: JSON.stringify(tmpl) });
      if (!open() || ticket !== asked) return;
      const entries = out && typeof out === 'object' ? Object.entries(out) : [];
      preview.textContent = entries.map(([k, v]) => `${k}: ${fieldText(v)}`).join('\n');
    } catch (e) {
      if (open() && ticket === asked) preview.textContent = errorText(e);
    }
  }

  let lastField = null;
  for (const el of inputs.values()) {
    el.addEventListener('focus', () => { lastField = el; });
    el.addEventListener('input', schedulePreview);
  }
  for (const chip of backdrop.querySelectorAll('.cap-var')) {
    // Keeps the focus (and the caret) in the field while the chip is pressed.
    chip.addEventListener('mousedown', (e) => e.preventDefault());
    chip.addEventListener('click', () => {
      const field = lastField ?? inputs.get('caption');
      const token = chip.textContent;
      const start = field.selectionStart ?? field.value.length;
      const end = field.selectionEnd ?? start;
      field.setRangeText(token, start, end, 'end');
      field.focus();
      schedulePreview();
    });
  }

  chooser.addEventListener('change', () => {
    const t = templates[Number(chooser.value)];
    if (chooser.value === '' || !t) return;
    let map;
    try {
      map = JSON.parse(t.fields_json);
    } catch {
      return;
    }
    if (!map || typeof map !== 'object' || Array.isArray(map)) return;
    for (const [key, el] of inputs) el.value = fieldText(map[key]);
    schedulePreview();
  });

  q('[data-act=save-as]').addEventListener('click', async () => {
    const answer = await askText('Save caption template', 'Template name:', '', 'Save');
    if (answer === null || answer.trim() === '' || !open()) return;
    const name = answer.trim();
    try {
      await invoke('save_iptc_template', { name, fieldsJson: JSON.stringify(readTemplate()) });
      status.textContent = `Template "${name}" saved.`;
    } catch (e) {
      status.textContent = 'Save failed: ' + errorText(e);
    }
  });

  applyBtn.addEventListener('click', async () => {
    const tmpl = readTemplate();
    if (Object.keys(tmpl).length === 0) {
      status.textContent = 'Nothing to apply — fill at least one field.';
      return;
    }
    applyBtn.disabled = true;
    status.textContent = `Writing ${n}…`;
    let r;
    try {
      r = await invoke('caption_apply', { photoIds: ids, templateJson: JSON.stringify(tmpl), overwrite: overwrite.checked });
    } catch (e) {
      applyBtn.disabled = false;
      status.textContent = errorText(e);
      return;
    }
    const count = (v) => Number(v) || 0;
    let line = `${count(r?.written)} written to file`;
    if (count(r?.indexed_only) !== 0) line += `, ${count(r.indexed_only)} catalogue-only`;
    if (count(r?.failed) !== 0) line += `, ${count(r.failed)} failed`;
    status.textContent = line + ' ✓';
    loadPhotosForSelected();
    setTimeout(close, CLOSE_AFTER_APPLY_MS);
  });
}
