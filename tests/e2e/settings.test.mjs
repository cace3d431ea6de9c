// The Settings card: its version comparison, release notes, update card and error wording in the
// page's own module, then the card against the real loopback host (an update feed nobody answers,
// the catalogue questions answered "No", an offered update with its release notes).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBrowser, openHarness, openPage, recordCalls, screenshot, sleep, startHost, until } from './rig.mjs';

let browser;
let harness;
let host;

// A loopback port on which nothing listens.
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  browser = await openBrowser();
  harness = await openHarness(browser, ['views/settings.js', 'base/html.js'],
    ['compareSemver', 'parseReleaseNotes', 'renderUpdateCardHtml', 'friendlyUpdateError']);
  host = await startHost();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

describe('versions and release notes', () => {
  test('versions compare part by part as numbers', async () => {
    const cases = [
      ['1.10.0', '1.9.22', 1],
      ['1.9.22', '1.10.0', -1],
      ['1.9.22', '1.9.22', 0],
      ['1.9.3', '1.9.22', -1],
      ['2.0.0', '1.99.99', 1],
      ['1.9', '1.9.0', 0],
      ['1.x.5', '1.0.5', 0],
      ['', '0.0.0', 0],
      ['1.2.3.9', '1.2.3', 0],
    ];
    const got = await harness.evaluate((cs) => cs.map(([a, b]) => Math.sign(window.T.compareSemver(a, b))), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });

  test('release notes: which headings start entries, their bodies, order, tags and the limit', async () => {
    const text = [
      'Release notes of Tolvanic Ardeno',
      'written before any entry',
      '## 1.9.21 - 2026-10-02',
      'Older fix',
      '## 1.10.0 — 2026-12-01',
      'New map view; faster scans',
      'Zoom to fit',
      '## 1.9.23 – ',
      '  Undated entry  ',
      '## 1.9.22-2026-11-01',
      'The running one',
      '## 1.9.20',
      'a heading without a dash ends the entry before and starts none',
      '## 1.9.24 - 2026-11-20 extra words',
      'not an entry either',
      '## 1.9.25 - 2026-11-25',
      'Last entry, followed by nothing: Z stays',
    ].join('\n');
    const got = await harness.evaluate((t) => window.T.parseReleaseNotes(t, '1.9.22'), text);
    assert.deepEqual(got, [
      { version: '1.10.0', date: '2026-12-01', body: 'New map view; faster scans\nZoom to fit', installed: false },
      { version: '1.9.25', date: '2026-11-25', body: 'Last entry, followed by nothing: Z stays', installed: false },
      { version: '1.9.23', date: '', body: 'Undated entry', installed: false },
      { version: '1.9.22', date: '2026-11-01', body: 'The running one', installed: true },
      { version: '1.9.21', date: '2026-10-02', body: 'Older fix', installed: true },
    ]);
    // More entries than the limit: only the newest are kept.
    const many = Array.from({ length: 11 }, (_, i) => `## 1.9.${i} - 2026-01-0${(i % 9) + 1}\nfix ${i}`).join('\n');
    const kept = await harness.evaluate((t) => window.T.parseReleaseNotes(t, '1.9.22').map((e) => e.version), many);
    assert.deepEqual(kept, ['1.9.10', '1.9.9', '1.9.8', '1.9.7', '1.9.6', '1.9.5', '1.9.4', '1.9.3']);
    const three = await harness.evaluate((t) => window.T.parseReleaseNotes(t, '1.9.22', 3).length, many);
    assert.equal(three, 3);
  });

  test('the update card: summary line, bullets, tags and its fallbacks', async () => {
    const entry = (version, body, installed, date = '') => ({ version, date, body, installed });
    const info = { available: true, current_version: '1.9.22', version: '1.10.0', body: 'From the feed; second' };
    const cases = [
      {
        what: 'two new and one installed',
        info,
        entries: [entry('1.10.0', 'Map view; faster scans\nZoom', false, '2026-12-01'), entry('1.9.23', '', false),
          entry('1.9.22', 'Old', true)],
        summary: '2 new versions to install — and 1 recent version you already have below for context.',
        blocks: ['v1.10.0|2026-12-01|new|Map view,faster scans,Zoom', 'v1.9.23||new|No notes.', 'v1.9.22||installed|Old'],
      },
      {
        what: 'one new and two installed',
        info,
        entries: [entry('1.10.0', 'A', false), entry('1.9.22', 'B', true), entry('1.9.21', 'C', true)],
        summary: '1 new version to install — and 2 recent versions you already have below for context.',
        blocks: ['v1.10.0||new|A', 'v1.9.22||installed|B', 'v1.9.21||installed|C'],
      },
      {
        what: 'only installed entries',
        info,
        entries: [entry('1.9.22', 'B', true)],
        summary: null,
        blocks: ['v1.9.22||installed|B'],
      },
      { what: 'no entries: the feed notes', info, entries: [], summary: null, bullets: 'From the feed,second' },
      {
        what: 'no entries and no notes, no running version',
        info: { available: true, current_version: '', version: '1.10.0', body: ' ; \n' },
        entries: [],
        summary: null,
        none: 'Release notes unavailable.',
        from: 'v?',
      },
    ];
    for (const c of cases) {
      const got = await harness.evaluate(([i, e]) => {
        const box = document.createElement('div');
        box.innerHTML = window.T.renderUpdateCardHtml(i, e).text;
        const t = (sel) => box.querySelector(sel)?.textContent.trim() ?? null;
        return {
          badge: t('.upd-badge'),
          from: t('.upd-from'),
          to: t('.upd-to'),
          summary: t('.upd-summary'),
          blocks: [...box.querySelectorAll('.upd-entry')].map((b) => [
            b.querySelector('.upd-entry-version').textContent,
            b.querySelector('.upd-entry-date')?.textContent ?? '',
            b.querySelector('.upd-tag').textContent,
            b.querySelector('.upd-notes') ? [...b.querySelectorAll('li')].map((li) => li.textContent).join(',')
              : b.querySelector('.upd-none').textContent,
          ].join('|')),
          bullets: [...box.querySelectorAll('.upd-list > .upd-notes li')].map((li) => li.textContent).join(','),
          none: t('.upd-list > .upd-none'),
          buttons: [...box.querySelectorAll('.upd-actions button')].map((b) => b.textContent),
          progressHidden: box.querySelector('.upd-progress').hidden,
        };
      }, [c.info, c.entries]);
      assert.equal(got.badge, 'Update available', c.what);
      assert.equal(got.from, c.from ?? 'v1.9.22', c.what);
      assert.equal(got.to, 'v1.10.0', c.what);
      assert.equal(got.summary, c.summary, c.what);
      assert.deepEqual(got.blocks, c.blocks ?? [], c.what);
      assert.equal(got.bullets, c.bullets ?? '', c.what);
      assert.equal(got.none, c.none ?? null, c.what);
      assert.deepEqual(got.buttons, ['Later', 'Install & restart'], c.what);
      assert.equal(got.progressHidden, true, c.what);
    }
  });

  test('check failures are worded by what their text names', async () => {
    const cases = [
      ['no target found for platform linux-x86_64 in the update feed for version 1.9.23, and no fallback platforms',
        'Cooking up the your platform build 👨‍🍳',
        'The Windows release is out but the your platform version is still baking on the build server. Check back in a few minutes.'],
      ['signature verification failed: the signature does not match the package', 'Signature check failed.',
        "The downloaded update didn't verify — probably a transient CDN issue. Try again in a minute."],
      ['Signature VERIFICATION failed after a network error', 'Signature check failed.',
        "The downloaded update didn't verify — probably a transient CDN issue. Try again in a minute."],
      ['update feed: network error: Failed to connect to 127.0.0.1 port 9', "Can't reach updates.tolvanic.io.",
        'Check your internet connection and try again.'],
      ['Connection reset by peer', "Can't reach updates.tolvanic.io.", 'Check your internet connection and try again.'],
      ['Could not RESOLVE host', "Can't reach updates.tolvanic.io.", 'Check your internet connection and try again.'],
      ['the update feed answered 500 Internal Server Error', 'Check failed.', 'the update feed answered 500 Internal Server Error'],
      ['<b>markup</b> stays text', 'Check failed.', '<b>markup</b> stays text'],
    ];
    const got = await harness.evaluate((cs) => cs.map(([e]) => {
      const box = document.createElement('div');
      box.innerHTML = window.T.friendlyUpdateError(e).text;
      return [box.querySelector('.upd-err-head').textContent, box.querySelector('.upd-err-why').textContent];
    }), cases);
    assert.deepEqual(got, cases.map(([, head, why]) => [head, why]));
  });
});

async function openSettingsCard(page) {
  await host.emit('menu-action', 'file:settings');
  await page.waitForSelector('.modal-title:has-text("Settings")');
  return page.locator('.modal-card');
}

describe('the Settings card against the core', () => {
  test('an update feed that cannot be reached shows "Can\'t reach {host}."', async () => {
    const port = await closedPort();
    const db = path.join(host.xdg, 'TolvanicArdeno', 'catalogue.db');
    execFileSync('sqlite3', [db, `INSERT OR REPLACE INTO sync_state(key, value) VALUES ('update_feed_url', `
      + `'https://127.0.0.1:${port}/ardeno-desktop/latest.json?bust={{current_version}}')`]);
    const page = await openPage(browser, host);
    const checks = recordCalls(page, 'updater_check');
    const card = await openSettingsCard(page);
    // The default location offers no reset.
    assert.equal(await card.locator('[data-act=reset]').count(), 0);
    assert.match(await card.locator('.set-line').innerText(), /^Default location · .+ total \(SQLite .+, thumbnails .+\)$/);
    await card.locator('[data-act=check]').click();
    await page.waitForSelector('.upd-err-head');
    assert.equal(await card.locator('.upd-err-head').innerText(), "Can't reach updates.tolvanic.io.");
    assert.equal(await card.locator('.upd-err-why').innerText(), 'Check your internet connection and try again.');
    assert.equal(await card.locator('[data-act=check]').isEnabled(), true);
    assert.equal(await card.locator('[data-role=update-card]').isVisible(), false);
    assert.equal(checks.length, 1);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('"No" to the move and reset questions sends nothing and keeps the card open', async () => {
    const page = await openPage(browser, host);
    const moves = recordCalls(page, 'move_catalogue');
    const resets = recordCalls(page, 'reset_catalogue_location');
    const confirms = recordCalls(page, 'shell:dialog_confirm');
    const card = await openSettingsCard(page);
    await host.queueDialog('open', '/srv/elsewhere');
    await host.queueDialog('confirm', false);
    await card.locator('[data-act=move]').click();
    await until(() => confirms.length === 1, 'the move question');
    assert.match(confirms[0].args.message, /^Move the catalogue to:\n\n\/srv\/elsewhere\n\nTotal to copy: .+\nThe app will restart automatically when done\.\n\nContinue\?$/);
    await sleep(300);
    assert.equal(moves.length, 0);
    assert.equal(await page.locator('.modal-title:has-text("Settings")').count(), 1);
    assert.equal(await page.locator('.settings-wait').count(), 0);
    await page.click('.modal-close');
    await page.close();

    // A custom location offers the reset; "No" leaves it too.
    const custom = await openPage(browser, host, {
      catalogue_info: { path: '/srv/catalogue', is_default: false, db_bytes: 2048, thumbs_bytes: 1048576, total_bytes: 1050624 },
    });
    const resets2 = recordCalls(custom, 'reset_catalogue_location');
    const confirms2 = recordCalls(custom, 'shell:dialog_confirm');
    const card2 = await (async () => {
      await host.emit('menu-action', 'cat:relocate');
      await custom.waitForSelector('.modal-title:has-text("Settings")');
      return custom.locator('.modal-card');
    })();
    assert.equal(await card2.locator('.set-line').innerText(),
      'Custom location · 1.00 MB total (SQLite 2.0 KB, thumbnails 1.00 MB)');
    await host.queueDialog('confirm', false);
    await card2.locator('[data-act=reset]').click();
    await until(() => confirms2.length === 1, 'the reset question');
    assert.equal(confirms2[0].args.message, 'Move the catalogue back to the default location?\n\nThe app will restart automatically.');
    await sleep(300);
    assert.equal(resets.length + resets2.length, 0);
    assert.equal(await custom.locator('.modal-title:has-text("Settings")').count(), 1);
    await custom.close();
  });

  test('a disconnect the catalogue refuses says so and stays connected; the next one goes through', async () => {
    const db = path.join(host.xdg, 'TolvanicArdeno', 'catalogue.db');
    // Another program's trigger keeps the e-mail row, so the pairing cannot be forgotten whole.
    execFileSync('sqlite3', [db, "INSERT OR REPLACE INTO sync_state(key, value) VALUES ('corvane_token', 'sealed'), "
      + "('corvane_email', 'desk@example.com'); CREATE TRIGGER keep_email BEFORE DELETE ON sync_state "
      + "WHEN OLD.key = 'corvane_email' BEGIN SELECT RAISE(ABORT, 'refused here'); END;"]);
    try {
      const page = await openPage(browser, host);
      const card = await openSettingsCard(page);
      await card.locator('[data-act=disconnect]').click();
      const failed = card.locator('[data-role=disconnect-failed]');
      await failed.waitFor({ state: 'visible' });
      assert.equal(await failed.innerText(), 'Disconnect failed: forget the pairing: refused here');
      assert.equal(await card.locator('.set-service span').innerText(), 'Connected as desk@example.com');
      assert.deepEqual(await host.invoke('corvane_status'), { ok: true, v: { email: 'desk@example.com', paired: true, plan: null } });

      execFileSync('sqlite3', [db, 'DROP TRIGGER keep_email']);
      await card.locator('[data-act=disconnect]').click();
      await until(async () => (await card.locator('.set-service').count()) === 0, 'the disconnect');
      assert.match(await card.innerText(), /Not connected\./);
      assert.deepEqual(await host.invoke('corvane_status'), { ok: true, v: { email: null, paired: false, plan: null } });
      await page.close();
    } finally {
      execFileSync('sqlite3', [db, "DROP TRIGGER IF EXISTS keep_email; DELETE FROM sync_state WHERE key IN "
        + "('corvane_token', 'corvane_email')"]);
    }
  });

  test('an offered update shows its release notes, and a failed install says why', async () => {
    const notes = '## 1.10.0 - 2026-12-01\nMap view; faster scans\n## 1.9.22 - 2026-11-01\nThe running one\n';
    const asked = [];
    const site = http.createServer((req, res) => {
      asked.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/markdown', 'Access-Control-Allow-Origin': '*' });
      res.end(notes);
    });
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
    try {
      const page = await openPage(browser, host, {
        updater_check: { available: true, current_version: '1.9.22', version: '1.10.0', body: 'feed notes' },
        updater_install: { error: 'signature verification failed: the signature does not match the package' },
        helper_tools: { exiftool: '/usr/bin/exiftool', ffmpeg: null },
        corvane_status: { email: 'desk@example.com', paired: true, plan: 'pro' },
      });
      await page.evaluate((origin) => localStorage.setItem('tvx-site-origin', origin), `http://127.0.0.1:${site.address().port}`);
      const card = await openSettingsCard(page);
      assert.deepEqual(await card.locator('.set-tool').allInnerTexts(), [
        '✓ ExifTool — /usr/bin/exiftool',
        '⚠ FFmpeg missing — video thumbnails are disabled. Install: sudo apt install ffmpeg',
      ]);
      assert.equal(await card.locator('.set-service span').innerText(), 'Connected as desk@example.com (pro)');
      await card.locator('[data-act=check]').click();
      await page.waitForSelector('.upd-card:not([hidden]) .upd-entry');
      assert.match(asked[0], /^\/ardeno-desktop\/RELEASES\.md\?bust=\d+$/);
      assert.equal(await card.locator('.upd-summary').innerText(),
        '1 new version to install — and 1 recent version you already have below for context.');
      assert.deepEqual(await card.locator('.upd-entry .upd-notes').first().locator('li').allInnerTexts(), ['Map view', 'faster scans']);
      assert.equal(await card.locator('[data-act=check]').isDisabled(), true);
      await screenshot(page, 'settings-update-card');
      await card.locator('[data-act=install]').click();
      await until(async () => (await card.locator('.upd-progress').innerText()).startsWith('Install failed'), 'the install failure');
      assert.equal(await card.locator('.upd-progress').innerText(),
        'Install failed: signature verification failed: the signature does not match the package');
      assert.equal(await card.locator('[data-act=install]').isEnabled(), true);
      await card.locator('[data-act=later]').click();
      assert.equal(await card.locator('[data-role=update-card]').isVisible(), false);
      assert.equal(await card.locator('[data-act=check]').isEnabled(), true);
      // The drive profile is kept the moment it changes.
      await card.locator('#set-scan-mode').selectOption('hdd');
      assert.equal(await page.evaluate(() => localStorage.getItem('tvx-scan-mode')), 'hdd');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.modal-backdrop').count(), 0);
      assert.deepEqual(page.consoleErrors, []);
      await page.evaluate(() => localStorage.clear());
      await page.close();
    } finally {
      site.close();
    }
  });
});
