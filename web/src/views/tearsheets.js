// Tearsheets: where the user's work was published and whether it was paid for. One dialog lists the
// records with what is owed and paid; a form adds or edits one; a viewer shows the stored PDF or
// screenshot from the local server. The dialog keeps nothing but what it drew: every change redraws
// from `tearsheet_list`.
import { bridge, errorText, invoke } from '../base/bridge.js';
import { askDanger, openModal } from '../base/dialogs.js';
import { html, setHtml } from '../base/html.js';
import { showPdf } from '../base/pdf-view.js';
import { selectedIds } from '../data/selection.js';

const CURRENCIES = ['GBP', 'USD', 'EUR'];
const CURRENCY_SIGNS = { GBP: '£', USD: '$', EUR: '€' };
const STATUSES = [['unpaid', 'Unpaid'], ['invoiced', 'Invoiced'], ['paid', 'Paid']];

function tsMoney(fee, currency) {
  if (fee === null || fee === undefined) return '—';
  const code = currency || 'GBP';
  const sign = Object.hasOwn(CURRENCY_SIGNS, code) ? CURRENCY_SIGNS[code] : code + ' ';
  return sign + Number(fee).toFixed(2);
}

// Fees are added up per currency, since a pound and a dollar do not add; no fee, or a fee of 0,
// counts in no total. An empty total reads as nothing in pounds.
function tsTotals(list) {
  const owed = new Map();
  const paid = new Map();
  for (const t of list) {
    const fee = Number(t.fee);
    if (t.fee === null || t.fee === undefined || !Number.isFinite(fee) || fee === 0) continue;
    const into = t.status === 'paid' ? paid : owed;
    const code = t.currency || 'GBP';
    into.set(code, (into.get(code) ?? 0) + fee);
  }
  // The offered currencies in their own order, any others after them by code.
  const rank = (code) => (CURRENCIES.includes(code) ? String(CURRENCIES.indexOf(code)) : '9' + code);
  const text = (sums) => (sums.size === 0 ? tsMoney(0, 'GBP')
    : [...sums].sort(([a], [b]) => (rank(a) < rank(b) ? -1 : 1)).map(([code, sum]) => tsMoney(sum, code)).join(' + '));
  return { owed: text(owed), paid: text(paid) };
}

export function openTearsheets() {
  const { backdrop } = openModal('Tearsheets', html`<div class="ts-body">Loading…</div>`, 920);
  drawList(backdrop.querySelector('.ts-body'));
}

function rowHtml(t) {
  const paid = t.status === 'paid';
  return html`<div class="ts-row" data-id="${t.id}">
    <div class="ts-line">
      <span class="ts-kind">${t.kind === 'print' ? 'PRINT' : 'ONLINE'}</span>
      <span class="ts-title"><b>${t.title}</b>${t.publication ? html`<span class="muted"> · ${t.publication}</span>` : ''}</span>
      <span class="ts-date">${t.published_at ?? ''}</span>
      <select class="ts-status">${STATUSES.map(([v, label]) =>
        html`<option value="${v}"${v === t.status ? html` selected` : ''}>${label}</option>`)}</select>
      <span class="ts-money${paid ? ' paid' : ''}">${tsMoney(t.fee, t.currency)}</span>
      ${paid && t.paid_at ? html`<span class="ts-paid">paid ${t.paid_at}</span>` : ''}
      <span class="ts-actions">
        ${t.has_file ? html`<button class="btn" data-act="view">View</button>` : ''}
        ${t.url ? html`<button class="btn" data-act="page">Page ↗</button>` : ''}
        <button class="btn" data-act="links">${t.linked ?? 0} linked ▾</button>
        <button class="btn" data-act="edit">Edit</button>
        <button class="btn danger-text" data-act="delete" title="Delete">✕</button>
      </span>
    </div>
    <div class="ts-links" hidden></div>
  </div>`;
}

async function drawList(body) {
  let list;
  try {
    const reply = await invoke('tearsheet_list', {});
    list = Array.isArray(reply) ? reply : [];
  } catch (e) {
    body.textContent = 'Failed: ' + errorText(e);
    return;
  }
  const totals = tsTotals(list);
  setHtml(body, html`
    <div class="ts-bar">
      <div class="ts-add">
        <button class="btn primary" data-act="add-print">+ Print (PDF)</button>
        <button class="btn primary" data-act="add-online">+ Online (URL)</button>
      </div>
      <div class="ts-totals">Owed: <b class="ts-owed">${totals.owed}</b> · Paid: <b class="ts-paid-total">${totals.paid}</b></div>
    </div>
    ${list.length === 0 ? html`<div class="ts-empty">No tearsheets yet. Add the first PDF or online usage above.</div>`
      : html`<div class="ts-list">${list.map(rowHtml)}</div>`}`);
  const redraw = () => drawList(body);
  body.querySelector('[data-act=add-print]').addEventListener('click', () => tsForm(null, 'print', redraw));
  body.querySelector('[data-act=add-online]').addEventListener('click', () => tsForm(null, 'online', redraw));
  for (const row of body.querySelectorAll('.ts-row')) {
    const t = list.find((x) => x.id === Number(row.dataset.id));
    wireRow(row, t, redraw);
  }
}

