// The map view: every geotagged photo as a pin, clustered, with lazy popups that open the IPTC editor,
// a grid for photos taken at one spot and a large view above it. The map library arrives after
// start-up (libs.js); until it does, or when it cannot, the view says so and the rest of the page works.
// The map group of the state is written here only.
import { errorText, invoke } from '../base/bridge.js';
import { announce } from '../base/changes.js';
import { pushLayer } from '../base/dialogs.js';
import { plural } from '../base/format.js';
import { html, setHtml } from '../base/html.js';
import { icon } from '../base/icons.js';
import { CDN_HOST, libraryReady } from '../base/libs.js';
import { $, els, state } from '../base/state.js';
import { thumbUrl } from '../base/thumbs.js';
import { leaveLibraryFor } from '../data/places.js';
import { clearSelection } from '../data/selection.js';
import { openInfoPanel } from './info-panel.js';

const map = state.map;

const START_CENTRE = [54.5, -2.5];
const START_ZOOM = 5;
const FIT_MAX_ZOOM = 12;
const SAME_SPOT_METRES = 30;
const GRID_MIN_PHOTOS = 4;
const GRID_MAX_CELLS = 60;
const LOADING_TEXT = 'Loading GPS-tagged photos…';

// Keyless tile services; the hosts are ours to choose.
const BASE_LAYERS = [
  {
    name: 'Streets',
    url: 'https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png',
    subdomains: 'abc',
    maxZoom: 19,
    attribution: '&copy; <a href="https://www.openstreetmap.org/copyright" target="_blank" rel="noopener">OpenStreetMap</a>',
  },
  {
    name: 'Satellite',
    url: 'https://server.arcgisonline.com/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}',
    maxZoom: 19,
    attribution: 'Tiles &copy; Esri',
  },
  {
    name: 'Terrain',
    url: 'https://{s}.tile.opentopomap.org/{z}/{x}/{y}.png',
    subdomains: 'abc',
    maxZoom: 17,
    attribution: 'Map data: &copy; OpenStreetMap contributors, SRTM · Style: &copy; OpenTopoMap (CC-BY-SA)',
  },
];

const CLUSTER_SIZES = [
  { below: 10, px: 34, cls: 'tv-cluster-s' },
  { below: 100, px: 42, cls: 'tv-cluster-m' },
  { below: Infinity, px: 54, cls: 'tv-cluster-l' },
];

const leafletPresent = () => typeof window.L?.map === 'function' && typeof window.L.markerClusterGroup === 'function';
const filtered = () => map.filter.sourceId !== null || map.filter.collectionId !== null;

// Dates and sizes of the popups ------------------------------------------------------------------

function pinDate(text, withYear) {
  if (text === null || text === undefined || text === '') return '';
  const s = String(text);
  const d = new Date(s.replace(' ', 'T'));
  if (Number.isNaN(d.getTime())) return s;
  const parts = { day: '2-digit', month: 'short', hour: '2-digit', minute: '2-digit' };
  if (withYear) parts.year = 'numeric';
  return d.toLocaleString(undefined, parts);
}
const longPinDate = (text) => pinDate(text, true);
const shortPinDate = (text) => pinDate(text, false);

function pinSize(bytes) {
  if (bytes === null || bytes === undefined) return '';
  if (bytes >= 1048576) return (bytes / 1048576).toFixed(2) + ' MB';
  return Math.max(1, Math.round(bytes / 1024)) + ' KB';
}

// Entering and drawing --------------------------------------------------------------------------

export function enterMapView() {
  leaveLibraryFor('map');
  clearSelection();
  announce('view');
  refreshMapPins();
}

function setCounts(text) {
  map.countsText = text;
  const line = $('map-counts');
  if (line) line.textContent = text;
}

