// Library grid: loading and paging, the content's cases, tiles with lazy thumbnails, selection by
// mouse, the context menu, the matched-sets menu and the tile-size slider.

const PAGE_SIZE = 500;
const SCROLL_WATCH_TILES = 6;
const FACETS_SHOWN = 40;

const grid = { loadingMore: false, observer: null, exhausted: false, facetsOpen: false };

function filterIsActive(q) {
  return q !== null || activeFilterCount() > 0;
}

async function loadPhotosForSelected() {
  const q = state.query.trim() || null;
  let sourceId = null;
  let setName = null;
  let collectionId = null;
  if (state.selectedCollectionId !== null) collectionId = state.selectedCollectionId;
  else if (state.searchScope) ({ sourceId, setName } = state.searchScope);
  else if (!filterIsActive(q)) { sourceId = state.selectedSourceId; setName = state.selectedSetName; }

  if (sourceId === null && collectionId === null && !filterIsActive(q)) {
    state.photos = [];
    state.photoCount = 0;
    state.loadArgs = null;
  } else {
    const f = state.filters;
    const args = {
      sourceId, setName, query: q,
      dateFrom: f.dateFrom || null, dateTo: f.dateTo || null, fileType: f.fileType || null,
      collectionId,
      minRating: Number(f.minRating) > 0 ? Number(f.minRating) : null,
      colorLabel: f.colorLabel || null, has360: f.has360 || null, hidden: f.hidden || null,
      sort: state.photoSort,
    };
    state.loadArgs = args;
    try {
      const [list, count] = await Promise.all([
        invoke('list_photos', { ...args, limit: PAGE_SIZE, offset: 0 }),
        invoke('count_photos', args),
      ]);
      state.photos = Array.isArray(list) ? list : [];
      state.photoCount = Number(count) || 0;
    } catch (e) {
      console.warn('list_photos:', errorText(e));
      state.photos = [];
      state.photoCount = 0;
    }
  }
  grid.exhausted = false;
  if (q !== null) {
    try {
      const facets = await invoke('search_facets', { query: q });
      state.searchFacets = Array.isArray(facets) ? facets : [];
    } catch (e) {
      console.warn('search_facets:', errorText(e));
      state.searchFacets = [];
    }
  } else {
    state.searchFacets = [];
  }
  renderMainPreservingSearchFocus();
}

// Content -------------------------------------------------------------------------------------------

const EMPTY_ICONS = {
  folder: html`<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>`,
  stack: html`<path d="M12 3 3 8l9 5 9-5z"/><path d="m3 13 9 5 9-5"/>`,
  folderCircle: html`<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><circle cx="12" cy="13" r="3"/>`,
  search: html`<circle cx="11" cy="11" r="6"/><path d="m20 20-4.5-4.5"/>`,
  picture: html`<rect x="3" y="5" width="18" height="14" rx="2"/><circle cx="9" cy="10" r="1.5"/><path d="m4 18 5-5 4 4 3-3 4 4"/>`,
  plug: html`<path d="M9 3v5M15 3v5M7 8h10v3a5 5 0 0 1-10 0zM12 16v5"/>`,
};

function emptyState(icon, title, text, button) {
  return html`<div class="empty-state">
    <svg class="empty-icon" viewBox="0 0 24 24" aria-hidden="true">${EMPTY_ICONS[icon]}</svg>
    <h2>${title}</h2>${text ? html`<p>${text}</p>` : ''}${button ?? ''}</div>`;
}

function scopeTitle(q) {
  const scope = state.searchScope;
  if (scope) {
    const s = state.sources.find((x) => x.id === scope.sourceId);
    const where = (s ? s.label : 'source') + (scope.setName !== null && scope.setName !== undefined ? ' / ' + setLabel(scope.setName) : '');
    return `"${q}" in ${where}`;
  }
  return `Search results for "${q}"`;
}

function noMatches(extra) {
  return emptyState('search', `No matches for "${state.query}"`, extra ?? '',
    html`<button class="btn" id="clear-search-btn">Clear search</button>`);
}

