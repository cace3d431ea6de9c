// The theme designer: a live mockup of the one-page site in one theme, made of the user's own
// galleries and texts, with accent swatches and fonts applied at once. Header images and crop focus
// are stored on the collection the moment they are chosen; theme, colour and fonts go back into the
// website form only through "Use this template". The designer group of the state is written here only.
import { errorText, invoke } from '../base/bridge.js';
import { mountBackdrop, pushLayer } from '../base/dialogs.js';
import { html, setHtml } from '../base/html.js';
import { DEFAULT_ACCENT, DEFAULT_FONT_BODY, DEFAULT_FONT_HEADING, SITE_FONTS, SITE_TEMPLATES, pickerColour } from '../base/site-look.js';
import { state } from '../base/state.js';
import { thumbUrl } from '../base/thumbs.js';
import { setCollectionCover, setCollectionCoverFocus } from '../data/places.js';

const SITE_ACCENTS = ['#F26B1F', '#C9A227', '#B3273E', '#0E7C7B', '#2757C9', '#3E7C3A', '#8E44AD', '#37474F'];

// The web-font service the built sites use too.
const FONT_SERVICE = 'https://fonts.googleapis.com';
const FONT_AXES = ':ital,wght@0,300;0,400;0,700;0,900;1,400';
const DEFAULT_FOCUS = 30;
const GALLERY_PHOTOS = 12;
const GRID_PHOTOS = 8;
const MAX_SOCIAL_DOTS = 5;
const FOCUS_PER_BOX = 120;
const DEFAULTS = {
  site_title: 'Your Name',
  tagline: 'Photographer — Your City',
  photographer_name: 'Your Name',
  about_text: 'Two decades photographing news, sport and life across the region. Commissions and licensing enquiries welcome.',
};

const fonts = state.designer.fonts;
let openDesigner = null;

// A family name as it may reach a style value or an address: letters, digits, blanks and hyphens only,
// blanks collapsed. Anything else (quotes, semicolons, brackets, slashes) could leave the value.
function cleanFontName(name) {
  return String(name ?? '').replace(/[^\p{L}\p{N} -]/gu, '').replace(/\s+/g, ' ').trim().slice(0, 64);
}

// An accent that is not a plain hex colour could carry url(...) into the mockup's styles.
function cleanAccent(value) {
  const v = String(value ?? '').trim();
  return /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(v) ? v : DEFAULT_ACCENT;
}

function ensureGoogleFont(family) {
  const name = cleanFontName(family);
  if (name === '' || fonts.has(name)) return;
  fonts.add(name);
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.dataset.font = name;
  link.href = `${FONT_SERVICE}/css2?family=${name.split(' ').map(encodeURIComponent).join('+')}${FONT_AXES}&display=swap`;
  document.head.appendChild(link);
}

const previewThumbs = () => state.site.previewThumbs ?? [];
const isThumb = (url) => typeof url === 'string' && url.startsWith('data:image/');

// Galleries --------------------------------------------------------------------------------------------

async function fetchDesignerGalleries(form) {
  const galleries = [];
  for (const id of form.tickedIds()) {
    const c = state.nav.collections.find((x) => x.id === id);
    if (!c) continue;
    let photos = [];
    try {
      const list = await invoke('list_photos', {
        sourceId: null, setName: null, query: null, dateFrom: null, dateTo: null, fileType: null, collectionId: id,
        minRating: null, colorLabel: null, has360: null, hidden: null, sort: 'date-desc', limit: GALLERY_PHOTOS, offset: 0,
      });
      photos = Array.isArray(list) ? list : [];
    } catch (e) {
      console.warn('list_photos:', errorText(e));
    }
    const withThumbs = [];
    for (const p of photos.filter((x) => x.thumb_ready)) {
      try {
        withThumbs.push({ id: p.id, url: await thumbUrl(p.sha256) });
      } catch (e) {
        console.warn('thumb_data_url:', errorText(e));
      }
    }
    galleries.push({
      id: c.id, name: c.name, coverId: c.cover_photo_id ?? null,
      focus: Number.isFinite(c.cover_focus) ? c.cover_focus : DEFAULT_FOCUS, photos: withThumbs,
    });
  }
  if (galleries.length === 0) {
    galleries.push({
      id: 0, name: 'Portfolio', coverId: null, focus: DEFAULT_FOCUS,
      photos: previewThumbs().map((url, i) => ({ id: -(i + 1), url })),
    });
  }
  return galleries;
}

