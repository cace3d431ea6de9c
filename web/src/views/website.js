// The website view: the form over the one site configuration, the theme cards that open the theme
// designer, the galleries ticked and ordered by dragging, and Save, Build & Preview and Publish. The
// site group of the state is written here only.
import { bridge, errorText, invoke } from '../base/bridge.js';
import { announce } from '../base/changes.js';
import { askConfirmCode } from '../base/dialogs.js';
import { grouped } from '../base/format.js';
import { html, setHtml } from '../base/html.js';
import { DEFAULT_ACCENT, DEFAULT_FONT_BODY, DEFAULT_FONT_HEADING, SITE_FONTS, SITE_TEMPLATES, pickerColour } from '../base/site-look.js';
import { $, els, state } from '../base/state.js';
import { thumbUrl } from '../base/thumbs.js';
import { stopInfiniteScroll } from '../data/paging.js';
import { leaveLibraryFor } from '../data/places.js';
import { dropSearchScope } from '../data/search.js';
import { openTemplateEditor } from './theme-designer.js';

const SOCIAL_ICONS = ['instagram', 'x', 'linkedin', 'facebook', 'email'];

const DEFAULT_PORT = 21;
const PREVIEW_THUMBS = 8;
const CARD_CELLS = 6;
const DRAG_THRESHOLD_PX = 6;
const ROW_SLIDE = 'transform 0.18s ease';

const site = state.site;
// Runs started from this view: their buttons stay disabled across redraws until the core answers.
const running = { build: false, publish: false };
// A build's or publish's progress lines come as events, apart from the command's answer, and the last
// of them may come after it. Until the answer they are the status line; after it the answer stands,
// and a late line joins the log above the answer's own lines.
const progress = { answered: true, answerLine: null };

function defaultConfig() {
  return {
    template: 'editorial', site_url: '', site_title: '', tagline: '', photographer_name: '', about_text: '',
    portrait_path: '', contact_email: '', contact_phone: '', socials: [], accent_color: DEFAULT_ACCENT,
    font_heading: DEFAULT_FONT_HEADING, font_body: DEFAULT_FONT_BODY, show_captions: true, watermark_text: '',
    collection_ids: [], ftp: { host: '', port: DEFAULT_PORT, username: '', password: '', remote_dir: '/' },
    backup_before_publish: true,
  };
}

const text = (v) => (typeof v === 'string' ? v : '');

// Entering ------------------------------------------------------------------------------------------

export async function enterWebsiteView() {
  leaveLibraryFor('website');
  dropSearchScope();
  try {
    const c = await invoke('get_site_config', {});
    site.config = c && typeof c === 'object' ? c : null;
  } catch (e) {
    console.warn('get_site_config:', errorText(e));
    site.config = null;
  }
  if (state.nav.viewMode !== 'website') return;
  announce('view');
  loadSitePreviewThumbs();
}

// Card thumbnails --------------------------------------------------------------------------------------

function firstTickedId() {
  const ids = Array.isArray(site.config?.collection_ids) ? site.config.collection_ids : [];
  return ids.find((id) => state.nav.collections.some((c) => c.id === id)) ?? null;
}

function listNewestImages(collectionId) {
  return invoke('list_photos', {
    sourceId: null, setName: null, query: null, dateFrom: null, dateTo: null, fileType: 'image', collectionId,
    minRating: null, colorLabel: null, has360: null, hidden: null, sort: 'date-desc', limit: 24, offset: 0,
  });
}

async function loadSitePreviewThumbs() {
  if (site.previewThumbs && site.previewThumbs.length > 0) { fillCardGrids(); return; }
  try {
    const collectionId = firstTickedId();
    let photos = await listNewestImages(collectionId);
    if (collectionId !== null && (!Array.isArray(photos) || photos.length === 0)) photos = await listNewestImages(null);
    const ready = (Array.isArray(photos) ? photos : []).filter((p) => p.thumb_ready).slice(0, PREVIEW_THUMBS);
    const urls = [];
    for (const p of ready) {
      try {
        urls.push(await thumbUrl(p.sha256));
      } catch (e) {
        console.warn('thumb_data_url:', errorText(e));
      }
    }
    site.previewThumbs = urls;
    if (state.nav.viewMode === 'website') fillCardGrids();
  } catch (e) {
    console.warn('site preview thumbnails:', errorText(e));
  }
}