function renderLibrary() {
  const q = state.query.trim();
  const n = state.photoCount;
  const photosText = `${grouped(n)} photo${plural(n)}`;
  const source = state.sources.find((s) => s.id === state.selectedSourceId) ?? null;
  const collection = state.collections.find((c) => c.id === state.selectedCollectionId) ?? null;
  grid.facetsOpen = false;
  stopInfiniteScroll();
  if (state.sources.length === 0) {
    els.title.textContent = 'Library';
    els.counts.textContent = '0 photos';
    setHtml(els.content, emptyState('folder', 'No sources yet',
      html`Add a folder to start cataloguing photos.<br/>Any drive works — local, NAS, USB, external SSD.`,
      html`<button class="btn primary" id="add-source-btn-2">Add a source folder</button>`));
    $('add-source-btn-2').addEventListener('click', () => addSourceFlow());
    return;
  }
  if (collection) {
    els.title.textContent = `Collection · ${collection.name}`;
    els.counts.textContent = photosText;
    if (state.photos.length === 0) {
      setHtml(els.content, emptyState('stack', `Collection "${collection.name}" is empty`,
        'Pick a source, select photos, and drag them here — or right-click and choose "Add to collection".'));
      return;
    }
    drawGrid('collection', html`<span><b>${grouped(n)}</b> photo${plural(n)} in collection</span>`);
    return;
  }
  if (!source && q === '') {
    els.title.textContent = 'Library';
    els.counts.textContent = `${state.sources.length} source${plural(state.sources.length)}`;
    setHtml(els.content, emptyState('folderCircle', 'Pick a source',
      html`Select one of your source folders in the sidebar to view its photos,<br/>or type in the search box to search across everything.`));
    return;
  }
  const narrowed = !!state.searchScope;
  if (!source) {
    els.title.textContent = scopeTitle(q);
    els.counts.textContent = photosText + (narrowed ? '' : ' across all sources');
    if (state.photos.length === 0) { showNoMatches(); return; }
    drawGrid('search', html`<span><b>${grouped(n)}</b> matches across all sources</span>`);
    return;
  }
  els.title.textContent = narrowed || q !== '' ? scopeTitle(q) : source.label;
  setHtml(els.counts, html`${photosText}${q !== '' && !narrowed ? ' across all sources' : ''}${!source.online_now && q === ''
    ? html`<span class="bad"> · source offline</span>` : ''}`);
  if (state.activeScanSource === source.id && state.scanningSources.has(source.id)) {
    renderScanPanel(source);
    return;
  }
  if (state.photos.length === 0) {
    if (q !== '') {
      showNoMatches(html`Try a different search term, or clear it to see everything in <b>${source.label}</b>.`);
    } else if (source.online_now) {
      setHtml(els.content, emptyState('picture', 'Nothing scanned yet',
        html`Source path: <code>${source.root_path}</code><br/>Click <b>Scan now</b> to walk the folder and catalogue images.`,
        html`<button class="btn primary" id="scan-now-btn">Scan now</button>`));
      $('scan-now-btn').addEventListener('click', () => runScan(source.id));
    } else {
      setHtml(els.content, emptyState('plug', 'Source is offline',
        html`Source path: <code>${source.root_path}</code><br/>Reconnect the drive / NAS to bring this source back online.`));
    }
    return;
  }
  drawGrid('source', html`<span><b>${grouped(n)}</b> photos</span>${q !== '' ? html` <span class="tag">across all sources</span>` : ''}`,
    source);
}

function showNoMatches(extra) {
  setHtml(els.content, noMatches(extra));
  $('clear-search-btn').addEventListener('click', () => clearSearch());
}

function selectedCountHtml() {
  const m = state.selectedPhotoIds.size;
  return m > 0 ? html`<span class="sel-count"> · <b>${grouped(m)}</b> selected</span>` : '';
}

function drawGrid(kind, countHtml, source = null) {
  const left = html`<div class="toolbar-left">${countHtml}${selectedCountHtml()}${kind !== 'collection' ? renderFacetsButton() : ''}</div>`;
  let right = '';
  if (kind === 'collection') {
    right = html`<div class="toolbar-right">${thumbSliderHtml()}<button class="btn" id="remove-from-coll-btn"${state.selectedPhotoIds.size === 0 ? html` hidden` : ''}>Remove from collection</button></div>`;
  } else if (kind === 'source') {
    right = html`<div class="toolbar-right">${thumbSliderHtml()}<button class="btn" id="rescan-btn">↻ Rescan</button></div>`;
  }
  setHtml(els.content, html`<div class="toolbar" data-kind="${kind}">${left}${right}</div>
    <div class="grid">${state.photos.map(tileHtml)}</div>`);
  wireThumbSlider();
  wireFacetsMenu();
  $('remove-from-coll-btn')?.addEventListener('click', () => removeFromCollectionAsked());
  if (source) $('rescan-btn')?.addEventListener('click', () => runScan(source.id));
  wireTileClicks(els.content.querySelectorAll('.tile'));
  lazyLoadThumbs();
  setupInfiniteScroll();
  if (kind === 'source') backfillPdfThumbs();
}