function filterBarHtml() {
  const option = (value, label, chosen) => html`<option value="${value}"${chosen ? html` selected` : ''}>${label}</option>`;
  return html`<div class="map-filter">
    <label>Source <select id="map-filter-source">
      ${option('', 'All sources', map.filter.sourceId === null)}
      ${state.nav.sources.map((s) => option(s.id, s.label, s.id === map.filter.sourceId))}
    </select></label>
    <label>Collection <select id="map-filter-collection">
      ${option('', 'All collections', map.filter.collectionId === null)}
      ${state.nav.collections.map((c) => option(c.id, c.name, c.id === map.filter.collectionId))}
    </select></label>
  </div>`;
}

function wireFilterBar() {
  const chosen = (select) => (select.value === '' ? null : Number(select.value));
  $('map-filter-source').addEventListener('change', (e) => {
    map.filter.sourceId = chosen(e.target);
    refreshMapPins();
  });
  $('map-filter-collection').addEventListener('change', (e) => {
    map.filter.collectionId = chosen(e.target);
    refreshMapPins();
  });
}

function dropMap() {
  if (map.instance) map.instance.remove();
  map.instance = null;
  map.clusters = null;
}

let waitingForLibrary = false;

// The libraries may still be on their way: once they arrive, a map view still showing gets its map.
function drawWhenLibraryArrives() {
  if (waitingForLibrary) return;
  waitingForLibrary = true;
  libraryReady('markercluster').then((ok) => {
    waitingForLibrary = false;
    if (ok && leafletPresent() && state.nav.viewMode === 'map' && !map.instance) {
      renderMapView();
      refreshMapPins();
    }
  });
}

export function renderMapView() {
  els.title.textContent = 'Map';
  if (!map.instance) map.countsText = LOADING_TEXT;
  setHtml(els.counts, html`<span id="map-counts">${map.countsText}</span>`);
  if (!$('map-container')) {
    dropMap();
    setHtml(els.content, html`<div id="map-filter-wrap">${filterBarHtml()}</div><div id="map-container" class="map-container"></div>`);
  } else {
    setHtml($('map-filter-wrap'), filterBarHtml());
  }
  if (!leafletPresent()) {
    dropMap();
    // No map, so no pins are on their way.
    setCounts('');
    setHtml(els.content, html`<div class="empty-state map-error">
      ${icon('map', 'empty-icon')}
      <h2>Map library not loaded</h2>
      <p>Leaflet failed to load. Check your internet connection or firewall — the map view uses <code>${CDN_HOST}</code>.</p>
    </div>`);
    drawWhenLibraryArrives();
    return;
  }
  wireFilterBar();
  if (map.instance) {
    const shown = map.instance;
    setTimeout(() => shown.invalidateSize(), 50);
    return;
  }
  createMap();
}

function createMap() {
  const L = window.L;
  const m = L.map('map-container', { zoomControl: true, preferCanvas: true, center: START_CENTRE, zoom: START_ZOOM });
  const layers = {};
  for (const b of BASE_LAYERS) {
    layers[b.name] = L.tileLayer(b.url, {
      maxZoom: b.maxZoom,
      attribution: b.attribution,
      ...(b.subdomains ? { subdomains: b.subdomains } : {}),
    });
  }
  layers[BASE_LAYERS[0].name].addTo(m);
  L.control.layers(layers, null, { collapsed: false, position: 'topright' }).addTo(m);
  const clusters = L.markerClusterGroup({
    chunkedLoading: true,
    spiderfyOnMaxZoom: false,
    zoomToBoundsOnClick: false,
    showCoverageOnHover: false,
    maxClusterRadius: 60,
    iconCreateFunction: clusterIcon,
  });
  clusters.on('clusterclick', (e) => onClusterClick(e.layer));
  m.addLayer(clusters);
  map.instance = m;
  map.clusters = clusters;
}

function clusterIcon(cluster) {
  const n = cluster.getChildCount();
  const size = CLUSTER_SIZES.find((s) => n < s.below);
  const inner = document.createElement('div');
  inner.className = 'tv-cluster-inner';
  inner.textContent = String(n);
  return window.L.divIcon({ html: inner, className: `tv-cluster ${size.cls}`, iconSize: [size.px, size.px] });
}