const sitePreviewThumbs = () => site.previewThumbs ?? [];

const cardCells = () => {
  const urls = sitePreviewThumbs();
  return Array.from({ length: CARD_CELLS }, (_, i) =>
    html`<div class="wb-mini-cell">${urls[i] ? html`<img src="${urls[i]}" alt="">` : ''}</div>`);
};

function fillCardGrids() {
  for (const grid of els.content.querySelectorAll('.wb-mini-grid')) setHtml(grid, html`${cardCells()}`);
}

// Drawing ----------------------------------------------------------------------------------------------

const field = (label, control, cls = '') => html`<label class="wb-field${cls}"><span class="wb-label">${label}</span>${control}</label>`;

function templateCardHtml(t, selected) {
  return html`<div class="wb-tpl${selected ? ' sel' : ''}" data-tpl="${t.id}">
    ${selected ? html`<input type="radio" name="wb-template" value="${t.id}" checked hidden>` : ''}
    <div class="wb-mini tp-${t.id}"><div class="wb-mini-bar"></div><div class="wb-mini-grid">${cardCells()}</div></div>
    <div class="wb-tpl-name">${t.name}</div>
    <div class="wb-tpl-desc">${t.desc}</div>
    <div class="wb-tpl-go">Click to customise →</div>
  </div>`;
}

function socialRowHtml(s = { name: '', url: '', icon: 'instagram' }) {
  return html`<div class="wb-social">
    <select class="wb-social-icon">${SOCIAL_ICONS.map((i) => html`<option value="${i}"${i === s.icon ? html` selected` : ''}>${i}</option>`)}</select>
    <input type="text" class="wb-social-name" placeholder="Label" value="${text(s.name)}">
    <input type="text" class="wb-social-url" placeholder="https://instagram.com/yourname" value="${text(s.url)}">
    <button class="btn wb-social-x" title="Remove">×</button>
  </div>`;
}

// Ticked rows first in the configured order, then the other collections in the sidebar's order.
function buildCollRows() {
  const collections = state.nav.collections;
  if (collections.length === 0) return html`<div class="wb-empty">No collections yet — create one and drag photos in first.</div>`;
  const byId = new Map(collections.map((c) => [c.id, c]));
  const ticked = [];
  for (const id of site.config?.collection_ids ?? []) {
    if (byId.has(id) && !ticked.includes(id)) ticked.push(id);
  }
  const rows = ticked.map((id, i) => {
    const c = byId.get(id);
    return html`<div class="wb-coll on" data-coll="${c.id}">
      <input type="checkbox" class="wb-coll-tick" checked>
      <span class="wb-coll-n">${i + 1}</span>
      <span class="wb-coll-name">${c.name}</span>
      <span class="wb-coll-count">${grouped(c.count)}</span>
      <span class="wb-grip" title="Drag to reorder">⋮⋮</span>
    </div>`;
  });
  for (const c of collections) {
    if (ticked.includes(c.id)) continue;
    rows.push(html`<div class="wb-coll" data-coll="${c.id}">
      <input type="checkbox" class="wb-coll-tick">
      <span class="wb-coll-name">${c.name}</span>
      <span class="wb-coll-count">${grouped(c.count)}</span>
    </div>`);
  }
  return html`${rows}`;
}

