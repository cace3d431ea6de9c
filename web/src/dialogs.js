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

// Runs `answer` once: removes the card and its document-wide key handling.
function dialogLifetime(backdrop, onKey, resolve) {
  let done = false;
  document.addEventListener('keydown', onKey, true);
  return (value) => {
    if (done) return;
    done = true;
    document.removeEventListener('keydown', onKey, true);
    backdrop.remove();
    resolve(value);
  };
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
    const onKey = (e) => {
      if (e.key === 'Enter' && e.target === input) { e.preventDefault(); accept(); }
      else if (e.key === 'Escape') { e.preventDefault(); answer(null); }
    };
    const answer = dialogLifetime(backdrop, onKey, resolve);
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
    const onKey = (e) => {
      if (e.key === 'Escape') { e.preventDefault(); answer(false); }
    };
    const answer = dialogLifetime(backdrop, onKey, resolve);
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
    const onKey = (e) => {
      if (e.key === 'Enter' && e.target === input) {
        e.preventDefault();
        if (!ok.disabled) answer(true);
      } else if (e.key === 'Escape') { e.preventDefault(); answer(false); }
    };
    const answer = dialogLifetime(backdrop, onKey, resolve);
    ok.addEventListener('click', () => { if (!ok.disabled) answer(true); });
    backdrop.querySelector('[data-act=cancel]').addEventListener('click', () => answer(false));
    backdrop.addEventListener('click', (e) => { if (e.target === backdrop) answer(false); });
    requestAnimationFrame(() => input.focus());
  });
}

// A general card for the larger dialogs. `title` and `bodyHtml` are markup from `html`
// (plain text is escaped). A click on the backdrop does not close it, so a half-filled form survives.
// `onClose` runs once when the card goes, however it was closed.
export function corvaneModal(title, bodyHtml, maxWidth = 560, onClose = null) {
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
  const onKey = (e) => { if (e.key === 'Escape') close(); };
  const close = dialogLifetime(backdrop, onKey, () => { if (onClose) onClose(); });
  backdrop.querySelector('.modal-close').addEventListener('click', () => close());
  return { backdrop, close: () => close() };
}
