// The online service's dialogs: pairing with an account by its token, and sending chosen photos to
// one of the account's lists or to typed addresses. The page keeps no pairing of its own: the core
// holds the token and is asked each time a send starts.
import { errorText, invoke } from '../base/bridge.js';
import { openModal } from '../base/dialogs.js';
import { plural } from '../base/format.js';
import { html } from '../base/html.js';
import { photoById } from '../data/paging.js';
import { selectedIds } from '../data/selection.js';

// The service's pages for people, opened in the system browser.
const SERVICE_WEB_ORIGIN = 'https://online.tolvanic.com';
const SIGN_UP_URL = SERVICE_WEB_ORIGIN + '/register?ref=ardeno';
const TOKEN_PAGE_URL = SERVICE_WEB_ORIGIN + '/profile#ardeno';

const PAIRED_CLOSE_MS = 600;
const SENT_CLOSE_MS = 2500;

// Entry of a send, from the grid's menu and the Tools menu.
export async function openCorvaneSend() {
  const ids = selectedIds();
  if (ids.length === 0) { alert('Select photos first.'); return; }
  let status;
  try {
    status = await invoke('corvane_status', {});
  } catch (e) {
    alert('Corvane status failed: ' + errorText(e));
    return;
  }
  if (status && status.paired === true) openCorvaneSendDialog(ids);
  else openCorvanePairDialog(() => openCorvaneSendDialog(ids));
}

export function openCorvanePairDialog(afterPaired) {
  const { backdrop, close } = openModal('Connect to Tolvanic Online', html`
    <p class="svc-intro">Send photos straight from Ardeno to your news desks - captions included - using your
      <b>Tolvanic Online Corvane</b> account's lists and destinations.</p>
    <div class="svc-links">
      <button class="btn" data-act="sign-up">Create a free account</button>
      <button class="btn" data-act="token-page">Open my token page</button>
    </div>
    <label class="svc-label" for="svc-token">Paste your Ardeno API token:</label>
    <input id="svc-token" type="password" placeholder="Paste token here" spellcheck="false" autocomplete="off"
      autocapitalize="off">
    <div class="svc-actions">
      <button class="btn primary" data-act="pair">Pair</button>
      <span class="svc-status" data-role="status"></span>
    </div>`);
  const input = backdrop.querySelector('#svc-token');
  const status = backdrop.querySelector('[data-role=status]');
  const openPage = (url) => invoke('open_url', { url }).catch(() => {});
  backdrop.querySelector('[data-act=sign-up]').addEventListener('click', () => openPage(SIGN_UP_URL));
  backdrop.querySelector('[data-act=token-page]').addEventListener('click', () => openPage(TOKEN_PAGE_URL));
  backdrop.querySelector('[data-act=pair]').addEventListener('click', async () => {
    const token = input.value.trim();
    if (token === '') { status.textContent = 'Paste the token first.'; return; }
    status.textContent = 'Checking…';
    try {
      const reply = await invoke('corvane_pair', { token });
      const user = reply && typeof reply.user === 'object' ? reply.user : null;
      const email = user && typeof user.email === 'string' && user.email !== '' ? user.email : 'account';
      status.textContent = `Paired as ${email} ✓`;
      setTimeout(() => {
        close();
        if (afterPaired) afterPaired();
      }, PAIRED_CLOSE_MS);
    } catch (e) {
      status.textContent = errorText(e);
    }
  });
  requestAnimationFrame(() => input.focus());
}

async function openCorvaneSendDialog(ids) {
  let lists;
  try {
    const reply = await invoke('corvane_lists', {});
    lists = reply && Array.isArray(reply.lists) ? reply.lists : [];
  } catch (e) {
    alert('Could not load your lists: ' + errorText(e));
    return;
  }
  const n = ids.length;
  const today = new Date().toISOString().slice(0, 10);
  // Only the photos the grid has loaded can be told apart as videos.
  const hasVideo = ids.some((id) => photoById(id)?.is_video);
  const { backdrop, close } = openModal(`Send ${n} photo${plural(n)} via Tolvanic Online`, html`
    <label class="svc-label" for="svc-subject">Subject</label>
    <input id="svc-subject" type="text" value="${'Photos · ' + today}">
    <label class="svc-label" for="svc-list">Send to</label>
    <select id="svc-list">
      <option value="">Type addresses instead…</option>
      ${lists.map((l, i) => html`<option value="${i}">${l?.name} (${l?.count})</option>`)}
    </select>
    <input id="svc-recipients" type="text" placeholder="desk@example.com, editor@example.com">
    <label class="svc-label" for="svc-message">Message (optional)</label>
    <textarea id="svc-message" rows="3"></textarea>
    <label class="svc-check"><input id="svc-zip" type="checkbox">
      Bundle into one ZIP download link (instead of sending each photo)</label>
    ${hasVideo ? html`<p class="svc-note">Videos upload as-is; large files can take a while on upload.</p>` : ''}
    <div class="svc-actions">
      <button class="btn primary" data-act="send">Send</button>
      <span class="svc-status" data-role="status"></span>
    </div>`);
  const $in = (sel) => backdrop.querySelector(sel);
  const subject = $in('#svc-subject');
  const list = $in('#svc-list');
  const recipients = $in('#svc-recipients');
  const message = $in('#svc-message');
  const zip = $in('#svc-zip');
  const send = $in('[data-act=send]');
  const status = $in('[data-role=status]');
  list.addEventListener('change', () => { recipients.style.display = list.value === '' ? '' : 'none'; });
  send.addEventListener('click', async () => {
    const subjectText = subject.value.trim();
    if (subjectText === '') { status.textContent = 'Subject is required.'; return; }
    const chosen = list.value === '' ? null : lists[Number(list.value)];
    const addresses = chosen ? null : recipients.value.trim();
    if (!chosen && addresses === '') { status.textContent = 'Pick a list or type at least one address.'; return; }
    const messageText = message.value.trim();
    send.disabled = true;
    status.textContent = `Uploading ${n} photo${plural(n)}…`;
    try {
      const reply = await invoke('corvane_send', {
        photoIds: ids,
        listId: chosen ? chosen.id : null,
        recipients: addresses,
        subject: subjectText,
        message: messageText === '' ? null : messageText,
        deliveryMode: zip.checked ? 'zipped_link' : 'attach',
      });
      const said = reply && reply.message !== undefined && reply.message !== null ? String(reply.message) : '';
      status.textContent = said !== '' ? said : 'Send queued ✓';
      setTimeout(close, SENT_CLOSE_MS);
    } catch (e) {
      send.disabled = false;
      status.textContent = errorText(e);
    }
  });
}
