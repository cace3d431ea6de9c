// The actions on chosen photos: the grid's right-click menu with its collection submenu.
import { bridge, errorText, invoke } from '../base/bridge.js';
import { announce } from '../base/changes.js';
import { askText } from '../base/dialogs.js';
import { grouped, plural } from '../base/format.js';
import { toolbarMessage } from '../base/grid-notes.js';
import { html, setHtml } from '../base/html.js';
import { closeContextMenu, menuItems, placeMenu } from '../base/menu.js';
import { state } from '../base/state.js';
import { forgetThumb } from '../base/thumbs.js';
import { loadPhotosForSelected, photoById } from '../data/paging.js';
import { generatePdfThumb, isPdfPhoto } from '../data/pdf-thumbs.js';
import { addToCollection, createCollection, loadSourceList, refreshCollections, setCollectionCover } from '../data/places.js';
import { clearSelection, clearSelectionShown, selectedIds } from '../data/selection.js';
import { openCaptionEditor } from './caption-editor.js';
import { openCorvaneSend } from './corvane.js';
import { openInfoPanel } from './info-panel.js';
import { openViewer } from './viewer.js';

export function openContextMenu(x, y) {
  closeContextMenu();
  const ids = selectedIds();
  const n = ids.length;
  if (n === 0) return;
  const first = photoById(ids[0]);
  const collectionId = state.nav.selectedCollectionId;
  const s = plural(n);
  const menu = placeMenu(html`
    <div class="ctx-head">${n} photo${s} selected</div>
    <div class="ctx-item" data-item="open">Open large</div>
    <div class="ctx-item" data-item="iptc">Edit IPTC</div>
    <div class="ctx-item" data-item="reveal">Show in File Manager</div>
    <div class="ctx-item" data-item="default">Open in default app</div>
    <div class="ctx-sep"></div>
    <div class="ctx-item ctx-has-sub" data-item="coll">Add to collection ▸</div>
    ${collectionId !== null ? html`<div class="ctx-item" data-item="uncoll">Remove from this collection</div>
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
    iptc: () => first && openInfoPanel([first.id]),
    reveal: () => invoke('reveal_original', { photoId: ids[0] }).catch(fail('Reveal failed: ')),
    default: () => invoke('open_original', { photoId: ids[0] }).catch(fail('Open failed: ')),
    coll: () => {},
    uncoll: () => removeFromCollection(collectionId, ids),
    cover: async () => {
      try {
        await setCollectionCover(collectionId, ids[0]);
        toolbarMessage(' · Cover set ✓');
      } catch (e) { alert('Failed to set cover: ' + errorText(e)); }
    },
    hide: () => setHidden(ids, true),
    unhide: () => setHidden(ids, false),
    caption: () => openCaptionEditor(),
    rebuild: () => rebuildThumbs(ids),
    download: () => downloadToFolder(ids),
    send: () => openCorvaneSend(),
    clear: () => clearSelectionShown(),
  });
  const collItem = menu.querySelector('[data-item="coll"]');
  collItem.addEventListener('mouseenter', () => openCollectionSubmenu(menu, collItem, ids));
}

function openCollectionSubmenu(menu, item, ids) {
  if (menu.querySelector('.ctx-sub')) return;
  const collections = state.nav.collections;
  const sub = document.createElement('div');
  sub.className = 'ctx-menu ctx-sub';
  setHtml(sub, html`${collections.length === 0
    ? html`<div class="ctx-item disabled">No collections yet</div>`
    : collections.map((c) => html`<div class="ctx-item" data-sub-coll="${c.id}">${c.name} <span class="row-count">${grouped(c.count)}</span></div>`)}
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
        await addToCollection(Number(row.dataset.subColl), ids);
      } catch (e) { alert('Add failed: ' + errorText(e)); }
    });
  }
  sub.querySelector('[data-sub-new]').addEventListener('click', async () => {
    closeContextMenu();
    const name = await askText('New collection', 'Name your collection:', '', 'Create');
    if (name === null || name.trim() === '') return;
    try {
      const c = await createCollection(name.trim());
      await addToCollection(c.id, ids);
    } catch (e) { alert('Failed: ' + errorText(e)); }
  });
}

export async function removeFromCollectionAsked() {
  const c = state.nav.collections.find((x) => x.id === state.nav.selectedCollectionId);
  const ids = selectedIds();
  if (!c || ids.length === 0) return;
  if (!(await confirm(`Remove ${ids.length} photo${plural(ids.length)} from "${c.name}"?`))) return;
  await removeFromCollection(c.id, ids);
}

async function removeFromCollection(collectionId, ids) {
  try {
    await invoke('remove_photos_from_collection', { collectionId, photoIds: ids });
  } catch (e) {
    alert('Remove failed: ' + errorText(e));
    return;
  }
  clearSelection();
  await refreshCollections();
  await loadPhotosForSelected();
}

async function setHidden(ids, hidden) {
  try {
    await invoke('set_photos_hidden', { photoIds: ids, hidden });
  } catch (e) {
    alert('Failed: ' + errorText(e));
    return;
  }
  clearSelection();
  // Hidden photos leave the sources' counts and the map.
  await loadSourceList();
  announce('catalogue');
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
  for (const p of chosen) forgetThumb(p.sha256);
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