function toolbarMessage(text, cls = 'accent-text') {
  const bar = gridToolbarMessages();
  if (!bar) return null;
  const span = document.createElement('span');
  span.className = cls;
  span.textContent = text;
  bar.appendChild(span);
  return span;
}

async function removeFromCollectionAsked() {
  const c = state.collections.find((x) => x.id === state.selectedCollectionId);
  const ids = [...state.selectedPhotoIds];
  if (!c || ids.length === 0) return;
  if (!(await confirm(`Remove ${ids.length} photo(s) from "${c.name}"?`))) return;
  await removeFromCollection(c.id, ids);
}

async function removeFromCollection(collectionId, ids) {
  try {
    await invoke('remove_photos_from_collection', { collectionId, photoIds: ids });
  } catch (e) {
    alert('Remove failed: ' + errorText(e));
    return;
  }
  state.selectedPhotoIds.clear();
  await refreshCollections();
  await loadPhotosForSelected();
}

function updateSelectionCounter() {
  const bar = gridToolbarMessages();
  if (!bar) return;
  const m = state.selectedPhotoIds.size;
  let item = bar.querySelector('.sel-count');
  if (m === 0) item?.remove();
  else {
    if (!item) {
      item = document.createElement('span');
      item.className = 'sel-count';
      const facets = bar.querySelector('.facets-wrap');
      if (facets) facets.before(item);
      else (bar.querySelector(':scope > .tag') ?? bar.firstElementChild).after(item);
    }
    setHtml(item, html` · <b>${grouped(m)}</b> selected`);
  }
  const btn = $('remove-from-coll-btn');
  if (btn) btn.hidden = m === 0;
}

function refreshSelectionMarks() {
  for (const tile of els.content.querySelectorAll('.tile[data-id]')) {
    tile.classList.toggle('selected', state.selectedPhotoIds.has(Number(tile.dataset.id)));
  }
}

// Tiles ---------------------------------------------------------------------------------------------

const LABEL_COLOURS = ['red', 'yellow', 'green', 'blue', 'purple'];

function labelColour(label) {
  const text = String(label ?? '').toLowerCase();
  return LABEL_COLOURS.find((c) => text.includes(c)) ?? null;
}

function fileExt(name) {
  const i = String(name ?? '').lastIndexOf('.');
  return i >= 0 ? String(name).slice(i + 1).toUpperCase() : '';
}

const KIND_ICONS = {
  video: html`<svg class="kind-icon" viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="9"/><path d="m10 8 6 4-6 4z"/></svg>`,
  pdf: html`<svg class="kind-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4M9 12h6M9 16h6"/></svg>`,
};

