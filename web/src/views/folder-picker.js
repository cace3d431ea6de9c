// The page's own folder picker: drives on the left, the current folder's sub-folders with their media
// counts on the right. Used where the page wants to show how many photos each folder holds.
import { errorText, invoke } from '../base/bridge.js';
import { askText, openModal } from '../base/dialogs.js';
import { plural } from '../base/format.js';
import { html, setHtml } from '../base/html.js';
import { icon } from '../base/icons.js';
import { readStored, writeStored } from '../base/state.js';

const LAST_FOLDER_KEY = 'tvx-fp-last';

function driveHtml(d, i) {
  return html`<div class="fp-drive${d.removable ? ' removable' : ''}" data-drive="${i}" title="${d.path}">${
    d.removable ? icon('drive', 'fp-icon') : ''}<span class="fp-name">${d.label}</span></div>`;
}

function rowHtml(entry, i) {
  return html`<div class="fp-row" data-row="${i}" title="${entry.path}">
    ${icon(entry.has_subdirs ? 'folder' : 'folderOpen', 'fp-icon')}
    <span class="fp-name">${entry.name}</span>
    ${entry.media_count > 0 ? html`<span class="fp-badge">${entry.media_count}</span>` : ''}
  </div>`;
}

// Resolves to the chosen folder's path, or null when the picker is left without a choice.
export function pickFolder({ title = 'Choose a folder', startPath = null, allowCreate = false } = {}) {
  return new Promise((resolve) => {
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    const body = html`
      <div class="fp">
        <div class="fp-drives"></div>
        <div class="fp-main">
          <div class="fp-bar">
            <button class="btn fp-up" title="Up one folder">↑</button>
            <input class="fp-path" type="text" spellcheck="false" autocomplete="off">
            ${allowCreate ? html`<button class="btn fp-new">New folder</button>` : ''}
          </div>
          <div class="fp-list"></div>
        </div>
      </div>
      <div class="fp-foot">
        <button class="btn primary fp-select">Select this folder</button>
        <button class="btn fp-cancel">Cancel</button>
        <span class="fp-info muted"></span>
      </div>`;
    const modal = openModal(title, body, 900, () => finish(null));
    const root = modal.backdrop;
    const list = root.querySelector('.fp-list');
    const field = root.querySelector('.fp-path');
    const info = root.querySelector('.fp-info');
    const picker = { current: '', parent: null, dirs: [], selected: null, drives: [] };

    const choose = (value) => {
      finish(value);
      modal.close();
    };

    const drawRows = () => {
      if (picker.dirs.length === 0) {
        setHtml(list, html`<div class="fp-empty muted">No subfolders here.</div>`);
        return;
      }
      setHtml(list, html`${picker.dirs.map(rowHtml)}`);
      list.querySelectorAll('.fp-row').forEach((row) => {
        const i = Number(row.dataset.row);
        row.addEventListener('click', () => {
          picker.selected = i;
          list.querySelectorAll('.fp-row').forEach((r) => r.classList.toggle('selected', r === row));
        });
        row.addEventListener('dblclick', () => listFolder(picker.dirs[i].path));
      });
    };

    async function listFolder(path) {
      setHtml(list, html`<div class="fp-empty muted">Loading…</div>`);
      let listing;
      try {
        listing = await invoke('list_dirs', { path });
      } catch (e) {
        list.textContent = '';
        const err = document.createElement('div');
        err.className = 'fp-error';
        err.textContent = errorText(e);
        list.appendChild(err);
        return;
      }
      picker.current = listing.path;
      picker.parent = listing.parent ?? null;
      picker.dirs = Array.isArray(listing.dirs) ? listing.dirs : [];
      picker.selected = null;
      field.value = picker.current;
      writeStored(LAST_FOLDER_KEY, picker.current);
      const n = Number(listing.media_here) || 0;
      info.textContent = n > 0 ? `${n} photo${plural(n)} directly in this folder` : '';
      drawRows();
    }

    root.querySelector('.fp-up').addEventListener('click', () => {
      if (picker.parent !== null) listFolder(picker.parent);
    });
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        listFolder(field.value.trim());
      }
    });
    root.querySelector('.fp-new')?.addEventListener('click', async () => {
      const name = await askText('New folder', 'Folder name:', '', 'Create');
      if (name === null || name.trim() === '') return;
      try {
        const made = await invoke('create_dir', { parent: picker.current, name: name.trim() });
        await listFolder(String(made));
      } catch (e) {
        alert('Create failed: ' + errorText(e));
      }
    });
    root.querySelector('.fp-select').addEventListener('click', () => {
      const typed = field.value.trim();
      if (picker.selected !== null && picker.dirs[picker.selected]) choose(picker.dirs[picker.selected].path);
      else if (typed !== '') choose(typed);
      else choose(picker.current);
    });
    root.querySelector('.fp-cancel').addEventListener('click', () => choose(null));

    (async () => {
      try {
        const drives = await invoke('list_drives', {});
        picker.drives = Array.isArray(drives) ? drives : [];
      } catch (e) {
        console.warn('list_drives:', errorText(e));
        picker.drives = [];
      }
      const column = root.querySelector('.fp-drives');
      setHtml(column, html`${picker.drives.map(driveHtml)}`);
      column.querySelectorAll('.fp-drive').forEach((el) => {
        el.addEventListener('click', () => listFolder(picker.drives[Number(el.dataset.drive)].path));
      });
      const first = startPath || readStored(LAST_FOLDER_KEY, '') || picker.drives[0]?.path || '';
      await listFolder(first);
    })();
  });
}