export function renderWebsiteView() {
  stopInfiniteScroll();
  const c = site.config ?? defaultConfig();
  const ftp = c.ftp && typeof c.ftp === 'object' ? c.ftp : {};
  const port = Number.isFinite(ftp.port) ? ftp.port : DEFAULT_PORT;
  const name = text(c.photographer_name);
  els.title.textContent = 'Website Builder';
  setHtml(els.counts, html`<span id="site-status"></span>`);
  setHtml(els.content, html`<div class="wb">
    <div class="wb-col">
      <section class="wb-sec"><h3 class="wb-head">Template</h3>
        <div class="wb-tpls">${SITE_TEMPLATES.map((t) => templateCardHtml(t, t.id === c.template))}</div>
      </section>
      <section class="wb-sec"><h3 class="wb-head">Identity</h3>
        ${field('Website address (URL)', html`<input type="text" id="wb-site-url" placeholder="https://www.janeexample.com" value="${text(c.site_url)}">`)}
        <p class="wb-note" id="wb-site-url-note"${text(c.site_url).trim() ? html` hidden` : ''}>The published site's share form needs this address: without it, visitors cannot send a photo by e-mail.</p>
        ${field('Site title', html`<input type="text" id="wb-site-title" placeholder="Jane Example Photography" value="${text(c.site_title)}">`)}
        ${field('Tagline', html`<input type="text" id="wb-tagline" placeholder="Photojournalist — Anytown" value="${text(c.tagline)}">`)}
        ${field('Your name', html`<input type="text" id="wb-name" value="${name}">`)}
      </section>
      <section class="wb-sec"><h3 class="wb-head">About</h3>
        ${field('Bio', html`<textarea id="wb-about" rows="6" placeholder="Blank line between paragraphs">${text(c.about_text)}</textarea>`)}
        <div class="wb-field"><span class="wb-label">Portrait photo</span>
          <div class="wb-inline"><input type="text" id="wb-portrait" readonly placeholder="No portrait chosen" value="${text(c.portrait_path)}">
          <button class="btn" id="wb-portrait-choose">Choose...</button></div></div>
      </section>
      <section class="wb-sec"><h3 class="wb-head">Contact</h3>
        ${field('Email', html`<input type="text" id="wb-email" value="${text(c.contact_email)}">`)}
        ${field('Phone (optional)', html`<input type="text" id="wb-phone" value="${text(c.contact_phone)}">`)}
      </section>
      <section class="wb-sec"><h3 class="wb-head">Social links</h3>
        <div id="wb-socials">${(Array.isArray(c.socials) ? c.socials : []).map((s) => socialRowHtml(s))}</div>
        <button class="btn" id="wb-add-social">+ Add social link</button>
      </section>
    </div>
    <div class="wb-col">
      <section class="wb-sec"><h3 class="wb-head">Galleries <span class="wb-note">(tick to publish — drag rows to set the order on the site)</span></h3>
        <div id="wb-colls">${buildCollRows()}</div>
      </section>
      <section class="wb-sec"><h3 class="wb-head">Appearance</h3>
        ${field('Accent colour', html`<div class="wb-inline"><input type="color" id="wb-accent" value="${pickerColour(c.accent_color || DEFAULT_ACCENT)}">
          <span class="wb-note">Used for highlights throughout the site</span></div>`)}
        <datalist id="wb-font-list">${SITE_FONTS.map((f) => html`<option value="${f}"></option>`)}</datalist>
        ${field('Heading font', html`<input type="text" id="wb-font-heading" list="wb-font-list" value="${text(c.font_heading) || DEFAULT_FONT_HEADING}">`)}
        ${field('Body font', html`<input type="text" id="wb-font-body" list="wb-font-list" value="${text(c.font_body) || DEFAULT_FONT_BODY}">`)}
        <label class="wb-check"><input type="checkbox" id="wb-captions"${c.show_captions === false ? '' : html` checked`}> Show captions under photos</label>
        ${field('Watermark / credit text', html`<input type="text" id="wb-watermark" placeholder="© ${name || 'Your Name'}" value="${text(c.watermark_text)}">`)}
      </section>
      <section class="wb-sec"><h3 class="wb-head">FTP upload</h3>
        ${field('Host', html`<input type="text" id="wb-ftp-host" placeholder="ftp.janeexample.com" value="${text(ftp.host)}">`)}
        <div class="wb-pair">
          ${field('Port', html`<input type="number" id="wb-ftp-port" value="${port}">`)}
          ${field('Remote folder', html`<input type="text" id="wb-ftp-dir" placeholder="/httpdocs" value="${text(ftp.remote_dir) || '/'}">`)}
        </div>
        <div class="wb-pair">
          ${field('Username', html`<input type="text" id="wb-ftp-user" autocomplete="off" value="${text(ftp.username)}">`)}
          ${field('Password', html`<input type="password" id="wb-ftp-pass" autocomplete="off" value="${text(ftp.password)}">`)}
        </div>
        <label class="wb-check"><input type="checkbox" id="wb-backup"${c.backup_before_publish === false ? '' : html` checked`}>
          <span>Backup current site before publishing <span class="wb-note">(recommended — saved to your catalogue folder)</span></span></label>
        <p class="wb-note">SFTP support coming.</p>
      </section>
      <div class="wb-actions">
        <button class="btn" id="wb-save">Save settings</button>
        <button class="btn primary" id="wb-build"${running.build ? html` disabled` : ''}>Build &amp; Preview</button>
        <button class="btn danger" id="wb-publish"${running.publish ? html` disabled` : ''}>Publish to website</button>
      </div>
      <label class="wb-preview-address" id="wb-preview-address" hidden>Open the preview in a browser yourself:
        <input type="text" id="wb-preview-url" readonly spellcheck="false"></label>
      <div id="wb-log" class="wb-log" hidden></div>
    </div>
  </div>`);
  wireWebsiteView();
}

