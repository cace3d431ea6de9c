// The online service's dialogs against the real core, which talks to a small stand-in for the
// service on 127.0.0.1: pairing from a send that started unpaired, the send dialog for the same
// photos, and what the status line shows.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addAndScan, makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openPage, recordCalls, screenshot, startHost, watchTexts } from './rig.mjs';

const TOKEN = 'e2e-token-5b1f0c9d';

let host;
let browser;
let work;
let service;
const received = [];
const replies = new Map();

// Answers each path with its scripted JSON; records method, path, Authorization and the body.
function startService() {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      received.push({ method: req.method, path: url.pathname, auth: req.headers.authorization, body: Buffer.concat(chunks) });
      const [status, body] = replies.get(url.pathname) ?? [404, { error: 'no script' }];
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  work = tempDir();
  makeLibrary(path.join(work, 'Card'), { photos: 4, sets: 1 });
  service = await startService();
  host = await startHost({ extraEnv: { XDG_CONFIG_HOME: path.join(work, 'config') } });
  await addAndScan(host, 'Card', path.join(work, 'Card'));
  // The service's address is a catalogue setting that nothing in the page writes.
  const db = path.join(host.xdg, 'TolvanicArdeno', 'catalogue.db');
  execFileSync('sqlite3', [db, `INSERT INTO sync_state(key, value) VALUES ('corvane_base_url', 'http://127.0.0.1:${service.address().port}')`]);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  service?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function libraryPage() {
  const page = await openPage(browser, host);
  await page.click('.source-row:has-text("Card")');
  await page.waitForSelector('.grid .tile');
  return page;
}

async function selectFirst(page, n) {
  const tiles = page.locator('.grid .tile');
  await tiles.nth(0).click({ position: { x: 100, y: 20 } });
  if (n > 1) await tiles.nth(n - 1).click({ position: { x: 100, y: 20 }, modifiers: ['Shift'] });
  return page.evaluate(() => [...document.querySelectorAll('.tile.selected')].map((t) => Number(t.dataset.id)));
}

const statusOf = (page) => page.locator('.modal-card .svc-status').textContent();

describe('online service dialogs', () => {
  test('an empty token shows "Paste the token first." and nothing is sent', async () => {
    const page = await libraryPage();
    const pairs = recordCalls(page, 'corvane_pair');
    await selectFirst(page, 1);
    await page.locator('.grid .tile').nth(0).click({ button: 'right', position: { x: 100, y: 20 } });
    await page.click('.ctx-item:has-text("Send via Tolvanic Online…")');
    await page.waitForSelector('.modal-title:has-text("Connect to Tolvanic Online")');
    // The field takes the focus on the next frame.
    await page.waitForFunction(() => document.activeElement?.id === 'svc-token');
    assert.equal(await page.getAttribute('#svc-token', 'type'), 'password');
    await page.fill('#svc-token', '  \n ');
    await page.click('.modal-card [data-act=pair]');
    assert.equal(await statusOf(page), 'Paste the token first.');
    assert.equal(pairs.length, 0);
    assert.equal(received.length, 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.modal-card').count(), 0);
    await page.close();
  });

  test('a good token pairs and opens the send dialog for the same photos', async () => {
    replies.set('/api/v1/me', [200, { user: { email: 'ann@example.org' }, subscription: { plan: 'pro' } }]);
    replies.set('/api/v1/lists', [200, { lists: [{ id: 3, name: 'Desk', count: 12 }, { id: 9, name: 'Wire', count: 2 }] }]);
    replies.set('/api/v1/ardeno-send', [200, { message: 'Queued for Desk' }]);
    const page = await libraryPage();
    const sends = recordCalls(page, 'corvane_send');
    const ids = await selectFirst(page, 2);
    assert.equal(ids.length, 2);
    await host.emit('menu-action', 'tools:send_tvon');
    await page.waitForSelector('.modal-title:has-text("Connect to Tolvanic Online")');
    await page.fill('#svc-token', ` ${TOKEN}\n`);
    // Each dialog's status line shows its answer until the dialog closes itself.
    const shown = await watchTexts(page, '.svc-status');
    await page.click('.modal-card [data-act=pair]');
    await shown('Paired as ann@example.org ✓');
    assert.equal(received.at(-1).auth, 'Bearer ' + TOKEN);

    await page.waitForSelector('.modal-title:has-text("Send 2 photos via Tolvanic Online")');
    assert.equal(await page.locator('.modal-card').count(), 1);
    const today = new Date().toISOString().slice(0, 10);
    assert.equal(await page.inputValue('#svc-subject'), 'Photos · ' + today);
    assert.deepEqual(await page.locator('#svc-list option').allTextContents(),
      ['Type addresses instead…', 'Desk (12)', 'Wire (2)']);
    await page.fill('#svc-recipients', 'typed@example.org');
    await page.selectOption('#svc-list', { label: 'Desk (12)' });
    assert.equal(await page.locator('#svc-recipients').isVisible(), false);
    await page.fill('#svc-message', '   ');
    await screenshot(page, 'service-send-dialog');
    await page.click('.modal-card [data-act=send]');
    await shown('Queued for Desk');
    assert.equal(sends.length, 1);
    assert.deepEqual(sends[0].args, {
      photoIds: ids, listId: 3, recipients: null, subject: 'Photos · ' + today, message: null, deliveryMode: 'attach',
    });
    const upload = received.at(-1);
    assert.equal(upload.path, '/api/v1/ardeno-send');
    assert.equal(upload.auth, 'Bearer ' + TOKEN);
    assert.equal(upload.body.toString('latin1').split('name="photos[]"').length - 1, 2);
    await page.waitForSelector('.modal-card', { state: 'detached' });

    // The page learns who is paired, never the token.
    const status = await host.invoke('corvane_status');
    assert.deepEqual(status, { ok: true, v: { email: 'ann@example.org', paired: true, plan: 'pro' } });
    await page.close();
  });

  test('a reply without a message shows "Send queued ✓"', async () => {
    replies.set('/api/v1/ardeno-send', [200, { id: 41, message: '' }]);
    const page = await libraryPage();
    const sends = recordCalls(page, 'corvane_send');
    const ids = await selectFirst(page, 1);
    await host.emit('menu-action', 'tools:send_tvon');
    await page.waitForSelector('.modal-title:has-text("Send 1 photo via Tolvanic Online")');
    await page.fill('#svc-subject', '  ');
    await page.click('.modal-card [data-act=send]');
    assert.equal(await statusOf(page), 'Subject is required.');
    await page.fill('#svc-subject', ' Harbour ');
    await page.click('.modal-card [data-act=send]');
    assert.equal(await statusOf(page), 'Pick a list or type at least one address.');
    assert.equal(sends.length, 0);

    await page.fill('#svc-recipients', ' a@example.org, b@example.org ');
    await page.fill('#svc-message', ' See captions. ');
    await page.check('#svc-zip');
    const shown = await watchTexts(page, '.svc-status');
    await page.click('.modal-card [data-act=send]');
    await shown('Send queued ✓');
    assert.deepEqual(sends[0].args, {
      photoIds: ids, listId: null, recipients: 'a@example.org, b@example.org', subject: 'Harbour',
      message: 'See captions.', deliveryMode: 'zipped_link',
    });
    await page.close();
  });

  test('a failed send keeps the dialog open with the core\'s text and the button enabled again', async () => {
    replies.set('/api/v1/ardeno-send', [422, { error: 'Recipient list is empty' }]);
    const page = await libraryPage();
    await selectFirst(page, 1);
    await host.emit('menu-action', 'tools:send_tvon');
    await page.waitForSelector('.modal-title:has-text("Send 1 photo via Tolvanic Online")');
    await page.selectOption('#svc-list', { label: 'Wire (2)' });
    await page.click('.modal-card [data-act=send]');
    await page.waitForFunction(() => document.querySelector('.svc-status')?.textContent === '422 - Recipient list is empty');
    assert.equal(await page.locator('.modal-card [data-act=send]').isEnabled(), true);
    await page.close();
  });
});