function wireRow(row, t, redraw) {
  const act = (name, fn) => row.querySelector(`[data-act=${name}]`)?.addEventListener('click', fn);
  row.querySelector('.ts-status').addEventListener('change', async (e) => {
    try {
      await invoke('tearsheet_update', { id: t.id, status: e.target.value });
    } catch (err) {
      alert('Update failed: ' + errorText(err));
    }
    redraw();
  });
  act('view', () => viewFile(t));
  act('page', () => invoke('open_url', { url: t.url }).catch(() => {}));
  act('links', () => toggleLinks(row.querySelector('.ts-links'), t, redraw));
  act('edit', () => tsForm(t, t.kind, redraw));
  act('delete', async () => {
    const yes = await askDanger('Delete tearsheet?',
      'This removes the record and its stored PDF/screenshot. Photos stay untouched.', 'Delete');
    if (!yes) return;
    try {
      await invoke('tearsheet_delete', { id: t.id });
    } catch (e) {
      alert(errorText(e));
    }
    redraw();
  });
}

async function viewFile(t) {
  let url;
  try {
    url = await invoke('tearsheet_file_url', { id: t.id });
  } catch (e) {
    console.warn('tearsheet_file_url:', errorText(e));
    return;
  }
  if (typeof url !== 'string' || url === '') return;
  if (t.kind === 'print') {
    // Drawn by the page: the window's web view shows a PDF in a frame as a blank page.
    const shown = new AbortController();
    const { backdrop } = openModal('Tearsheet PDF', html`<div class="ts-pdf">Loading…</div>`, 980, () => shown.abort());
    const box = backdrop.querySelector('.ts-pdf');
    showPdf(box, url, shown.signal).catch((e) => {
      if (!shown.signal.aborted) box.textContent = 'Could not open: ' + errorText(e);
    });
  } else {
    openModal('Screenshot', html`<img class="ts-shot" src="${url}" alt="Screenshot">`, 980);
  }
}

async function toggleLinks(box, t, redraw) {
  if (!box.hidden) { box.hidden = true; return; }
  box.hidden = false;
  box.textContent = 'Loading…';
  let items = [];
  try {
    const reply = await invoke('tearsheet_items', { id: t.id });
    if (Array.isArray(reply)) items = reply;
  } catch (e) {
    console.warn('tearsheet_items:', errorText(e));
  }
  const chosen = selectedIds();
  setHtml(box, html`
    ${items.length === 0 ? html`<div class="ts-none">Nothing linked yet.</div>` : items.map((it, i) => html`
      <div class="ts-link" data-i="${i}">
        ${it.photo_id !== null && it.photo_id !== undefined
          ? html`<span>📷 ${it.filename ? it.filename : `photo #${it.photo_id}`}</span>`
          : html`<span>🔗 ${it.image_url}</span> <button class="btn" data-act="open">↗</button>`}
        <button class="btn danger-text" data-act="unlink" title="Unlink">✕</button>
      </div>`)}
    <div class="ts-link-tools">
      <button class="btn" data-act="link-photos"${chosen.length === 0 ? html` disabled` : ''}>Link selected photos (${chosen.length})</button>
      <input class="ts-url" type="text" placeholder="https://example.com/images/story.jpg">
      <button class="btn" data-act="add-url">Add URL</button>
    </div>`);
  for (const line of box.querySelectorAll('.ts-link')) {
    const it = items[Number(line.dataset.i)];
    line.querySelector('[data-act=open]')?.addEventListener('click', () =>
      invoke('open_url', { url: it.image_url }).catch(() => {}));
    line.querySelector('[data-act=unlink]').addEventListener('click', async () => {
      await invoke('tearsheet_unlink', { linkId: it.id }).catch(() => {});
      redraw();
    });
  }
  box.querySelector('[data-act=link-photos]').addEventListener('click', async () => {
    try {
      await invoke('tearsheet_link_photos', { id: t.id, photoIds: chosen });
    } catch (e) {
      alert(errorText(e));
    }
    redraw();
  });
  box.querySelector('[data-act=add-url]').addEventListener('click', async () => {
    const imageUrl = box.querySelector('.ts-url').value.trim();
    if (imageUrl === '') return;
    try {
      await invoke('tearsheet_add_image_url', { id: t.id, imageUrl });
    } catch (e) {
      alert(errorText(e));
      return;
    }
    box.hidden = true;
    toggleLinks(box, t, redraw);
  });
}