function tileHtml(p) {
  const colour = labelColour(p.color_label);
  const rating = Math.min(5, Math.max(0, Number(p.rating) || 0));
  const marks = [
    state.selectedPhotoIds.has(p.id) ? ' selected' : '',
    colour ? ` coloured label-${colour}` : '',
    p.hidden ? ' hidden-photo' : '',
    p.corrupt ? ' corrupt' : '',
  ].join('');
  let picture;
  if (p.thumb_ready) {
    picture = html`<img class="thumb-img" data-sha="${p.sha256}" alt="">${p.is_video ? html`<span class="play-badge">▶</span>` : ''}`;
  } else if (p.is_video) {
    picture = html`<div class="kind-tile">${KIND_ICONS.video}<span>${fileExt(p.filename)}</span></div>`;
  } else if (isPdfPhoto(p)) {
    picture = html`<div class="kind-tile">${KIND_ICONS.pdf}<span>PDF</span></div>`;
  } else {
    picture = html`<div class="kind-tile no-thumb">no thumb</div>`;
  }
  return html`<div class="tile${marks}" data-id="${p.id}" data-sha="${p.sha256}" draggable="true">
    <span class="tile-tick">✓</span>
    <div class="thumb">
      ${picture}
      ${colour ? html`<span class="label-flag" style="border-top-color: var(--label-${colour})" title="${p.color_label}"></span>` : ''}
      ${p.hidden ? html`<span class="hidden-badge" title="Hidden">⊘</span>` : ''}
      ${p.corrupt ? html`<span class="badge-corrupt" title="File is corrupt — content reads as all zeros">⚠</span>` : ''}
      ${p.is_360 ? html`<span class="pill-360" title="360° panorama — click View to open interactive viewer">360°</span>` : ''}
      <button class="tile-btn tb-rotl" data-act="rotl" title="Rotate left">⟲</button>
      <button class="tile-btn tb-rotr" data-act="rotr" title="Rotate right">⟳</button>
      <button class="tile-btn tb-info" data-act="info" title="Info / IPTC editor">i</button>
      <button class="tile-btn tb-view" data-act="view" title="View large">⤢</button>
    </div>
    ${colour ? html`<div class="label-band" style="background: var(--label-${colour})"></div>` : ''}
    ${rating > 0 ? html`<div class="stars">${[1, 2, 3, 4, 5].map((i) => html`<span class="star${i <= rating ? ' on' : ''}">★</span>`)}</div>` : ''}
    <div class="meta"><span class="fname" title="${p.filename}">${p.filename}</span><span class="date">${shortDate(p.taken_at ?? p.imported_at)}</span></div>
  </div>`;
}

function lazyLoadThumbs() {
  for (const img of document.querySelectorAll('img.thumb-img[data-sha]')) {
    const sha = img.dataset.sha;
    img.removeAttribute('data-sha');
    const hit = state.thumbCache.get(sha);
    if (hit) { img.src = hit; continue; }
    invoke('thumb_data_url', { sha256: sha }).then((url) => {
      state.thumbCache.set(sha, url);
      img.src = url;
    }, (e) => console.warn('thumb_data_url:', errorText(e)));
  }
}

// Paging --------------------------------------------------------------------------------------------

function stopInfiniteScroll() {
  grid.observer?.disconnect();
  grid.observer = null;
}

function setupInfiniteScroll() {
  stopInfiniteScroll();
  const tiles = els.content.querySelectorAll('.grid .tile');
  if (tiles.length === 0 || state.photos.length >= state.photoCount || grid.exhausted) return;
  const observer = new IntersectionObserver((entries) => {
    if (grid.observer !== observer || !entries.some((e) => e.isIntersecting)) return;
    stopInfiniteScroll();
    loadMorePhotos();
  }, { root: null, rootMargin: '400px 0px 400px 0px' });
  grid.observer = observer;
  for (const t of [...tiles].slice(-SCROLL_WATCH_TILES)) observer.observe(t);
}

async function loadMorePhotos() {
  if (grid.loadingMore || !state.loadArgs || state.photos.length >= state.photoCount || grid.exhausted) return;
  grid.loadingMore = true;
  const args = state.loadArgs;
  try {
    const more = await invoke('list_photos', { ...args, limit: PAGE_SIZE, offset: state.photos.length });
    // A first-page load that came in meanwhile owns the grid now.
    if (args === state.loadArgs) {
      const list = Array.isArray(more) ? more : [];
      if (list.length === 0) grid.exhausted = true;
      state.photos.push(...list);
      const g = els.content.querySelector('.grid');
      if (g && list.length > 0) {
        const holder = document.createElement('div');
        setHtml(holder, html`${list.map(tileHtml)}`);
        const fresh = [...holder.children];
        g.append(...fresh);
        wireTileClicks(fresh);
        lazyLoadThumbs();
      }
    }
  } catch (e) {
    // Retrying at once would repeat the failing request for as long as the last tiles stay in view.
    grid.exhausted = true;
    console.warn('list_photos (more):', errorText(e));
  } finally {
    grid.loadingMore = false;
    setupInfiniteScroll();
  }
}

// Selection and tile actions --------------------------------------------------------------------------

function photoById(id) {
  return state.photos.find((p) => p.id === id) ?? null;
}