// The form -----------------------------------------------------------------------------------------

const val = (id) => $(id)?.value ?? '';

function portOf(raw) {
  const n = Number(String(raw).trim());
  return String(raw).trim() === '' || Number.isNaN(n) || n === 0 ? DEFAULT_PORT : n;
}

// The whole record as the form shows it, every key present.
function readForm() {
  const socials = [...els.content.querySelectorAll('.wb-social')].map((row) => ({
    name: row.querySelector('.wb-social-name').value,
    url: row.querySelector('.wb-social-url').value,
    icon: row.querySelector('.wb-social-icon').value,
  })).filter((s) => s.url.trim() !== '');
  return {
    template: els.content.querySelector('input[name="wb-template"]')?.value || 'editorial',
    site_url: val('wb-site-url').trim(),
    site_title: val('wb-site-title'),
    tagline: val('wb-tagline'),
    photographer_name: val('wb-name'),
    about_text: val('wb-about'),
    portrait_path: val('wb-portrait'),
    contact_email: val('wb-email'),
    contact_phone: val('wb-phone'),
    socials,
    accent_color: val('wb-accent'),
    font_heading: val('wb-font-heading') || DEFAULT_FONT_HEADING,
    font_body: val('wb-font-body') || DEFAULT_FONT_BODY,
    show_captions: $('wb-captions')?.checked ?? true,
    watermark_text: val('wb-watermark'),
    collection_ids: tickedIds(),
    ftp: {
      host: val('wb-ftp-host').trim(),
      port: portOf(val('wb-ftp-port')),
      username: val('wb-ftp-user'),
      password: val('wb-ftp-pass'),
      remote_dir: val('wb-ftp-dir').trim() || '/',
    },
    backup_before_publish: $('wb-backup')?.checked ?? true,
  };
}

const tickedIds = () => [...els.content.querySelectorAll('.wb-coll.on')].map((r) => Number(r.dataset.coll));

// The ticked collections in their order, for the theme designer.
const websiteTickedIds = () => ($('wb-colls') ? tickedIds() : []);