function onClusterClick(cluster) {
  const m = map.instance;
  const bounds = cluster.getBounds();
  const spread = m.distance(bounds.getSouthWest(), bounds.getNorthEast());
  if (spread < SAME_SPOT_METRES || m.getZoom() >= m.getMaxZoom() - 1) {
    if (cluster.getChildCount() >= GRID_MIN_PHOTOS) openMapClusterGrid(cluster);
    else cluster.spiderfy();
    return;
  }
  m.fitBounds(bounds.pad(0.2), { maxZoom: m.getMaxZoom() });
}

// Pins ------------------------------------------------------------------------------------------

// Each load is numbered; a reply for an older filter is dropped.
let pinLoads = 0;

async function refreshMapPins() {
  if (state.nav.viewMode !== 'map' || !map.instance) return;
  const load = ++pinLoads;
  let pins = [];
  try {
    const reply = await invoke('list_gps_photos', { sourceId: map.filter.sourceId, collectionId: map.filter.collectionId });
    if (Array.isArray(reply)) pins = reply;
  } catch (e) {
    console.error('list_gps_photos:', errorText(e));
  }
  if (load !== pinLoads || !map.instance) return;
  const L = window.L;
  map.clusters.clearLayers();
  if (pins.length === 0) {
    setCounts(filtered() ? 'No GPS-tagged photos match the current map filter.'
      : 'No GPS-tagged photos found. Scan sources with EXIF GPS data to populate the map.');
    return;
  }
  const pinIcon = L.divIcon({ className: 'tv-pin-wrap', html: '<div class="tv-pin"></div>', iconSize: [16, 16], iconAnchor: [8, 8] });
  const markers = pins.map((p, order) => {
    const marker = L.marker([p.lat, p.lon], { icon: pinIcon, title: String(p.filename ?? '') });
    marker.photo = p;
    marker.order = order;
    let content = null;
    marker.bindPopup(() => (content ??= pinPopup(p)), { closeButton: true, maxWidth: 260 });
    return marker;
  });
  map.clusters.addLayers(markers);
  fitToPins(L.latLngBounds(pins.map((p) => [p.lat, p.lon])).pad(0.1), load);
  setCounts(`${pins.length} GPS-tagged photo${plural(pins.length)}${filtered() ? ' (filtered)' : ''}`);
}

// The library drops a view change asked for while it animates a zoom (the user's, or a cluster's),
// so a filter changed meanwhile would leave the map on the old pins: fit once the zoom has ended.
function fitToPins(bounds, load) {
  const m = map.instance;
  const fit = () => { if (load === pinLoads && map.instance === m) m.fitBounds(bounds, { maxZoom: FIT_MAX_ZOOM, animate: false }); };
  if (m._animatingZoom) m.once('zoomend', fit);
  else fit();
}

function openEditor(photoId) {
  openInfoPanel([photoId], { standalone: true }).catch((e) => console.error('open editor:', errorText(e)));
}

// Puts the photo's thumbnail into `holder` when it has one; otherwise, or on failure, `fallback`.
function fillThumb(holder, p, fallback) {
  const none = () => { holder.textContent = fallback; };
  if (!p.thumb_ready) { none(); return; }
  thumbUrl(p.sha256).then((url) => {
    const img = document.createElement('img');
    img.alt = '';
    img.src = url;
    holder.replaceChildren(img);
  }, none);
}

