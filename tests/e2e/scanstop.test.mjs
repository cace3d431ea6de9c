// Stopping a scan while it walks the folder tree. The host runs under strace, which holds every
// directory read for a quarter of a second: a slow network share, so the walk lasts long enough to stop.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { makeLibrary, tempDir } from './fixtures.mjs';
import { openBrowser, openPage, recordCalls, screenshot, sleep, startHost } from './rig.mjs';

const SLOW_DIRECTORY_READS = ['strace', '-f', '-qq', '-o', '/dev/null', '-e', 'trace=getdents64',
  '-e', 'inject=getdents64:delay_enter=250000'];

let host;
let browser;
let work;

before(async () => {
  work = tempDir();
  const root = path.join(work, 'Share');
  makeLibrary(root, { photos: 6, sets: 2 });
  for (let i = 0; i < 40; i++) fs.mkdirSync(path.join(root, 'archive', `roll ${String(i).padStart(2, '0')}`), { recursive: true });
  host = await startHost({ wrapper: SLOW_DIRECTORY_READS });
  const added = await host.invoke('add_source', { label: 'Share', rootPath: root, kind: 'local' });
  assert.equal(added.ok, true);
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('stopping a scan during the walk shows the cancelling state and ends without an alert', async () => {
  const page = await openPage(browser, host);
  const cancels = recordCalls(page, 'cancel_scan');
  const messages = recordCalls(page, 'shell:dialog_message');
  const ended = page.waitForResponse((r) => r.url().includes('/ipc/scan_source'), { timeout: 60000 });
  await page.click('.source-row');
  await page.waitForSelector('#scan-now-btn');
  await page.click('#scan-now-btn');
  await page.waitForSelector('.scan-panel[data-phase="walking"]');
  assert.match(await page.locator('.scan-panel h2').innerText(), /^Enumerating Share…$/);
  assert.equal(await page.locator('.scan-strip-bar.walking').count(), 1);
  await page.waitForFunction(() => /Enumerating\.\.\. \d+ files/.test(document.querySelector('.scan-strip-label')?.textContent ?? ''));

  // The stopping state lasts only until the walk notices, so it is noted the moment it is drawn.
  await page.evaluate(() => {
    new MutationObserver((_, obs) => {
      const btn = document.querySelector('#scan-stop-btn[disabled]');
      if (!btn) return;
      obs.disconnect();
      window.__stopping = {
        button: btn.textContent.trim(),
        strip: document.querySelector('.scan-strip.stopping .strip-text')?.textContent,
        spinner: document.querySelector('.scan-strip .spinner')?.title,
        cross: document.querySelectorAll('.scan-strip .strip-x').length,
      };
    }).observe(document.body, { subtree: true, childList: true });
  });
  await page.click('#scan-stop-btn');
  await page.waitForSelector('.prompt-card');
  assert.equal(await page.locator('.prompt-title').innerText(), 'Stop this scan?');
  await page.click('.prompt-card [data-act=ok]');
  await page.waitForFunction(() => window.__stopping !== undefined);
  assert.deepEqual(await page.evaluate(() => window.__stopping),
    { button: 'Cancelling...', strip: 'Cancelling...', spinner: 'Waiting for scan to stop...', cross: 0 });
  await screenshot(page, 'scan-cancelling');

  const reply = await (await ended).json();
  assert.equal(reply.ok, false);
  assert.match(reply.e, /cancelled/);
  await page.waitForSelector('.scan-strip', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('#content h2')?.textContent === 'Nothing scanned yet');
  await sleep(300);
  assert.deepEqual(cancels.map((c) => c.args), [{ sourceId: 1 }]);
  assert.deepEqual(messages, []);
  await page.close();
});