// The texts the theme designer starts from: the form's value, else the stored one.
function websiteDesignerText(key) {
  const ids = {
    accent_color: 'wb-accent', font_heading: 'wb-font-heading', font_body: 'wb-font-body', site_title: 'wb-site-title',
    tagline: 'wb-tagline', photographer_name: 'wb-name', about_text: 'wb-about', watermark_text: 'wb-watermark',
  };
  const typed = val(ids[key]);
  return typed !== '' ? typed : text(site.config?.[key]);
}

// The number of social links: the form's rows, else the stored ones.
function websiteSocialCount() {
  const rows = els.content.querySelectorAll('.wb-social').length;
  return rows > 0 ? rows : (Array.isArray(site.config?.socials) ? site.config.socials.length : 0);
}

function setStatus(message) {
  const s = $('site-status');
  if (s) s.textContent = message;
}

function logLine(message) {
  const log = $('wb-log');
  if (!log) return;
  log.hidden = false;
  const line = document.createElement('div');
  line.textContent = message;
  log.appendChild(line);
  log.scrollTop = log.scrollHeight;
  if (!progress.answerLine?.isConnected) progress.answerLine = line;
}

// One "site-progress" line: {stage, message}.
export function showSiteProgress(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const log = $('wb-log');
  if (log) {
    log.hidden = false;
    const line = document.createElement('div');
    setHtml(line, html`<b>[${p.stage ?? ''}]</b> ${p.message ?? ''}`);
    log.insertBefore(line, progress.answered && progress.answerLine?.parentNode === log ? progress.answerLine : null);
    log.scrollTop = log.scrollHeight;
  }
  if (!progress.answered && p.message) setStatus(String(p.message));
}

// "Use this template" in the theme designer: the theme, colour and fonts go into the form, unsaved.
function useDesignerChoice(t, accent, fontHeading, fontBody) {
  if (!$('wb-colls')) return;
  for (const card of els.content.querySelectorAll('.wb-tpl')) {
    const chosen = card.dataset.tpl === t.id;
    card.classList.toggle('sel', chosen);
    card.querySelector('input[name="wb-template"]')?.remove();
    if (chosen) {
      const radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = 'wb-template';
      radio.value = t.id;
      radio.checked = true;
      radio.hidden = true;
      card.prepend(radio);
    }
  }
  $('wb-accent').value = pickerColour(accent);
  $('wb-font-heading').value = fontHeading;
  $('wb-font-body').value = fontBody;
  setStatus(`Template "${t.name}" selected with your colours & fonts — Save settings or Build & Preview.`);
}

// What the theme designer reads from the form and hands back to it.
const designerForm = {
  tickedIds: websiteTickedIds, text: websiteDesignerText, socialCount: websiteSocialCount, use: useDesignerChoice,
};

// Commands -------------------------------------------------------------------------------------------

async function saveForm() {
  const config = readForm();
  await invoke('save_site_config', { config });
  site.config = config;
}

async function onSave() {
  try {
    await saveForm();
    setStatus('Settings saved.');
  } catch (e) {
    setStatus('Save failed: ' + errorText(e));
  }
}

// Sends build_site or publish_site, whose progress lines are the status line until it answers.
async function runSite(command) {
  progress.answered = false;
  progress.answerLine = null;
  try {
    return await invoke(command, {});
  } finally {
    progress.answered = true;
  }
}

function setRunning(which, on) {
  running[which] = on;
  const button = $(which === 'build' ? 'wb-build' : 'wb-publish');
  if (button) button.disabled = on;
}

// A preview the browser did not open: its address stays on screen, ready to copy.
function showPreviewAddress(url) {
  const box = $('wb-preview-address');
  if (!box) return;
  box.hidden = url === null;
  $('wb-preview-url').value = url ?? '';
}

// "1 image", "2 images": a count with its noun.
const counted = (n, one, many = one + 's') => `${Number(n ?? 0)} ${Number(n) === 1 ? one : many}`;

function failed(message) {
  setStatus(message);
  logLine(message);
}