function wireTileClicks(tiles) {
  for (const tile of tiles) {
    const id = Number(tile.dataset.id);
    tile.addEventListener('click', (e) => {
      const btn = e.target.closest('.tile-btn');
      const p = photoById(id);
      if (btn) {
        const act = btn.dataset.act;
        if (act === 'view' && p) openViewer(p);
        else if (act === 'info' && p) openIptcEditor(p);
        else if (act === 'rotl' || act === 'rotr') alert('Rotate — coming soon.');
        return;
      }
      const anchor = state.lastClickedPhotoId;
      const ai = anchor === null ? -1 : state.photos.findIndex((x) => x.id === anchor);
      const bi = state.photos.findIndex((x) => x.id === id);
      if (e.shiftKey && ai >= 0 && bi >= 0) {
        const [from, to] = ai <= bi ? [ai, bi] : [bi, ai];
        for (let i = from; i <= to; i++) state.selectedPhotoIds.add(state.photos[i].id);
        refreshSelectionMarks();
      } else {
        if (state.selectedPhotoIds.has(id)) state.selectedPhotoIds.delete(id);
        else state.selectedPhotoIds.add(id);
        state.lastClickedPhotoId = id;
        tile.classList.toggle('selected', state.selectedPhotoIds.has(id));
      }
      updateSelectionCounter();
    });
    tile.addEventListener('dragstart', (e) => {
      const ids = state.selectedPhotoIds.has(id) ? [...state.selectedPhotoIds] : [id];
      const text = JSON.stringify(ids);
      e.dataTransfer.setData(PHOTO_DRAG_TYPE, text);
      e.dataTransfer.setData('text/plain', text);
      e.dataTransfer.effectAllowed = 'copy';
      tile.classList.add('dragging');
    });
    tile.addEventListener('dragend', () => tile.classList.remove('dragging'));
    tile.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      if (!state.selectedPhotoIds.has(id)) {
        state.selectedPhotoIds.clear();
        state.selectedPhotoIds.add(id);
        refreshSelectionMarks();
        updateSelectionCounter();
      }
      openContextMenu(e.clientX, e.clientY);
    });
  }
}

// Context menus -------------------------------------------------------------------------------------------

let openMenu = null;

function closeContextMenu() {
  if (!openMenu) return;
  openMenu.cleanup();
  openMenu = null;
}

// Places a menu at the pointer, flipped left or up where it would leave the window, and closes it on
// a press outside or Escape once 80 ms have passed (so the opening press does not close it).
function placeMenu(markup, x, y) {
  closeContextMenu();
  const menu = document.createElement('div');
  menu.className = 'ctx-menu';
  setHtml(menu, markup);
  document.body.appendChild(menu);
  const r = menu.getBoundingClientRect();
  menu.style.left = (x + r.width > window.innerWidth ? Math.max(0, x - r.width) : x) + 'px';
  menu.style.top = (y + r.height > window.innerHeight ? Math.max(0, y - r.height) : y) + 'px';
  const onDown = (e) => { if (!menu.contains(e.target)) closeContextMenu(); };
  const onKey = (e) => { if (e.key === 'Escape') closeContextMenu(); };
  const timer = setTimeout(() => {
    document.addEventListener('mousedown', onDown, true);
    document.addEventListener('keydown', onKey, true);
  }, 80);
  openMenu = {
    menu,
    cleanup() {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onDown, true);
      document.removeEventListener('keydown', onKey, true);
      menu.remove();
    },
  };
  return menu;
}

function menuItems(menu, actions) {
  for (const item of menu.querySelectorAll('[data-item]')) {
    item.addEventListener('click', async () => {
      const action = actions[item.dataset.item];
      closeContextMenu();
      if (action) await action(item);
    });
  }
}

