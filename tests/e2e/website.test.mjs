// The website view and the theme designer on a real catalogue: three collections of scanned fixture
// photos, the real site commands (save, build with its progress lines, preview through a stand-in
// system opener, publish against a closed loopback port). The web-font service is answered with an
// empty style sheet and recorded; every other outside request is blocked by the rig.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { addAndScan, makeLibrary, tempDir } from './fixtures.mjs';
import { fakeCommands, openBrowser, openPage, recordCalls, screenshot, startHost, until } from './rig.mjs';

let host;
let browser;
let work;
let opened;
let noBrowser;
const ids = {};

async function ok(cmd, args = {}) {
  const r = await host.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.e}`);
  return r.v;
}

before(async () => {
  work = tempDir('ardeno-website-');
  makeLibrary(path.join(work, 'lib'), { photos: 9, mp: 0.1, sets: 1 });
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  opened = path.join(work, 'opened.txt');
  // The stand-in browser fails while `noBrowser` exists, the way xdg-open does on a desktop without one.
  noBrowser = path.join(work, 'no-browser');
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\n[ -e '${noBrowser}' ] && exit 3\nprintf '%s' "$1" > '${opened}'\n`, { mode: 0o755 });
  host = await startHost({ extraEnv: { PATH: `${bin}:${process.env.PATH}` } });
  await addAndScan(host, 'lib', path.join(work, 'lib'));
  const photos = (await ok('list_photos', { limit: 100 })).filter((p) => p.thumb_ready);
  assert.ok(photos.length >= 6);
  for (const [name, from, to] of [['A', 0, 4], ['B', 4, 6], ['C', 6, 9]]) {
    ids[name] = (await ok('create_collection', { name })).id;
    await ok('add_photos_to_collection', { collectionId: ids[name], photoIds: photos.slice(from, to).map((p) => p.id) });
  }
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Every case starts from the default record.
beforeEach(async () => { await ok('save_site_config', { config: {} }); });

// A build exports photos and a preview starts a browser: on a loaded machine that takes far longer
// than a click's answer, so their waits get a bound of their own.
const BUILD_WAIT = 90000;

async function openFontedPage(collectionIds = []) {
  if (collectionIds.length > 0) await ok('save_site_config', { config: { collection_ids: collectionIds } });
  const page = await openPage(browser, host);
  page.fontSheets = [];
  await page.route('https://fonts.googleapis.com/**', (route) => {
    page.fontSheets.push(route.request().url());
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/css' }, body: '' });
  });
  return page;
}

async function showWebsite(page) {
  await page.click('#nav-website');
  await page.waitForSelector('#wb-colls');
  return page;
}

const openWebsite = async (collectionIds = []) => showWebsite(await openFontedPage(collectionIds));

const status = (page) => page.locator('#site-status').textContent();
const logLines = (page) => page.locator('#wb-log > div').allTextContents();
const rowNames = (page, sel = '.wb-coll') => page.locator(`${sel} .wb-coll-name`).allTextContents();

async function saved(page) {
  await page.evaluate(() => { document.getElementById('site-status').textContent = ''; });
  await page.click('#wb-save');
  await until(async () => (await status(page)) !== '', 'the save answer');
  assert.equal(await status(page), 'Settings saved.');
  return ok('get_site_config');
}

// A progress line that comes after the command's answer, as the core's last ones may on a busy
// machine (events and answers travel apart): it joins the log, and the status line keeps the answer.
// Events arrive in the order they were sent, so once this one is in the log, every line the core
// sent before its answer is in too.
async function lateProgressLine(page) {
  const shown = await status(page);
  const line = '[clean] A line sent before the answer';
  await host.emit('site-progress', { stage: 'clean', message: line.slice('[clean] '.length) });
  await until(async () => (await logLines(page)).includes(line), 'the late line in the log');
  assert.equal(await status(page), shown);
  return line;
}

async function center(page, selector) {
  const b = await page.locator(selector).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2, top: b.y, bottom: b.y + b.height };
}