async function onBuild() {
  setRunning('build', true);
  setStatus('Building...');
  showPreviewAddress(null);
  try {
    try {
      await saveForm();
      const r = await runSite('build_site');
      const skipped = Number(r?.skipped) || 0;
      setStatus(`Built ${counted(r?.images, 'image')} across ${counted(r?.galleries, 'gallery', 'galleries')}` +
        (skipped !== 0 ? ` (${skipped} skipped)` : '') + '. Opening preview...');
    } catch (e) {
      failed('Build failed: ' + errorText(e));
      return;
    }
    // The site is built; from here on only the preview can fail.
    try {
      const shown = await invoke('preview_site', {});
      if (shown && typeof shown === 'object' && shown.error) {
        failed('Preview failed: ' + String(shown.error));
        showPreviewAddress(String(shown.url ?? ''));
      }
    } catch (e) {
      failed('Preview failed: ' + errorText(e));
    }
  } finally {
    setRunning('build', false);
  }
}

async function onPublish() {
  const form = readForm();
  if (form.ftp.host === '') { setStatus('Fill in the FTP host first.'); return; }
  const message = form.backup_before_publish
    ? 'This rebuilds the site fresh, backs up the current remote site to your catalogue folder, DELETES all existing files in the remote folder, then uploads the new build.'
    : 'WARNING: backup is UNTICKED. This will DELETE everything in the remote folder and replace it with the new build — no local copy taken first.';
  const yes = await askConfirmCode('Publish to live website?', message, form.ftp.host + form.ftp.remote_dir, 'Publish');
  if (!yes) return;
  setRunning('publish', true);
  setStatus('Publishing...');
  try {
    await saveForm();
    const r = await runSite('publish_site');
    const uploaded = r?.uploaded ?? 0;
    const backup = text(r?.backed_up_to);
    setStatus(backup !== '' ? `Published ${counted(uploaded, 'file')}. Backup: ${backup}` : `Published ${counted(uploaded, 'file')} (no backup taken).`);
    logLine(`Done. ${counted(uploaded, 'file')} uploaded.` + (backup !== '' ? ` Backup at ${backup}` : ''));
  } catch (e) {
    const m = 'Publish failed: ' + errorText(e);
    setStatus(m);
    logLine(m);
  } finally {
    setRunning('publish', false);
  }
}

async function choosePortrait() {
  try {
    const picked = await bridge.openDialog({
      multiple: false, title: 'Choose a portrait photo', filters: [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'webp'] }],
    });
    const file = Array.isArray(picked) ? picked[0] : picked;
    if (typeof file === 'string' && file !== '' && $('wb-portrait')) $('wb-portrait').value = file;
  } catch (e) {
    console.warn('portrait:', errorText(e));
  }
}

// Wiring ---------------------------------------------------------------------------------------------

function wireSocialRemoves(scope) {
  for (const x of scope.querySelectorAll('.wb-social-x')) {
    x.addEventListener('click', () => x.closest('.wb-social').remove());
  }
}

function wireWebsiteView() {
  $('wb-preview-url').addEventListener('focus', (e) => e.target.select());
  for (const card of els.content.querySelectorAll('.wb-tpl')) {
    card.addEventListener('click', () => openTemplateEditor(card.dataset.tpl, designerForm));
  }
  $('wb-portrait-choose').addEventListener('click', choosePortrait);
  $('wb-site-url').addEventListener('input', () => { $('wb-site-url-note').hidden = val('wb-site-url').trim() !== ''; });
  wireSocialRemoves($('wb-socials'));
  $('wb-add-social').addEventListener('click', () => {
    const holder = document.createElement('div');
    setHtml(holder, socialRowHtml());
    const row = holder.firstElementChild;
    $('wb-socials').appendChild(row);
    wireSocialRemoves(row);
  });
  $('wb-save').addEventListener('click', onSave);
  $('wb-build').addEventListener('click', onBuild);
  $('wb-publish').addEventListener('click', onPublish);
  wireCollRows();
}

function redrawCollRows() {
  const box = $('wb-colls');
  if (!box) return;
  setHtml(box, buildCollRows());
  wireCollRows();
}

