// The one kind of pop-up menu, shared by every menu of the page: one open at a time, placed at a
// point and kept inside the window, closed by a press outside it or by Escape.
import { pushLayer } from './dialogs.js';
import { setHtml } from './html.js';

let openMenu = null;

export function closeContextMenu() {
  if (!openMenu) return;
  openMenu.cleanup();
  openMenu = null;
}

// Whether the open menu belongs to `owner` (the element that opened it).
export const menuOpenFor = (owner) => openMenu !== null && openMenu.owner === owner;

// Places a menu at (x, y), flipped left or up where it would leave the window. The outside-press
// watch starts after 80 ms, so the press that opened the menu does not close it; presses on `owner`
// are left to the owner (a button that toggles its menu).
export function placeMenu(markup, x, y, { className = '', owner = null } = {}) {
  closeContextMenu();
  const menu = document.createElement('div');
  menu.className = className ? 'ctx-menu ' + className : 'ctx-menu';
  setHtml(menu, markup);
  document.body.appendChild(menu);
  const r = menu.getBoundingClientRect();
  menu.style.left = (x + r.width > window.innerWidth ? Math.max(0, x - r.width) : x) + 'px';
  menu.style.top = (y + r.height > window.innerHeight ? Math.max(0, y - r.height) : y) + 'px';
  const onDown = (e) => {
    if (!menu.contains(e.target) && !(owner && owner.contains(e.target))) closeContextMenu();
  };
  const timer = setTimeout(() => document.addEventListener('mousedown', onDown, true), 80);
  const leave = pushLayer(menu, { onEscape: closeContextMenu, trap: false });
  openMenu = {
    menu,
    owner,
    cleanup() {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onDown, true);
      leave();
      menu.remove();
    },
  };
  return menu;
}

// Runs the action named by a clicked item's data-item, after closing the menu.
export function menuItems(menu, actions) {
  for (const item of menu.querySelectorAll('[data-item]')) {
    item.addEventListener('click', async () => {
      const action = actions[item.dataset.item];
      closeContextMenu();
      if (action) await action(item);
    });
  }
}