// The cover first when it is among the photos; the lead, the marked picker thumbnail and the grid.
function sectionParts(g) {
  const photos = [...g.photos];
  const at = g.coverId === null ? -1 : photos.findIndex((p) => p.id === g.coverId);
  if (at > 0) photos.unshift(...photos.splice(at, 1));
  const marked = g.coverId === null ? photos[0]?.id : g.coverId;
  return { photos, lead: photos[0] ?? null, marked, grid: photos.slice(1, 1 + GRID_PHOTOS) };
}

const photoImg = (p, cls = '') => html`<div class="tpe-cell${cls}">${isThumb(p?.url) ? html`<img src="${p.url}" alt="" draggable="false">` : ''}</div>`;

function tpeGallerySection(g) {
  const { photos, lead, marked, grid } = sectionParts(g);
  return html`<section class="tpe-gal" data-gal="${g.id}">
    <h2 class="tpe-h2">${g.name}</h2>
    <div class="tpe-pick"><span>Header image — click to set:</span>
      ${photos.map((p) => html`<img class="tpe-pick-img${p.id === marked ? ' cur' : ''}" data-pid="${p.id}"
        src="${isThumb(p.url) ? p.url : ''}" title="Set as section header" alt="" draggable="false">`)}
    </div>
    ${lead ? html`<div class="tpe-lead-box">
      <img class="tpe-lead" src="${isThumb(lead.url) ? lead.url : ''}" title="Drag up / down to reposition the crop" alt="" draggable="false">
      <span class="tpe-lead-hint">↕ drag to reposition</span></div>` : ''}
    <div class="tpe-grid">${grid.length > 0 ? grid.map((p) => photoImg(p)) : [0, 1, 2, 3].map(() => photoImg(null, ' empty'))}</div>
  </section>`;
}

function mockupHtml(t, v, galleries, hero) {
  const upper = v.tagline.toUpperCase();
  const head = t.id === 'noir' && hero
    ? html`<div class="tpe-hero"><div class="tpe-hero-in"><h1 class="tpe-title">${v.title}</h1>
        <div class="tpe-tag">${v.tagline}</div><div class="tpe-rule"></div></div></div>`
    : html`<header class="tpe-top"><h1 class="tpe-title">${v.title}</h1>${t.id === 'album' ? html`<div class="tpe-flourish">❦</div>` : ''}
        <div class="tpe-tag">${v.tagline}</div></header>`;
  return html`
    ${t.id === 'frontline' ? html`<div class="tpe-ticker">${upper} • ${upper}</div>` : ''}
    ${head}
    <nav class="tpe-nav">${galleries.map((g) => html`<span>${g.name}</span>`)}<span>About</span><span>Contact</span></nav>
    ${galleries.map((g) => tpeGallerySection(g))}
    <section class="tpe-about"><h2 class="tpe-h2">About</h2>
      <div class="tpe-about-row"><div class="tpe-portrait">${v.name.trim() === '' ? '?' : v.name.trim()[0].toUpperCase()}</div>
      <p>${v.about.split(/\n\s*\n/)[0]}</p></div></section>
    <section class="tpe-contact"><h2 class="tpe-h2">Contact</h2>
      <div class="tpe-form"><div class="tpe-in"></div><div class="tpe-in"></div><div class="tpe-in wide"></div></div>
      <div class="tpe-send">Send message</div>
      <div class="tpe-socials">${Array.from({ length: Math.min(v.socials, MAX_SOCIAL_DOTS) }, () => html`<span class="tpe-dot"></span>`)}</div>
    </section>
    <footer class="tpe-foot">${v.footer} · ${new Date().getFullYear()}</footer>`;
}