function openContextMenu(x, y) {
  closeContextMenu();
  const ids = [...state.selectedPhotoIds];
  const n = ids.length;
  if (n === 0) return;
  const first = photoById(ids[0]);
  const inCollection = state.selectedCollectionId !== null;
  const s = plural(n);
  const menu = placeMenu(html`
    <div class="ctx-head">${n} photo${s} selected</div>
    <div class="ctx-item" data-item="open">Open large</div>
    <div class="ctx-item" data-item="iptc">Edit IPTC</div>
    <div class="ctx-item" data-item="reveal">Show in File Manager</div>
    <div class="ctx-item" data-item="default">Open in default app</div>
    <div class="ctx-sep"></div>
    <div class="ctx-item ctx-has-sub" data-item="coll">Add to collection ▸</div>
    ${inCollection ? html`<div class="ctx-item" data-item="uncoll">Remove from this collection</div>
      <div class="ctx-item" data-item="cover">Use as website cover for this collection</div>` : ''}
    <div class="ctx-sep"></div>
    <div class="ctx-item" data-item="hide">Hide photo${s}</div>
    <div class="ctx-item" data-item="unhide">Unhide photo${s}</div>
    <div class="ctx-item" data-item="caption">Caption editor…</div>
    <div class="ctx-item" data-item="rebuild">Rebuild thumbnail${s}</div>
    <div class="ctx-sep"></div>
    <div class="ctx-item" data-item="download">Download ${n === 1 ? 'photo' : `${n} photos`} to folder…</div>
    <div class="ctx-item" data-item="send">Send via Tolvanic Online…</div>
    <div class="ctx-sep"></div>
    <div class="ctx-item danger" data-item="clear">Clear selection</div>`, x, y);
  const fail = (prefix) => (e) => alert(prefix + errorText(e));
  menuItems(menu, {
    open: () => first && openViewer(first),
    iptc: () => first && openIptcEditor(first),
    reveal: () => invoke('reveal_original', { photoId: ids[0] }).catch(fail('Reveal failed: ')),
    default: () => invoke('open_original', { photoId: ids[0] }).catch(fail('Open failed: ')),
    coll: () => {},
    uncoll: () => removeFromCollection(state.selectedCollectionId, ids),
    cover: async () => {
      try {
        await invoke('set_collection_cover', { collectionId: state.selectedCollectionId, photoId: ids[0] });
        toolbarMessage(' · Cover set ✓');
      } catch (e) { alert('Failed to set cover: ' + errorText(e)); }
    },
    hide: () => setHidden(ids, true),
    unhide: () => setHidden(ids, false),
    caption: () => openCaptionEditor(),
    rebuild: () => rebuildThumbs(ids),
    download: () => downloadToFolder(ids),
    send: () => openSendFlow(),
    clear: () => {
      state.selectedPhotoIds.clear();
      refreshSelectionMarks();
      updateSelectionCounter();
    },
  });
  const collItem = menu.querySelector('[data-item="coll"]');
  collItem.addEventListener('mouseenter', () => openCollectionSubmenu(menu, collItem, ids));
}

function openCollectionSubmenu(menu, item, ids) {
  if (menu.querySelector('.ctx-sub')) return;
  const sub = document.createElement('div');
  sub.className = 'ctx-menu ctx-sub';
  setHtml(sub, html`${state.collections.length === 0
    ? html`<div class="ctx-item disabled">No collections yet</div>`
    : state.collections.map((c) => html`<div class="ctx-item" data-sub-coll="${c.id}">${c.name} <span class="row-count">${grouped(c.count)}</span></div>`)}
    <div class="ctx-sep"></div><div class="ctx-item" data-sub-new="1">+ New collection…</div>`);
  menu.appendChild(sub);
  const r = item.getBoundingClientRect();
  const w = sub.getBoundingClientRect().width;
  sub.style.left = (r.right + w > window.innerWidth ? r.left - w : r.right) + 'px';
  sub.style.top = r.top + 'px';
  for (const row of sub.querySelectorAll('[data-sub-coll]')) {
    row.addEventListener('click', async () => {
      closeContextMenu();
      try {
        await invoke('add_photos_to_collection', { collectionId: Number(row.dataset.subColl), photoIds: ids });
        await refreshCollections();
      } catch (e) { alert('Add failed: ' + errorText(e)); }
    });
  }
  sub.querySelector('[data-sub-new]').addEventListener('click', async () => {
    closeContextMenu();
    const name = await askText('New collection', 'Name your collection:', '', 'Create');
    if (name === null || name.trim() === '') return;
    try {
      const c = await invoke('create_collection', { name: name.trim() });
      await invoke('add_photos_to_collection', { collectionId: c.id, photoIds: ids });
      await refreshCollections();
    } catch (e) { alert('Failed: ' + errorText(e)); }
  });
}

async function setHidden(ids, hidden) {
  try {
    await invoke('set_photos_hidden', { photoIds: ids, hidden });
  } catch (e) {
    alert('Failed: ' + errorText(e));
    return;
  }
  state.selectedPhotoIds.clear();
  await loadPhotosForSelected();
}