function pinPopup(p) {
  const box = document.createElement('div');
  box.className = 'map-popup';
  const size = [p.width !== null && p.width !== undefined && p.height !== null && p.height !== undefined
    ? `${p.width} × ${p.height}` : '', pinSize(p.size_bytes)].filter((x) => x !== '').join(' · ');
  const when = longPinDate(p.taken_at);
  setHtml(box, html`
    <button class="map-popup-thumb" title="Click to open in editor"></button>
    <div class="map-popup-name" title="${p.filename}">${p.filename}</div>
    ${when ? html`<div class="map-popup-line">${when}</div>` : ''}
    ${size ? html`<div class="map-popup-line">${size}</div>` : ''}
    <div class="map-popup-coords">${Number(p.lat).toFixed(5)}, ${Number(p.lon).toFixed(5)}</div>
    <div class="map-popup-hint">Click thumb to open editor</div>`);
  const thumb = box.querySelector('.map-popup-thumb');
  if (p.is_video && !p.thumb_ready) thumb.textContent = '▶';
  else fillThumb(thumb, p, 'no preview');
  thumb.addEventListener('click', () => openEditor(p.id));
  return box;
}

// The same-spot grid and its large view ---------------------------------------------------------

function openMapClusterGrid(cluster) {
  const photos = cluster.getAllChildMarkers().sort((a, b) => a.order - b.order).map((m) => m.photo);
  const shown = photos.slice(0, GRID_MAX_CELLS);
  const box = document.createElement('div');
  box.className = 'tv-same-place-box';
  setHtml(box, html`
    <div class="tv-same-place-head">${photos.length} photos at this spot</div>
    <div class="tv-same-place">${shown.map((p, i) => html`<button class="tv-same-cell" data-i="${i}" title="${p.filename}">
      <span class="tv-same-thumb"></span>${p.is_video ? html`<span class="tv-same-play">▶</span>` : ''}
      <span class="tv-same-date">${shortPinDate(p.taken_at)}</span></button>`)}</div>
    ${photos.length > GRID_MAX_CELLS ? html`<div class="tv-same-more">Showing the first ${GRID_MAX_CELLS} — zoom in for the rest</div>` : ''}`);
  for (const cell of box.querySelectorAll('.tv-same-cell')) {
    const p = shown[Number(cell.dataset.i)];
    fillThumb(cell.querySelector('.tv-same-thumb'), p, '');
    cell.addEventListener('click', () => openMapPhotoLarge(p));
  }
  window.L.popup({ maxWidth: 400, className: 'mcg-popup' })
    .setLatLng(cluster.getLatLng())
    .setContent(box)
    .openOn(map.instance);
}

function openMapPhotoLarge(p) {
  const overlay = document.createElement('div');
  overlay.className = 'tv-map-large';
  const when = longPinDate(p.taken_at);
  setHtml(overlay, html`<div class="tv-map-large-box">
    <button class="tv-map-large-x" title="Back to grid">×</button>
    <div class="tv-map-large-image">Loading…</div>
    <div class="tv-map-large-line"><b>${p.filename}</b>${when ? html`<span>${when}</span>` : ''}
      <button class="btn primary" data-act="editor">Open in editor</button></div>
  </div>`);
  document.body.appendChild(overlay);
  const area = overlay.querySelector('.tv-map-large-image');
  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    leave();
    overlay.remove();
  };
  // Escape ends here: the grid's popup below stays open.
  const leave = pushLayer(overlay.firstElementChild, { onEscape: close });
  overlay.querySelector('.tv-map-large-x').addEventListener('click', close);
  overlay.addEventListener('click', (e) => { if (e.target === overlay) close(); });
  overlay.querySelector('[data-act=editor]').addEventListener('click', () => {
    close();
    openEditor(p.id);
  });

  const show = (url) => {
    if (!open) return;
    const img = document.createElement('img');
    img.alt = '';
    img.addEventListener('load', () => { if (open) area.replaceChildren(img); }, { once: true });
    img.addEventListener('error', () => { if (open) area.textContent = 'no preview'; }, { once: true });
    img.src = url;
  };
  invoke('original_data_url', { photoId: p.id }).then(show, () =>
    thumbUrl(p.sha256).then(show, () => { if (open) area.textContent = 'no preview'; }));
}