// Opening ----------------------------------------------------------------------------------------------

function designerValues(form) {
  const pick = (key) => form.text(key) || DEFAULTS[key] || '';
  const name = pick('photographer_name');
  const watermark = form.text('watermark_text');
  return {
    accent: cleanAccent(form.text('accent_color') || DEFAULT_ACCENT),
    fontHeading: form.text('font_heading') || DEFAULT_FONT_HEADING,
    fontBody: form.text('font_body') || DEFAULT_FONT_BODY,
    title: pick('site_title'),
    tagline: pick('tagline'),
    name,
    about: pick('about_text'),
    footer: watermark !== '' ? watermark : '© ' + name,
    socials: Math.max(1, form.socialCount()),
  };
}

const fontOptions = (current) => SITE_FONTS.map((f) => html`<option value="${f}"${f === current ? html` selected` : ''}>${f}</option>`);

// `form` is the website form's side: { tickedIds(), text(key), socialCount(), use(t, accent, fontHeading, fontBody) }.
export async function openTemplateEditor(id, form) {
  const t = SITE_TEMPLATES.find((x) => x.id === id);
  if (!t || openDesigner) return;
  openDesigner = { t };
  const v = designerValues(form);
  let galleries;
  try {
    galleries = await fetchDesignerGalleries(form);
  } catch (e) {
    console.warn('designer galleries:', errorText(e));
    galleries = [];
  }
  const hero = galleries[0]?.photos[0]?.url ?? previewThumbs()[0] ?? null;
  const backdrop = mountBackdrop('tpe-backdrop', html`
    <div class="tpe-card" role="dialog" aria-modal="true">
      <div class="tpe-head"><b>${t.name}</b><span class="tpe-desc">${t.desc}</span>
        <button class="modal-close" data-act="close" title="Close (Esc)">×</button></div>
      <div class="tpe-body">
        <div class="tpe-stage"><div class="tpe tpe-${t.id}">${mockupHtml(t, v, galleries, hero)}</div></div>
        <div class="tpe-rail">
          <div class="tpe-rail-head">Colour scheme</div>
          <div class="tpe-swatches">
            ${SITE_ACCENTS.map((c) => html`<button class="tpe-swatch${c.toLowerCase() === v.accent.toLowerCase() ? ' on' : ''}" data-color="${c}" title="${c}"></button>`)}
            <input type="color" class="tpe-custom" title="Custom colour" value="${pickerColour(v.accent)}">
          </div>
          <div class="tpe-rail-head">Heading font</div>
          <select class="tpe-font" data-font="heading">${fontOptions(v.fontHeading)}</select>
          <div class="tpe-rail-head">Body font</div>
          <select class="tpe-font" data-font="body">${fontOptions(v.fontBody)}</select>
          <div class="tpe-rail-actions">
            <button class="btn" data-act="cancel">Cancel</button>
            <button class="btn primary" data-act="use">Use this template</button>
          </div>
          <p class="tpe-note">Changes apply live to the preview. The full site render comes from Build &amp; Preview.</p>
        </div>
      </div>
    </div>`);
  const mock = backdrop.querySelector('.tpe');
  const choice = { accent: v.accent, fontHeading: v.fontHeading, fontBody: v.fontBody };

  // A typed font that is not in the list shows as no choice, and the mockup still uses it.
  for (const sel of backdrop.querySelectorAll('.tpe-font')) {
    if (!SITE_FONTS.includes(sel.dataset.font === 'heading' ? v.fontHeading : v.fontBody)) sel.selectedIndex = -1;
  }
  const apply = () => {
    ensureGoogleFont(choice.fontHeading);
    ensureGoogleFont(choice.fontBody);
    mock.style.setProperty('--pa', cleanAccent(choice.accent));
    mock.style.setProperty('--fh', `'${cleanFontName(choice.fontHeading)}'`);
    mock.style.setProperty('--fb', `'${cleanFontName(choice.fontBody)}'`);
  };
  apply();
  const heroBox = mock.querySelector('.tpe-hero');
  if (heroBox && isThumb(hero)) heroBox.style.backgroundImage = `linear-gradient(rgba(0,0,0,.35), rgba(0,0,0,.75)), url("${hero}")`;

  const close = () => {
    leave();
    backdrop.remove();
    openDesigner = null;
  };
  const leave = pushLayer(backdrop.firstElementChild, { onEscape: close });
  backdrop.querySelector('[data-act=close]').addEventListener('click', close);
  backdrop.querySelector('[data-act=cancel]').addEventListener('click', close);
  backdrop.querySelector('[data-act=use]').addEventListener('click', () => {
    form.use(t, choice.accent, choice.fontHeading, choice.fontBody);
    close();
  });

  const custom = backdrop.querySelector('.tpe-custom');
  const swatches = [...backdrop.querySelectorAll('.tpe-swatch')];
  for (const s of swatches) {
    s.style.background = s.dataset.color;
    s.addEventListener('click', () => {
      choice.accent = s.dataset.color;
      for (const x of swatches) x.classList.toggle('on', x === s);
      custom.value = pickerColour(s.dataset.color);
      apply();
    });
  }
  custom.addEventListener('input', () => {
    choice.accent = custom.value;
    for (const x of swatches) x.classList.remove('on');
    apply();
  });
  for (const sel of backdrop.querySelectorAll('.tpe-font')) {
    sel.addEventListener('change', () => {
      if (sel.dataset.font === 'heading') choice.fontHeading = sel.value;
      else choice.fontBody = sel.value;
      apply();
    });
  }
  for (const g of galleries) wireSection(mock, g);
}

