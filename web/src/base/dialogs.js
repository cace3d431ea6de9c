import { SafeHtml, html, htmlLines, setHtml } from './html.js';

// In-page dialogs. Plain messages and yes/no questions go to the shell's native dialogs
// (alert and confirm, which the shell replaces); everything that needs typing or a red button is drawn here.

export function mountBackdrop(className, cardMarkup) {
  const backdrop = document.createElement('div');
  backdrop.className = className;
  setHtml(backdrop, cardMarkup);
  document.body.appendChild(backdrop);
  return backdrop;
}

// The one layer of open cards, topmost last. A single key listener serves them all: Escape goes to
// the top card only, Tab and Shift+Tab cycle through the top card's controls, and any other key is
// offered to the top card alone, so a prompt over an editor never lets the editor act too.
const layers = [];

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), '
  + 'textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function focusablesIn(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0 && !el.closest('[hidden], [inert]'));
}

function wrapTab(card, e) {
  const items = focusablesIn(card.root);
  e.preventDefault();
  if (items.length === 0) { card.root.focus({ preventScroll: true }); return; }
  const at = items.indexOf(document.activeElement);
  let next;
  if (at < 0) next = e.shiftKey ? items.length - 1 : 0;
  else next = (at + (e.shiftKey ? items.length - 1 : 1)) % items.length;
  items[next].focus();
}

function onLayerKey(e) {
  const top = layers.at(-1);
  if (!top) return;
  if (e.key === 'Escape') {
    if (!top.onEscape) return;
    e.preventDefault();
    e.stopPropagation();
    top.onEscape(e);
  } else if (e.key === 'Tab') {
    // A menu open over a card leaves Tab to the card.
    const card = layers.findLast((l) => l.trap);
    if (card) wrapTab(card, e);
  } else if (top.onKey) {
    top.onKey(e);
  }
}

document.addEventListener('keydown', onLayerKey, true);

// Puts `root` on top of the layer. onEscape runs when Escape is pressed while it is on top; onKey
// sees every other key then. A trapping layer (a modal card) keeps Tab inside itself and takes the
// focus; a plain one (a menu, a popover) only takes Escape. Returns the layer's removal, which gives
// the focus back to where it was when the layer opened; removing a layer that is not on top is fine.
export function pushLayer(root, { onEscape = null, onKey = null, trap = true } = {}) {
  const layer = { root, onEscape, onKey, trap, before: document.activeElement };
  layers.push(layer);
  if (trap && !root.contains(document.activeElement)) {
    if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1');
    root.focus({ preventScroll: true });
  }
  return () => {
    const at = layers.indexOf(layer);
    if (at < 0) return;
    layers.splice(at, 1);
    const wasTop = at === layers.length;
    if (wasTop && trap && layer.before instanceof HTMLElement && layer.before.isConnected
        && (layers.length === 0 || layers.at(-1).root.contains(layer.before))) {
      layer.before.focus({ preventScroll: true });
    }
  };
}

// Runs `answer` once: removes the card and its layer. Escape answers `escValue`.
function dialogLifetime(backdrop, escValue, resolve) {
  let done = false;
  const answer = (value) => {
    if (done) return;
    done = true;
    leave();
    backdrop.remove();
    resolve(value);
  };
  const card = backdrop.firstElementChild ?? backdrop;
  const leave = pushLayer(card, { onEscape: () => answer(escValue) });
  return answer;
}

export function askText(title, message, defaultValue = '', okText = 'OK', placeholder = '') {
  return new Promise((resolve) => {
    const backdrop = mountBackdrop('prompt-backdrop', html`
      <div class="prompt-card" role="dialog" aria-modal="true">
        <div class="prompt-title">${title}</div>
        ${message ? html`<div class="prompt-message">${htmlLines(message)}</div>` : ''}
        <input class="prompt-input" type="text" value="${defaultValue ?? ''}" placeholder="${placeholder ?? ''}" autocomplete="off">
        <div class="prompt-actions">
          <button class="btn" data-act="cancel">Cancel</button>
          <button class="btn primary" data-act="ok">${okText}</button>
        </div>
      </div>`);
    const input = backdrop.querySelector('.prompt-input');
    const accept = () => answer(input.value !== '' ? input.value : null);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); accept(); }
    });
    const answer = dialogLifetime(backdrop, null, resolve);
    backdrop.querySelector('[data-act=ok]').addEventListener('click', accept);
    backdrop.querySelector('[data-act=cancel]').addEventListener('click', () => answer(null));
    backdrop.addEventListener('click', (e) => { if (e.target === backdrop) answer(null); });
    requestAnimationFrame(() => { input.focus(); input.select(); });
  });
}