describe('website view', () => {
  test('the menu item opens the view with the stored record in the form', async () => {
    await ok('save_site_config', { config: { site_title: 'Ann <b>Studio</b>', template: 'noir', ftp: { host: 'ftp.example.net', port: 2121 } } });
    const page = await openPage(browser, host);
    await host.emit('menu-action', 'tools:publish_site');
    await page.waitForSelector('#wb-colls');
    assert.equal(await page.locator('#title').textContent(), 'Website Builder');
    assert.equal(await page.inputValue('#wb-site-title'), 'Ann <b>Studio</b>');
    assert.equal(await page.inputValue('#wb-ftp-port'), '2121');
    assert.equal(await page.inputValue('#wb-ftp-dir'), '/');
    assert.equal(await page.locator('.wb-tpl.sel').getAttribute('data-tpl'), 'noir');
    assert.equal(await page.locator('input[name="wb-template"]').inputValue(), 'noir');
    assert.ok(await page.locator('#nav-website').evaluate((el) => el.classList.contains('active')));
    await until(async () => (await page.locator('.wb-mini-cell img').count()) === 6 * 6, 'the cards\' thumbnails');
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('while the website address is empty, a note under it says the share form needs it', async () => {
    const note = (page) => page.locator('#wb-site-url-note');
    let page = await openWebsite();
    assert.ok(await note(page).isVisible());
    assert.match(await note(page).textContent(), /share form needs this address/);
    await page.fill('#wb-site-url', 'https://ann.example');
    assert.ok(await note(page).isHidden());
    await page.fill('#wb-site-url', '   ');
    assert.ok(await note(page).isVisible());
    await page.close();
    await ok('save_site_config', { config: { site_url: 'https://ann.example' } });
    page = await openWebsite();
    assert.ok(await note(page).isHidden());
    await page.close();
  });

  test('port and remote folder: empty, zero or text port saves 21, empty folder "/", out of range is the core\'s error', async () => {
    const page = await openWebsite();
    for (const [typed, dir, port, remote] of [['abc', '', 21, '/'], ['0', '  /www ', 21, '/www'], ['', ' ', 21, '/'], ['2121', '/h', 2121, '/h']]) {
      await page.fill('#wb-ftp-port', '');
      await page.focus('#wb-ftp-port');
      await page.keyboard.type(typed);
      await page.fill('#wb-ftp-dir', dir);
      const c = await saved(page);
      assert.equal(c.ftp.port, port, `port typed ${JSON.stringify(typed)}`);
      assert.equal(c.ftp.remote_dir, remote, `folder ${JSON.stringify(dir)}`);
    }
    await page.fill('#wb-ftp-port', '70000');
    await page.click('#wb-save');
    await until(async () => (await status(page)).startsWith('Save failed: '), 'the refused save');
    assert.match(await status(page), /^Save failed: invalid args `config` for command `save_site_config`: .*70000.*u16/);
    assert.equal((await ok('get_site_config')).ftp.port, 2121);
    await page.close();
  });

  test('"Show captions" unticked saves false and reopens unticked; ticked again it saves true', async () => {
    const page = await openWebsite();
    assert.equal(await page.isChecked('#wb-captions'), true);
    await page.uncheck('#wb-captions');
    assert.equal((await saved(page)).show_captions, false);
    await page.close();
    const again = await openWebsite();
    assert.equal(await again.isChecked('#wb-captions'), false);
    await again.check('#wb-captions');
    assert.equal((await saved(again)).show_captions, true);
    await again.close();
  });

  test('social rows without an address are dropped; unticking and ticking again moves a gallery to the end', async () => {
    const page = await openWebsite([ids.A, ids.B]);
    await page.click('#wb-add-social');
    await page.click('#wb-add-social');
    await page.click('#wb-add-social');
    const rows = page.locator('.wb-social');
    await rows.nth(0).locator('.wb-social-name').fill('Insta');
    await rows.nth(0).locator('.wb-social-url').fill('https://instagram.com/ann');
    await rows.nth(1).locator('.wb-social-name').fill('Label only');
    await rows.nth(2).locator('.wb-social-icon').selectOption('email');
    await rows.nth(2).locator('.wb-social-url').fill('mailto:ann@example.com');
    await rows.nth(2).locator('.wb-social-x').click();
    assert.equal(await rows.count(), 2);
    await page.locator('.wb-coll.on', { hasText: 'A' }).locator('.wb-coll-tick').click();
    assert.deepEqual(await rowNames(page, '.wb-coll.on'), ['B']);
    await page.locator('.wb-coll', { hasText: 'A' }).locator('.wb-coll-tick').click();
    assert.deepEqual(await rowNames(page, '.wb-coll.on'), ['B', 'A']);
    assert.deepEqual(await page.locator('.wb-coll.on .wb-coll-n').allTextContents(), ['1', '2']);
    const c = await saved(page);
    assert.deepEqual(c.socials, [{ name: 'Insta', url: 'https://instagram.com/ann', icon: 'instagram' }]);
    assert.deepEqual(c.collection_ids, [ids.B, ids.A]);
    await page.close();
  });

  test('dragging C above A orders [C, A, B]; a press that moves less than 6 px toggles the tick', async () => {
    const page = await openWebsite();
    for (const name of ['A', 'B', 'C']) await page.locator('.wb-coll', { hasText: name }).locator('.wb-coll-tick').click();
    assert.deepEqual(await rowNames(page, '.wb-coll.on'), ['A', 'B', 'C']);

    const c = await center(page, '.wb-coll.on:has-text("C") .wb-coll-name');
    const a = await center(page, '.wb-coll.on:has-text("A") .wb-coll-name');
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    await page.mouse.move(c.x, c.y - 10, { steps: 2 });
    assert.equal(await page.locator('.wb-ghost').count(), 1);
    assert.equal(await page.locator('.wb-coll.drag-src').count(), 1);
    await page.mouse.move(a.x, a.top + 2, { steps: 12 });
    await page.mouse.up();
    assert.equal(await page.locator('.wb-ghost').count(), 0);
    assert.deepEqual(await rowNames(page, '.wb-coll.on'), ['C', 'A', 'B']);
    assert.deepEqual(await page.locator('.wb-coll.on .wb-coll-n').allTextContents(), ['1', '2', '3']);
    assert.deepEqual((await saved(page)).collection_ids, [ids.C, ids.A, ids.B]);

    // Less than 6 px both ways: a click, which unticks B.
    const b = await center(page, '.wb-coll.on:has-text("B") .wb-coll-name');
    await page.mouse.move(b.x, b.y);
    await page.mouse.down();
    await page.mouse.move(b.x + 5, b.y + 5, { steps: 3 });
    await page.mouse.up();
    assert.equal(await page.locator('.wb-ghost').count(), 0);
    assert.deepEqual(await rowNames(page, '.wb-coll.on'), ['C', 'A']);
    assert.deepEqual((await saved(page)).collection_ids, [ids.C, ids.A]);
    await page.close();
  });

  test('a collection deleted since the save is not shown and is left out of the next save', async () => {
    const gone = (await ok('create_collection', { name: 'Gone soon' })).id;
    await ok('save_site_config', { config: { collection_ids: [gone, ids.B, ids.B] } });
    await ok('delete_collection', { id: gone });
    const page = await openWebsite();
    assert.deepEqual(await rowNames(page, '.wb-coll.on'), ['B']);
    assert.deepEqual(await rowNames(page, '.wb-coll:not(.on)'), ['A', 'C']);
    assert.deepEqual((await saved(page)).collection_ids, [ids.B]);
    await page.close();
  });

  test('build with nothing ticked shows the core\'s message in the status line and the log', async () => {
    const page = await openWebsite();
    await page.click('#wb-build');
    await until(async () => (await status(page)).startsWith('Build failed: '), 'the failed build', BUILD_WAIT);
    const message = 'Build failed: No collections selected — tick at least one collection to publish.';
    assert.equal(await status(page), message);
    assert.deepEqual(await logLines(page), [message]);
    assert.equal(await page.locator('#wb-build').isDisabled(), false);
    const late = await lateProgressLine(page);
    assert.deepEqual(await logLines(page), [late, message]);
    await page.close();
  });

  test('a build of one collection logs "[stage] message" lines, reports the count and opens the preview', async () => {
    const page = await openWebsite([ids.A]);
    fs.rmSync(opened, { force: true });
    await page.click('#wb-build');
    // The stand-in browser has run once the preview's answer is on its way; the button waits for it.
    await until(async () => /Opening preview\.\.\.$/.test(await status(page)) && fs.existsSync(opened) &&
      await page.locator('#wb-build').isEnabled(), 'the build and preview', BUILD_WAIT);
    assert.equal(await status(page), 'Built 4 images across 1 gallery. Opening preview...');
    const late = await lateProgressLine(page);
    const lines = await logLines(page);
    assert.equal(lines[0], '[build] Preparing staging folder...');
    assert.ok(lines.includes('[build] Exporting collection "A"...'), lines.join('\n'));
    assert.deepEqual(lines.slice(-2), ['[build] Build complete.', late]);
    assert.equal(await page.locator('#wb-log > div b').first().textContent(), '[build]');
    assert.match(fs.readFileSync(opened, 'utf8'), /^http:\/\/127\.0\.0\.1:\d+\//);
    await screenshot(page, 'website-view-built');
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('a browser that does not open: "Preview failed" after a good build, and the address to copy', async () => {
    const page = await openWebsite([ids.A]);
    assert.equal(await page.locator('#wb-preview-address').isHidden(), true);
    fs.writeFileSync(noBrowser, '');
    try {
      await page.click('#wb-build');
      await until(async () => /^Preview failed: /.test(await status(page)), 'the failed preview', BUILD_WAIT);
    } finally {
      fs.rmSync(noBrowser, { force: true });
    }
    // The build's own lines may come after the failure: they go above it.
    const late = await lateProgressLine(page);
    const lines = await logLines(page);
    assert.ok(lines.includes('[build] Build complete.'), lines.join('\n'));
    assert.ok(!lines.some((l) => l.startsWith('Build failed')), lines.join('\n'));
    assert.equal(lines.at(-2), late);
    assert.match(lines.at(-1), /^Preview failed: /);
    assert.equal(await page.locator('#wb-preview-address').isVisible(), true);
    assert.match(await page.inputValue('#wb-preview-url'), /^http:\/\/127\.0\.0\.1:\d+\/\S+$/);
    await screenshot(page, 'website-preview-failed');
    // The next build that opens its preview takes the address away again.
    await page.click('#wb-build');
    await until(async () => /Opening preview\.\.\.$/.test(await status(page)) && await page.locator('#wb-build').isEnabled(), 'the next build',
      BUILD_WAIT);
    assert.equal(await page.locator('#wb-preview-address').isHidden(), true);
    await page.close();
  });

  test('a preview the core refuses after a good build reads "Preview failed: " with the core\'s text', async () => {
    const page = await openWebsite([ids.A]);
    const refusal = 'the preview server could not start';
    await fakeCommands(page, { preview_site: { error: refusal } });
    await page.click('#wb-build');
    await until(async () => /^Preview failed: /.test(await status(page)), 'the refused preview', BUILD_WAIT);
    assert.equal(await status(page), 'Preview failed: ' + refusal);
    const late = await lateProgressLine(page);
    const lines = await logLines(page);
    assert.ok(lines.includes('[build] Build complete.'), lines.join('\n'));
    assert.ok(!lines.some((l) => l.startsWith('Build failed')), lines.join('\n'));
    assert.deepEqual(lines.slice(-2), [late, 'Preview failed: ' + refusal]);
    // No address came with the refusal, so none is offered; the button works again.
    assert.equal(await page.locator('#wb-preview-address').isHidden(), true);
    assert.equal(await page.locator('#wb-build').isEnabled(), true);
    await page.close();
  });

  test('publish: no host stops at once; backup unticked shows the warning and needs the code', async () => {
    const page = await openWebsite([ids.A]);
    const publishes = recordCalls(page, 'publish_site');
    await page.click('#wb-publish');
    assert.equal(await status(page), 'Fill in the FTP host first.');
    assert.equal(await page.locator('.code-card').count(), 0);

    // A loopback port that nothing listens on.
    const port = await new Promise((resolve) => {
      const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    await page.fill('#wb-ftp-host', ' 127.0.0.1 ');
    await page.fill('#wb-ftp-port', String(port));
    await page.fill('#wb-ftp-dir', '/site');
    for (const [backup, start] of [[true, 'This rebuilds the site fresh, backs up'], [false, 'WARNING: backup is UNTICKED.']]) {
      await page.setChecked('#wb-backup', backup);
      await page.click('#wb-publish');
      await page.waitForSelector('.code-card');
      assert.ok((await page.locator('.code-card .prompt-message').textContent()).startsWith(start));
      assert.equal(await page.locator('.code-card .prompt-title').textContent(), 'Publish to live website?');
      assert.equal(await page.locator('.code-card .code-item').textContent(), '127.0.0.1/site');
      await page.click('.code-card [data-act=cancel]');
    }
    assert.equal(publishes.length, 0);

    await page.click('#wb-publish');
    await page.waitForSelector('.code-card');
    const code = await page.locator('.code-badge').textContent();
    const wrong = code === '1234' ? '4321' : '1234';
    await page.fill('.code-input', wrong);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.code-card').count(), 1);
    assert.ok(await page.locator('.code-card [data-act=ok]').isDisabled());
    await page.fill('.code-input', code);
    await page.click('.code-card [data-act=ok]');
    await until(async () => (await status(page)).startsWith('Publish failed: '), 'the failed publish', BUILD_WAIT);
    assert.equal(publishes.length, 1);
    const failed = await status(page);
    assert.ok(failed.includes(`127.0.0.1:${port}`), failed);
    const late = await lateProgressLine(page);
    assert.deepEqual((await logLines(page)).slice(-2), [late, failed]);
    // A failed publish can be tried again.
    assert.equal(await page.locator('#wb-publish').isEnabled(), true);
    await page.click('#wb-publish');
    await page.waitForSelector('.code-card');
    await page.click('.code-card [data-act=cancel]');
    assert.equal(publishes.length, 1);
    const stored = await ok('get_site_config');
    assert.equal(stored.backup_before_publish, false);
    assert.equal(stored.ftp.host, '127.0.0.1');
    await page.close();
  });
});

describe('theme designer', () => {
  const mock = '.tpe-backdrop .tpe';
  const cssVar = (page, name) => page.locator(mock).evaluate((el, n) => el.style.getPropertyValue(n), name);

  test('with nothing ticked: one "Portfolio" gallery of library thumbnails whose header clicks store nothing', async () => {
    const page = await openWebsite();
    await until(async () => (await page.locator('.wb-mini-cell img').count()) > 0, 'the cards\' thumbnails');
    const covers = recordCalls(page, 'set_collection_cover');
    await page.click('.wb-tpl[data-tpl="frontline"]');
    await page.waitForSelector(mock);
    assert.deepEqual(await page.locator(`${mock} .tpe-gal h2`).allTextContents(), ['Portfolio']);
    assert.equal(await page.locator(`${mock} .tpe-ticker`).textContent(), 'PHOTOGRAPHER — YOUR CITY • PHOTOGRAPHER — YOUR CITY');
    assert.deepEqual(await page.locator(`${mock} .tpe-nav span`).allTextContents(), ['Portfolio', 'About', 'Contact']);
    await page.locator(`${mock} .tpe-pick-img`).nth(1).click();
    assert.equal(covers.length, 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.tpe-backdrop').count(), 0);
    await page.close();
  });

  test('a swatch sets --pa and rings itself; the custom colour clears the rings', async () => {
    const page = await openWebsite([ids.A]);
    await page.click('.wb-tpl[data-tpl="noir"]');
    await page.waitForSelector(mock);
    assert.equal(await cssVar(page, '--pa'), '#f26b1f');
    assert.equal(await page.locator('.tpe-swatch.on').getAttribute('data-color'), '#F26B1F');
    await page.click('.tpe-swatch[data-color="#2757C9"]');
    assert.equal(await cssVar(page, '--pa'), '#2757C9');
    assert.deepEqual(await page.locator('.tpe-swatch.on').evaluateAll((els) => els.map((e) => e.dataset.color)), ['#2757C9']);
    assert.equal(await page.inputValue('.tpe-custom'), '#2757c9');
    await page.locator('.tpe-custom').evaluate((el) => { el.value = '#123456'; el.dispatchEvent(new Event('input', { bubbles: true })); });
    assert.equal(await cssVar(page, '--pa'), '#123456');
    assert.equal(await page.locator('.tpe-swatch.on').count(), 0);
    // Noir with a photo: the hero carries the title.
    assert.equal(await page.locator(`${mock} .tpe-hero .tpe-title`).textContent(), 'Your Name');
    await page.click('.tpe-card [data-act=close]');
    await page.close();
  });

  test('opening the designer twice adds one font link per family; a typed font is cleaned and still used', async () => {
    const page = await openWebsite();
    await page.fill('#wb-font-heading', `Evil'); } body { background: url(//x.example/a) } /* Ünï`);
    for (const theme of ['editorial', 'mono']) {
      await page.click(`.wb-tpl[data-tpl="${theme}"]`);
      await page.waitForSelector(mock);
      await page.click('.tpe-card [data-act=cancel]');
    }
    const links = await page.locator('link[data-font]').evaluateAll((els) => els.map((e) => [e.dataset.font, e.getAttribute('href')]));
    assert.deepEqual(links, [
      ['Evil body background urlxexamplea Ünï',
        'https://fonts.googleapis.com/css2?family=Evil+body+background+urlxexamplea+%C3%9Cn%C3%AF:ital,wght@0,300;0,400;0,700;0,900;1,400&display=swap'],
      ['Inter', 'https://fonts.googleapis.com/css2?family=Inter:ital,wght@0,300;0,400;0,700;0,900;1,400&display=swap'],
    ]);
    await page.click('.wb-tpl[data-tpl="album"]');
    await page.waitForSelector(mock);
    assert.equal(await cssVar(page, '--fh'), `'Evil body background urlxexamplea Ünï'`);
    assert.equal(await cssVar(page, '--fb'), `'Inter'`);
    // The chooser shows no match for the typed font; the mockup uses it all the same.
    assert.equal(await page.locator('.tpe-font[data-font="heading"]').evaluate((s) => s.selectedIndex), -1);
    assert.equal(await page.locator(`${mock} .tpe-title`).evaluate((el) => getComputedStyle(el).fontFamily),
      '"Evil body background urlxexamplea Ünï", serif');
    await page.selectOption('.tpe-font[data-font="body"]', 'Karla');
    assert.equal(await cssVar(page, '--fb'), `'Karla'`);
    assert.equal(await page.locator('link[data-font]').count(), 3);
    await until(() => page.fontSheets.length === 3, 'the three font sheets');
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('header picker stores the cover; a crop drag sends the focus once on release, kept within 0 to 100', async () => {
    const page = await openWebsite([ids.C, ids.A]);
    const covers = recordCalls(page, 'set_collection_cover');
    const focuses = recordCalls(page, 'set_collection_cover_focus');
    await page.click('.wb-tpl[data-tpl="editorial"]');
    await page.waitForSelector(mock);
    assert.deepEqual(await page.locator(`${mock} .tpe-gal h2`).allTextContents(), ['C', 'A']);
    const section = `${mock} .tpe-gal[data-gal="${ids.A}"]`;
    assert.equal(await page.locator(`${section} .tpe-pick-img`).count(), 4);
    assert.equal(await page.locator(`${section} .tpe-grid img`).count(), 3);
    // Before any choice the first photo is the header.
    assert.equal(await page.locator(`${section} .tpe-pick-img`).first().evaluate((e) => e.classList.contains('cur')), true);

    const third = await page.locator(`${section} .tpe-pick-img`).nth(2).getAttribute('data-pid');
    await page.locator(`${section} .tpe-pick-img`).nth(2).click();
    await until(async () => (await page.locator(`${section} .tpe-pick-img.cur`).getAttribute('data-pid')) === third, 'the new header');
    assert.deepEqual(covers.map((c) => c.args), [{ collectionId: ids.A, photoId: Number(third) }]);
    assert.equal((await ok('list_collections')).find((c) => c.id === ids.A).cover_photo_id, Number(third));
    // The cover leads and leaves the grid.
    assert.equal(await page.locator(`${section} .tpe-pick-img`).first().getAttribute('data-pid'), third);
    assert.equal(await page.locator(`${section} .tpe-grid img`).count(), 3);

    const lead = `${section} .tpe-lead`;
    await page.locator(lead).scrollIntoViewIfNeeded();
    const box = await page.locator(lead).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y + 19, { steps: 5 });
    await page.mouse.move(x, y + 37, { steps: 5 });
    assert.equal(focuses.length, 0);
    await page.mouse.up();
    await until(() => focuses.length === 1, 'the stored focus');
    const expected = 30 - (37 / box.height) * 120;
    assert.equal(focuses[0].args.collectionId, ids.A);
    assert.ok(Math.abs(focuses[0].args.focus - expected) < 0.01, `${focuses[0].args.focus} vs ${expected}`);
    assert.ok(!Number.isInteger(focuses[0].args.focus), 'sent unrounded');
    const shown = await page.locator(lead).evaluate((el) => el.style.objectPosition);
    assert.ok(Math.abs(Number.parseFloat(shown.split(' ')[1]) - expected) < 0.01, shown);

    // Far beyond the box stops at the ends.
    for (const [dy, end] of [[-2000, 100], [2000, 0]]) {
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x, y + dy, { steps: 4 });
      await page.mouse.up();
      await until(() => focuses.at(-1).args.focus === end, `focus ${end}`);
    }
    assert.equal(focuses.length, 3);
    await until(async () => (await ok('list_collections')).find((c) => c.id === ids.A).cover_focus === 0, 'the stored end');
    await screenshot(page, 'website-designer');
    await page.click('.tpe-card [data-act=cancel]');
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  // The designer reads the cover from the page's record of the collection, which follows the core: a
  // cover the core stored is the one it marks and leads with; one the core refused leaves the earlier one.
  test('a cover chosen from the grid is the one the designer marks and leads with; one the core refuses is not', async () => {
    // Neither the newest photo (the header when there is no cover) nor the cover stored before.
    const newest = (await ok('list_photos', { collectionId: ids.A, sort: 'date-desc', limit: 12, offset: 0 })).map((p) => p.id);
    const [before, chosen] = newest.slice(1);
    const refusal = 'the photo is not in this collection';
    const cases = [
      { what: 'stored', fakes: null, header: chosen },
      { what: 'refused', fakes: { set_collection_cover: { error: refusal } }, header: before },
    ];
    for (const c of cases) {
      await ok('set_collection_cover', { collectionId: ids.A, photoId: before });
      const page = await openFontedPage([ids.A]);
      if (c.fakes) await fakeCommands(page, c.fakes);
      const messages = recordCalls(page, 'shell:dialog_message');
      await page.click(`.collection-row[data-collection-id="${ids.A}"]`);
      await page.waitForSelector('.grid .tile');
      await page.locator(`.grid .tile[data-id="${chosen}"]`).click({ button: 'right', position: { x: 100, y: 20 } });
      await page.click('.ctx-item[data-item="cover"]');
      if (c.fakes) {
        await until(() => messages.length === 1, 'the refusal');
        assert.equal(messages[0].args.message, 'Failed to set cover: ' + refusal, c.what);
      } else {
        await until(async () => (await page.locator('.toolbar-left').innerText()).includes('Cover set ✓'), 'the cover set');
      }
      assert.equal((await ok('list_collections')).find((x) => x.id === ids.A).cover_photo_id, c.header, c.what);

      await showWebsite(page);
      await page.click('.wb-tpl[data-tpl="editorial"]');
      await page.waitForSelector(mock);
      const section = `${mock} .tpe-gal[data-gal="${ids.A}"]`;
      assert.equal(Number(await page.locator(`${section} .tpe-pick-img.cur`).getAttribute('data-pid')), c.header, c.what);
      assert.equal(Number(await page.locator(`${section} .tpe-pick-img`).first().getAttribute('data-pid')), c.header, c.what);
      assert.equal(await page.locator(`${section} .tpe-lead`).getAttribute('src'),
        await page.locator(`${section} .tpe-pick-img.cur`).getAttribute('src'), c.what);
      await page.click('.tpe-card [data-act=cancel]');
      assert.deepEqual(page.consoleErrors, [], c.what);
      await page.close();
    }
  });

  test('Cancel changes nothing; "Use this template" writes theme, colour and fonts into the form, unsaved', async () => {
    const page = await openWebsite([ids.A]);
    const saves = recordCalls(page, 'save_site_config');
    const before = {
      accent: await page.inputValue('#wb-accent'),
      heading: await page.inputValue('#wb-font-heading'),
      body: await page.inputValue('#wb-font-body'),
      selected: await page.locator('.wb-tpl.sel').getAttribute('data-tpl'),
    };
    assert.deepEqual(before, { accent: '#f26b1f', heading: 'Playfair Display', body: 'Inter', selected: 'editorial' });
    await page.click('.wb-tpl[data-tpl="gallery-white"]');
    await page.waitForSelector(mock);
    await page.click('.tpe-swatch[data-color="#8E44AD"]');
    await page.selectOption('.tpe-font[data-font="heading"]', 'Lora');
    await page.click('.tpe-card [data-act=cancel]');
    assert.equal(await page.locator('.tpe-backdrop').count(), 0);
    assert.deepEqual({
      accent: await page.inputValue('#wb-accent'),
      heading: await page.inputValue('#wb-font-heading'),
      body: await page.inputValue('#wb-font-body'),
      selected: await page.locator('.wb-tpl.sel').getAttribute('data-tpl'),
    }, before);
    assert.equal(await status(page), '');

    // A click beside the card does not close it.
    await page.click('.wb-tpl[data-tpl="gallery-white"]');
    await page.waitForSelector(mock);
    await page.mouse.click(3, 3);
    assert.equal(await page.locator('.tpe-backdrop').count(), 1);
    await page.click('.tpe-swatch[data-color="#0E7C7B"]');
    await page.selectOption('.tpe-font[data-font="body"]', 'DM Sans');
    await page.click('.tpe-card [data-act=use]');
    assert.equal(await page.locator('.tpe-backdrop').count(), 0);
    assert.equal(await page.inputValue('#wb-accent'), '#0e7c7b');
    assert.equal(await page.inputValue('#wb-font-heading'), 'Playfair Display');
    assert.equal(await page.inputValue('#wb-font-body'), 'DM Sans');
    assert.deepEqual(await page.locator('.wb-tpl.sel').evaluateAll((els) => els.map((e) => e.dataset.tpl)), ['gallery-white']);
    assert.equal(await page.locator('input[name="wb-template"]').inputValue(), 'gallery-white');
    assert.equal(await status(page), 'Template "Gallery White" selected with your colours & fonts — Save settings or Build & Preview.');
    assert.equal(saves.length, 0);
    assert.equal((await ok('get_site_config')).template, 'editorial');
    const c = await saved(page);
    assert.equal(c.template, 'gallery-white');
    assert.equal(c.accent_color, '#0e7c7b');
    assert.equal(c.font_body, 'DM Sans');
    await page.close();
  });
});