function configForEdit() {
  if (!site.config) site.config = defaultConfig();
  if (!Array.isArray(site.config.collection_ids)) site.config.collection_ids = [];
  return site.config;
}

function toggleTick(id) {
  const c = configForEdit();
  if (c.collection_ids.includes(id)) c.collection_ids = c.collection_ids.filter((x) => x !== id);
  else c.collection_ids = [...c.collection_ids, id];
  redrawCollRows();
}

// Moves every shifted row from its old place to its new one.
function slideRows(rows, before) {
  for (const r of rows) {
    const old = before.get(r);
    const dy = old - r.getBoundingClientRect().top;
    if (dy === 0) continue;
    r.style.transition = 'none';
    r.style.transform = `translateY(${dy}px)`;
    r.getBoundingClientRect();
    r.style.transition = ROW_SLIDE;
    r.style.transform = '';
  }
}

// The click that ends a drag lands somewhere on the list: it must not toggle a tick.
function swallowNextClick() {
  const eat = (e) => { e.stopPropagation(); e.preventDefault(); };
  window.addEventListener('click', eat, { capture: true, once: true });
  setTimeout(() => window.removeEventListener('click', eat, { capture: true }), 0);
}

function wireCollRows() {
  const box = $('wb-colls');
  if (!box) return;
  for (const row of box.querySelectorAll('.wb-coll')) {
    const id = Number(row.dataset.coll);
    const tick = row.querySelector('.wb-coll-tick');
    tick.addEventListener('change', () => toggleTick(id));
    row.addEventListener('click', (e) => {
      if (e.target === tick) return;
      toggleTick(id);
    });
    if (row.classList.contains('on')) row.addEventListener('pointerdown', (e) => startRowPress(box, row, e));
  }
}

function startRowPress(box, row, down) {
  if (down.button !== 0 || down.target.closest('.wb-coll-tick')) return;
  const rect = row.getBoundingClientRect();
  const grab = { x: down.clientX - rect.left, y: down.clientY - rect.top };
  let ghost = null;

  const onMove = (e) => {
    if (!ghost) {
      if (Math.abs(e.clientX - down.clientX) < DRAG_THRESHOLD_PX && Math.abs(e.clientY - down.clientY) < DRAG_THRESHOLD_PX) return;
      ghost = row.cloneNode(true);
      ghost.classList.add('wb-ghost');
      ghost.style.width = rect.width + 'px';
      document.body.appendChild(ghost);
      row.classList.add('drag-src');
      document.body.classList.add('wb-dragging');
    }
    ghost.style.left = (e.clientX - grab.x) + 'px';
    ghost.style.top = (e.clientY - grab.y) + 'px';
    const ticked = [...box.querySelectorAll('.wb-coll.on')];
    const from = ticked.indexOf(row);
    for (let i = 0; i < ticked.length; i++) {
      if (i === from) continue;
      const r = ticked[i].getBoundingClientRect();
      const mid = r.top + r.height / 2;
      const move = i < from && e.clientY < mid ? 'before' : i > from && e.clientY > mid ? 'after' : null;
      if (!move) continue;
      const all = [...box.querySelectorAll('.wb-coll')];
      const before = new Map(all.map((x) => [x, x.getBoundingClientRect().top]));
      ticked[i][move](row);
      slideRows(all, before);
      break;
    }
  };
  const onUp = () => {
    document.removeEventListener('pointermove', onMove);
    document.removeEventListener('pointerup', onUp);
    document.removeEventListener('pointercancel', onUp);
    if (!ghost) return;
    ghost.remove();
    row.classList.remove('drag-src');
    document.body.classList.remove('wb-dragging');
    swallowNextClick();
    configForEdit().collection_ids = tickedIds();
    redrawCollRows();
  };
  document.addEventListener('pointermove', onMove);
  document.addEventListener('pointerup', onUp);
  document.addEventListener('pointercancel', onUp);
}