async function rebuildThumbs(ids) {
  const chosen = ids.map(photoById).filter(Boolean);
  const pdfs = chosen.filter(isPdfPhoto);
  const others = chosen.filter((p) => !isPdfPhoto(p)).map((p) => p.id);
  let ok = 0;
  try {
    for (const p of pdfs) if (await generatePdfThumb(p)) ok++;
    if (others.length > 0) ok += Number(await invoke('rebuild_thumbs', { photoIds: others })) || 0;
  } catch (e) {
    alert('Rebuild failed: ' + errorText(e));
    return;
  }
  for (const p of chosen) state.thumbCache.delete(p.sha256);
  await loadPhotosForSelected();
  toolbarMessage(` · ${ok}/${ids.length} thumbnail${plural(ids.length)} rebuilt`);
}

async function downloadToFolder(ids) {
  let dest;
  try {
    dest = await bridge.openDialog({ directory: true, multiple: false, title: 'Choose a folder to copy the photos into' });
  } catch (e) {
    alert('Folder picker failed: ' + errorText(e));
    return;
  }
  if (!dest) return;
  const n = ids.length;
  const progress = toolbarMessage(` · Copying ${n}…`);
  try {
    const r = await invoke('export_photos', { photoIds: ids, dest });
    const failed = Number(r?.failed) || 0;
    if (progress) progress.textContent = ` · ${r?.copied ?? 0}/${n} downloaded${failed > 0 ? ` — ${failed} failed` : ''} ✓`;
  } catch (e) {
    progress?.remove();
    alert('Download failed: ' + errorText(e));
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
      const s = state.sources.find((x) => x.id === photo.source_id);
      const sep = s && s.root_path.includes('\\') ? '\\' : '/';
      const full = s ? s.root_path + sep + photo.relative_path : photo.relative_path;
      return navigator.clipboard.writeText(full).catch(log);
    },
  });
}

// Matched sets ----------------------------------------------------------------------------------------

function renderFacetsButton() {
  const q = state.query.trim();
  if (q === '' || state.searchFacets.length === 0) return '';
  return html`<span class="facets-wrap"><button class="btn facets-btn" id="facets-btn">Matched sets (${state.searchFacets.length}) ▾</button></span>`;
}

function wireFacetsMenu() {
  const btn = $('facets-btn');
  if (!btn) return;
  const wrap = btn.parentElement;
  const close = () => {
    wrap.querySelector('.facets-menu')?.remove();
    document.removeEventListener('mousedown', onOutside, true);
  };
  const onOutside = (e) => { if (!wrap.contains(e.target)) close(); };
  btn.addEventListener('click', () => {
    if (wrap.querySelector('.facets-menu')) { close(); return; }
    const facets = state.searchFacets;
    const shown = facets.slice(0, FACETS_SHOWN);
    const menu = document.createElement('div');
    menu.className = 'facets-menu ctx-menu';
    setHtml(menu, html`<div class="ctx-head">Jump to a set where "${state.query.trim()}" appears</div>
      ${shown.map((f, i) => html`<div class="ctx-item facet-row" data-facet="${i}">${f.source_label} › ${setLabel(f.set_name)} <span class="row-count">${grouped(f.count)}</span></div>`)}
      ${facets.length > FACETS_SHOWN ? html`<div class="ctx-item disabled">${facets.length - FACETS_SHOWN} more sets...</div>` : ''}`);
    wrap.appendChild(menu);
    const r = btn.getBoundingClientRect();
    menu.style.left = r.left + 'px';
    menu.style.top = r.bottom + 4 + 'px';
    document.addEventListener('mousedown', onOutside, true);
    for (const row of menu.querySelectorAll('[data-facet]')) {
      row.addEventListener('click', () => {
        const f = shown[Number(row.dataset.facet)];
        close();
        state.searchScope = { sourceId: f.source_id, setName: f.set_name ?? '' };
        loadPhotosForSelected();
      });
    }
  });
}

// Tile size -------------------------------------------------------------------------------------------

function thumbSliderHtml() {
  const v = Number.parseInt(readStored('tvx-tile-size', '200'), 10);
  return html`<label class="thumb-slider" title="Thumbnail size">Thumbs
    <input id="thumb-size" type="range" min="120" max="420" step="20" value="${Number.isFinite(v) ? v : 200}"></label>`;
}

function wireThumbSlider() {
  const input = $('thumb-size');
  if (!input) return;
  input.addEventListener('input', () => {
    document.documentElement.style.setProperty('--tile-size', input.value + 'px');
    writeStored('tvx-tile-size', input.value);
  });
}