// Header image and crop ------------------------------------------------------------------------------

function redrawSection(mock, g) {
  const old = mock.querySelector(`.tpe-gal[data-gal="${g.id}"]`);
  if (!old) return;
  const holder = document.createElement('div');
  setHtml(holder, tpeGallerySection(g));
  old.replaceWith(holder.firstElementChild);
  wireSection(mock, g);
}

function wireSection(mock, g) {
  const section = mock.querySelector(`.tpe-gal[data-gal="${g.id}"]`);
  if (!section) return;
  for (const img of section.querySelectorAll('.tpe-pick-img')) {
    img.addEventListener('click', async () => {
      const photoId = Number(img.dataset.pid);
      if (g.id <= 0 || photoId < 0) return;
      try {
        await setCollectionCover(g.id, photoId);
      } catch (e) {
        console.warn('set_collection_cover:', errorText(e));
        return;
      }
      g.coverId = photoId;
      redrawSection(mock, g);
    });
  }
  const lead = section.querySelector('.tpe-lead');
  if (!lead) return;
  lead.style.objectPosition = `50% ${g.focus}%`;
  wireCropDrag(lead, g);
}

// Dragging down shows more of the top of the photo: the focus falls as the pointer goes down.
function wireCropDrag(lead, g) {
  let drag = null;
  lead.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    lead.setPointerCapture(e.pointerId);
    lead.classList.add('dragging');
    drag = {
      startY: e.clientY,
      startFocus: Number.isFinite(g.focus) ? g.focus : DEFAULT_FOCUS,
      height: lead.getBoundingClientRect().height || 300,
      focus: Number.isFinite(g.focus) ? g.focus : DEFAULT_FOCUS,
    };
  });
  lead.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const f = drag.startFocus - ((e.clientY - drag.startY) / drag.height) * FOCUS_PER_BOX;
    drag.focus = Math.min(100, Math.max(0, f));
    lead.style.objectPosition = `50% ${drag.focus}%`;
  });
  const end = () => {
    if (!drag) return;
    const { focus } = drag;
    drag = null;
    lead.classList.remove('dragging');
    g.focus = focus;
    if (g.id <= 0) return;
    setCollectionCoverFocus(g.id, focus);
  };
  lead.addEventListener('pointerup', end);
  lead.addEventListener('pointercancel', end);
  lead.addEventListener('lostpointercapture', end);
}