export function askDanger(title, message, okText = 'Delete') {
  return new Promise((resolve) => {
    const backdrop = mountBackdrop('prompt-backdrop', html`
      <div class="prompt-card" role="alertdialog" aria-modal="true">
        <div class="prompt-title">${title || 'Are you sure?'}</div>
        ${message ? html`<div class="prompt-message">${htmlLines(message)}</div>` : ''}
        <div class="prompt-actions">
          <button class="btn" data-act="cancel">Cancel</button>
          <button class="btn danger" data-act="ok">${okText}</button>
        </div>
      </div>`);
    const cancel = backdrop.querySelector('[data-act=cancel]');
    // Enter lands on the focused Cancel button, so only a deliberate click can answer yes.
    const answer = dialogLifetime(backdrop, false, resolve);
    backdrop.querySelector('[data-act=ok]').addEventListener('click', () => answer(true));
    cancel.addEventListener('click', () => answer(false));
    backdrop.addEventListener('click', (e) => { if (e.target === backdrop) answer(false); });
    cancel.focus();
  });
}

function freshConfirmCode() {
  const buf = new Uint32Array(1);
  crypto.getRandomValues(buf);
  return String(1000 + (buf[0] % 9000));
}

export function askConfirmCode(title, message, itemLabel, destroyText = 'Delete') {
  const code = freshConfirmCode();
  return new Promise((resolve) => {
    const backdrop = mountBackdrop('prompt-backdrop code-backdrop', html`
      <div class="prompt-card code-card" role="alertdialog" aria-modal="true">
        <div class="prompt-title danger-text">${title || 'Confirm'}</div>
        ${message ? html`<div class="prompt-message">${htmlLines(message)}</div>` : ''}
        ${itemLabel ? html`<div class="code-item">${itemLabel}</div>` : ''}
        <div class="code-row"><span>To confirm, type this code:</span><span class="code-badge">${code}</span></div>
        <input class="prompt-input code-input" type="text" maxlength="4" inputmode="numeric" autocomplete="off" placeholder="4-digit code">
        <div class="prompt-actions">
          <button class="btn" data-act="cancel">Cancel</button>
          <button class="btn danger" data-act="ok" disabled>${destroyText}</button>
        </div>
      </div>`);
    const input = backdrop.querySelector('.code-input');
    const ok = backdrop.querySelector('[data-act=ok]');
    input.addEventListener('input', () => { ok.disabled = input.value.trim() !== code; });
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      if (!ok.disabled) answer(true);
    });
    const answer = dialogLifetime(backdrop, false, resolve);
    ok.addEventListener('click', () => { if (!ok.disabled) answer(true); });
    backdrop.querySelector('[data-act=cancel]').addEventListener('click', () => answer(false));
    backdrop.addEventListener('click', (e) => { if (e.target === backdrop) answer(false); });
    requestAnimationFrame(() => input.focus());
  });
}

// A general card for the larger dialogs. `title` and `bodyHtml` are markup from `html`
// (plain text is escaped). A click on the backdrop does not close it, so a half-filled form survives.
// `onClose` runs once when the card goes, however it was closed.
export function openModal(title, bodyHtml, maxWidth = 560, onClose = null) {
  const asMarkup = (v) => (v instanceof SafeHtml ? v : html`${v}`);
  const backdrop = mountBackdrop('modal-backdrop', html`
    <div class="modal-card" role="dialog" aria-modal="true">
      <div class="modal-head">
        <div class="modal-title">${asMarkup(title)}</div>
        <button class="modal-close" title="Close (Esc)">×</button>
      </div>
      <div class="modal-body">${asMarkup(bodyHtml)}</div>
    </div>`);
  backdrop.querySelector('.modal-card').style.maxWidth = `min(${Number(maxWidth) || 560}px, calc(100vw - 32px))`;
  const close = dialogLifetime(backdrop, undefined, () => { if (onClose) onClose(); });
  backdrop.querySelector('.modal-close').addEventListener('click', () => close());
  return { backdrop, close: () => close() };
}