// A trimmed field, or null when it is empty.
const trimmedOrNull = (v) => {
  const s = String(v ?? '').trim();
  return s === '' ? null : s;
};

// The fee typed: a number, or null when empty or not a number.
function feeOf(text) {
  const s = String(text ?? '').trim();
  if (s === '') return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}

function tsForm(record, kind, onSaved) {
  const editing = record !== null && record !== undefined;
  const print = kind === 'print';
  const title = editing ? 'Edit tearsheet' : print ? 'Add print tearsheet' : 'Add online usage';
  const r = editing ? record : {};
  const currency = r.currency || 'GBP';
  const { backdrop, close } = openModal(title, html`
    <div class="ts-form">
      <label class="svc-label" for="ts-title">Title</label>
      <input id="ts-title" type="text" placeholder="Flood defences hold as river peaks" value="${r.title ?? ''}">
      <label class="svc-label" for="ts-publication">Publication</label>
      <input id="ts-publication" type="text" placeholder="The Northern Courier" value="${r.publication ?? ''}">
      <label class="svc-label" for="ts-published">Published date</label>
      <input id="ts-published" type="text" placeholder="YYYY-MM-DD" value="${r.published_at ?? ''}">
      ${print ? '' : html`<label class="svc-label" for="ts-url">Page URL</label>
      <input id="ts-url" type="text" placeholder="https://news.example.com/2024/story" value="${r.url ?? ''}">`}
      <label class="svc-label" for="ts-fee">Fee</label>
      <div class="ts-fee-row">
        <input id="ts-fee" type="text" placeholder="120.00" value="${r.fee ?? ''}">
        <select id="ts-currency">${CURRENCIES.map((c) =>
          html`<option value="${c}"${c === currency ? html` selected` : ''}>${c}</option>`)}</select>
      </div>
      <label class="svc-label" for="ts-notes">Notes</label>
      <textarea id="ts-notes" rows="2">${r.notes ?? ''}</textarea>
      ${editing ? '' : html`<div class="ts-attach">
        <button class="btn" data-act="attach">${print ? 'Attach PDF…' : 'Attach screenshot…'}</button>
        <span class="ts-attach-note">${print ? 'Required' : 'Optional — snip the page and attach it'}</span>
      </div>`}
      <div class="svc-actions">
        <button class="btn primary" data-act="save">${editing ? 'Save' : 'Add'}</button>
        <span class="svc-status ts-form-status"></span>
      </div>
    </div>`);
  const q = (sel) => backdrop.querySelector(sel);
  const status = q('.ts-form-status');
  let attachPath = null;
  q('[data-act=attach]')?.addEventListener('click', async () => {
    let picked;
    try {
      picked = await bridge.openDialog(print
        ? { multiple: false, title: 'Pick the PDF', filters: [{ name: 'PDF', extensions: ['pdf'] }] }
        : { multiple: false, title: 'Pick the screenshot image', filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp'] }] });
    } catch {
      return;
    }
    if (typeof picked !== 'string' || picked === '') return;
    attachPath = picked;
    q('.ts-attach-note').textContent = picked.split(/[/\\]/).pop();
  });
  q('[data-act=save]').addEventListener('click', async () => {
    const titleText = q('#ts-title').value.trim();
    if (titleText === '') { status.textContent = 'Title required.'; return; }
    if (!editing && print && attachPath === null) { status.textContent = 'Attach the PDF.'; return; }
    const fields = {
      title: titleText,
      publication: trimmedOrNull(q('#ts-publication').value),
      publishedAt: trimmedOrNull(q('#ts-published').value),
      url: print ? null : trimmedOrNull(q('#ts-url').value),
      fee: feeOf(q('#ts-fee').value),
      currency: q('#ts-currency').value,
      notes: trimmedOrNull(q('#ts-notes').value),
    };
    status.textContent = '';
    try {
      if (editing) await invoke('tearsheet_update', { id: record.id, ...fields });
      else await invoke('tearsheet_create', { kind, attachPath, ...fields });
    } catch (e) {
      status.textContent = errorText(e);
      return;
    }
    close();
    if (onSaved) onSaved();
  });
  requestAnimationFrame(() => q('#ts-title').focus());
}
