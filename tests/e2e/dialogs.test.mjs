// The page's formatters and in-page dialogs, run in chromium from the page's own sources.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { openBrowser, openHarness, screenshot } from './rig.mjs';

let browser;
let page;

before(async () => { browser = await openBrowser(); });

after(async () => { await browser?.close(); });

// A page of its own for each case: a card, an answer or a listener that a failing case leaves
// behind never fails the next one.
beforeEach(async () => {
  page = await openHarness(browser, ['base/html.js', 'base/format.js', 'base/dialogs.js', 'base/changes.js'],
    ['humanBytes', 'fmtDuration', 'shortDate', 'escapeHtml', 'html', 'askText', 'askDanger', 'askConfirmCode', 'openModal',
      'on', 'announce']);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.evaluate(() => {
    // Each open dialog's answer lands here, so the test can drive the keyboard and then read it.
    window.answers = [];
    window.ask = (name, ...args) => { window.T[name](...args).then((v) => window.answers.push(v)); };
  });
});

afterEach(async () => { await page?.close(); });

const lastAnswer = () => page.waitForFunction(() => window.answers.length > 0).then(() =>
  page.evaluate(() => window.answers.shift()));
const noDialog = async () => assert.equal(await page.locator('.prompt-backdrop, .modal-backdrop').count(), 0);

describe('formatters', () => {
  test('byte sizes, durations, short dates and escaping', async () => {
    const cases = [
      ['humanBytes', null, '?'],
      ['humanBytes', 0, '0.0 KB'],
      ['humanBytes', 1536, '1.5 KB'],
      ['humanBytes', 1048575, '1024.0 KB'],
      ['humanBytes', 1048576, '1.00 MB'],
      ['humanBytes', 5 * 1024 ** 3, '5120.00 MB'],
      ['fmtDuration', 59500, '1m 0s'],
      ['fmtDuration', 3600000, '1h 0m'],
      ['fmtDuration', 4000, '4s'],
      ['fmtDuration', 3723000, '1h 2m'],
      ['fmtDuration', -1, '—'],
      ['fmtDuration', Infinity, '—'],
      ['fmtDuration', NaN, '—'],
      ['shortDate', '2024-03-05 14:07:09', '5 Mar 2024 14:07'],
      ['shortDate', '2024-03-05T14:07', '5 Mar 2024 14:07'],
      ['shortDate', '2024-03-05', '5 Mar 2024'],
      ['shortDate', '2024-12-31 23:59:00', '31 Dec 2024 23:59'],
      ['shortDate', '2024-13-01', '1 Dec 2024'],
      ['shortDate', 'yesterday', 'yesterday'],
      ['shortDate', null, '—'],
      ['shortDate', '', '—'],
      ['escapeHtml', null, ''],
      ['escapeHtml', undefined, ''],
      ['escapeHtml', `<a href="x" title='y'>&</a>`, '&lt;a href=&quot;x&quot; title=&#039;y&#039;&gt;&amp;&lt;/a&gt;'],
      ['escapeHtml', 42, '42'],
    ];
    const got = await page.evaluate((cs) => cs.map(([fn, arg]) => window.T[fn](arg)), cases);
    const failures = cases.flatMap(([fn, arg, want], i) => (got[i] === want ? [] : [`${fn}(${arg}) = ${got[i]}, want ${want}`]));
    assert.deepEqual(failures, []);
  });

  test('html escapes every interpolated value but keeps nested markup', async () => {
    const out = await page.evaluate(() => {
      const { html } = window.T;
      const name = '<img src=x onerror="window.__x=1">';
      return String(html`<p title="${name}">${name}${html`<b>${'&'}</b>`}${[1, '<i>']}</p>`);
    });
    assert.equal(out, '<p title="&lt;img src=x onerror=&quot;window.__x=1&quot;&gt;">&lt;img src=x onerror=&quot;window.__x=1&quot;&gt;<b>&amp;</b>1&lt;i&gt;</p>');
  });
});

describe('dialogs', () => {
  test('askText: Enter accepts the default, an emptied input answers null, Escape and the backdrop cancel', async () => {
    await page.evaluate(() => window.ask('askText', 'Rename', 'New name:', 'Weddings', 'Rename'));
    await page.waitForSelector('.prompt-input');
    await screenshot(page, 'dialog-ask-text');
    await page.waitForFunction(() => document.activeElement?.classList.contains('prompt-input'));
    await page.keyboard.press('Enter');
    assert.equal(await lastAnswer(), 'Weddings');
    await noDialog();

    await page.evaluate(() => window.ask('askText', 'Rename', '', 'Weddings'));
    await page.waitForFunction(() => document.activeElement?.classList.contains('prompt-input'));
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Enter');
    assert.equal(await lastAnswer(), null);

    await page.evaluate(() => window.ask('askText', 'Rename', '', 'x'));
    await page.waitForFunction(() => document.activeElement?.classList.contains('prompt-input'));
    await page.keyboard.type(' two');
    await page.keyboard.press('Escape');
    assert.equal(await lastAnswer(), null);

    await page.evaluate(() => window.ask('askText', 'Rename', '', 'x'));
    await page.mouse.click(5, 5);
    assert.equal(await lastAnswer(), null);
    await noDialog();
  });

  test('askText shows a message with markup as text', async () => {
    await page.evaluate(() => window.ask('askText', '<b>t</b>', 'line 1\n<img src=x onerror="window.__x=1">'));
    await page.waitForSelector('.prompt-message');
    assert.equal(await page.locator('.prompt-title').innerText(), '<b>t</b>');
    assert.equal(await page.locator('.prompt-message img').count(), 0);
    assert.match(await page.locator('.prompt-message').innerText(), /line 1\n<img src=x/);
    await page.keyboard.press('Escape');
    assert.equal(await lastAnswer(), null);
    assert.equal(await page.evaluate(() => window.__x), undefined);
  });

  test('askDanger: Enter and Escape answer false, only the red button answers true', async () => {
    await page.evaluate(() => window.ask('askDanger', 'Delete collection "Trips"?', 'Photos stay.', 'Delete collection'));
    await page.waitForSelector('.btn.danger');
    await screenshot(page, 'dialog-ask-danger');
    await page.keyboard.press('Enter');
    assert.equal(await lastAnswer(), false);

    await page.evaluate(() => window.ask('askDanger', undefined, ''));
    assert.equal(await page.locator('.prompt-title').innerText(), 'Are you sure?');
    assert.equal(await page.locator('.btn.danger').innerText(), 'Delete');
    await page.keyboard.press('Escape');
    assert.equal(await lastAnswer(), false);

    await page.evaluate(() => window.ask('askDanger', 'Sure?', ''));
    await page.click('.btn.danger');
    assert.equal(await lastAnswer(), true);
    await noDialog();
  });

  test('askConfirmCode: only the shown code enables the button; Enter does nothing while it is disabled', async () => {
    await page.evaluate(() => window.ask('askConfirmCode', 'Remove source?', 'All photos leave the catalogue.', '/photos/2024', 'Remove'));
    await page.waitForSelector('.code-badge');
    const code = await page.locator('.code-badge').innerText();
    assert.match(code, /^[1-9]\d{3}$/);
    await page.waitForFunction(() => document.activeElement?.classList.contains('code-input'));
    const wrong = code === '1234' ? '4321' : '1234';
    await page.keyboard.type(wrong);
    assert.equal(await page.locator('.btn.danger').isDisabled(), true);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.answers.length), 0);
    await page.fill('.code-input', code + ' ');
    assert.equal(await page.locator('.btn.danger').isDisabled(), false);
    await screenshot(page, 'dialog-confirm-code');
    await page.keyboard.press('Enter');
    assert.equal(await lastAnswer(), true);

    await page.evaluate(() => window.ask('askConfirmCode', '', '', ''));
    assert.equal(await page.locator('.prompt-title').innerText(), 'Confirm');
    await page.keyboard.press('Escape');
    assert.equal(await lastAnswer(), false);
    await noDialog();
  });

  test('codes are fresh four-digit numbers', async () => {
    const codes = new Set();
    for (let i = 0; i < 5; i++) {
      await page.evaluate(() => window.ask('askConfirmCode', 'x', '', ''));
      codes.add(await page.locator('.code-badge').innerText());
      await page.keyboard.press('Escape');
      await lastAnswer();
    }
    for (const c of codes) assert.ok(Number(c) >= 1000 && Number(c) <= 9999, c);
    assert.ok(codes.size > 1);
  });

  test('the modal card closes on Escape and on its button, not on the backdrop; a prompt over it takes the first Escape', async () => {
    await page.evaluate(() => {
      const { html, openModal } = window.T;
      window.modal = openModal('Settings', html`<input type="text" id="m-in" value="half-filled">`, 400);
    });
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('.modal-backdrop').count(), 1);
    await screenshot(page, 'dialog-modal');
    await page.click('.modal-close');
    assert.equal(await page.locator('.modal-backdrop').count(), 0);

    await page.evaluate(() => { window.modal = window.T.openModal('A', 'plain <text>'); });
    assert.equal(await page.locator('.modal-body').innerText(), 'plain <text>');
    await page.evaluate(() => window.ask('askText', 'Over the card', ''));
    await page.waitForSelector('.prompt-input');
    await page.keyboard.press('Escape');
    assert.equal(await lastAnswer(), null);
    assert.equal(await page.locator('.prompt-backdrop').count(), 0);
    assert.equal(await page.locator('.modal-backdrop').count(), 1);
    await page.keyboard.press('Escape');
    await noDialog();
  });
});

describe('focus in the layer of cards', () => {
  // Which control of the top card has the focus, by the selector that names it in `controls`.
  const focusedOf = (controls) => page.evaluate((sels) => sels.find((sel) => document.activeElement?.matches(sel)) ?? null, controls);

  // Each card with its controls in Tab order; the first and the last are where the cycle turns.
  const CARDS = [
    { name: 'askText', open: () => window.ask('askText', 'Rename', '', 'x'),
      controls: ['.prompt-input', '[data-act=cancel]', '[data-act=ok]'] },
    { name: 'askDanger', open: () => window.ask('askDanger', 'Sure?', ''), controls: ['[data-act=cancel]', '[data-act=ok]'] },
    // The red button is disabled until the code is typed, so Tab leaves it out.
    { name: 'askConfirmCode', open: () => window.ask('askConfirmCode', 'Sure?', '', ''), controls: ['.code-input', '[data-act=cancel]'] },
    { name: 'modal card with a form',
      open: () => window.T.openModal('Form', window.T.html`<input type="text" id="m-in"><button id="m-btn">Go</button>`),
      controls: ['.modal-close', '#m-in', '#m-btn'] },
    { name: 'modal card with one control', open: () => window.T.openModal('Note', 'nothing to fill in'), controls: ['.modal-close'] },
  ];

  for (const card of CARDS) {
    test(`${card.name}: Shift+Tab on the first control goes to the last, Tab on the last to the first`, async () => {
      await page.evaluate(card.open);
      // A prompt puts the focus on its input in the next frame; let that happen first.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      const [first] = card.controls;
      const last = card.controls.at(-1);
      await page.focus(`:is(.prompt-card, .modal-card) ${first}`);
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focusedOf(card.controls), last);
      await page.keyboard.press('Tab');
      assert.equal(await focusedOf(card.controls), first);
      assert.deepEqual(page.errors, []);
      await page.keyboard.press('Escape');
      await noDialog();
    });
  }

  // A button on the page that opens a card, as the sidebar's and toolbars' buttons do.
  const addOpener = (id, open) => page.evaluate(([i, body]) => {
    const b = document.createElement('button');
    b.id = i;
    b.textContent = i;
    b.addEventListener('click', new Function(body));
    document.body.appendChild(b);
  }, [id, open]);
  const focusedId = () => page.evaluate(() => document.activeElement?.id ?? null);
  // One opener of a prompt, and one of a card holding a button that opens a prompt over it.
  const addOpeners = async () => {
    await addOpener('open-prompt', "window.ask('askText', 'Name', '', 'x')");
    await addOpener('open-modal', `window.modal = window.T.openModal('Card', window.T.html\`<button id="inner">More</button>\`);
      document.getElementById('inner').addEventListener('click', () => window.ask('askText', 'Inner', '', 'x'));`);
  };

  test('the focus goes back to the control that opened a card once the last card closes, however it closes', async () => {
    await addOpeners();
    const cases = [
      ['a prompt closed by Escape', 'open-prompt', async () => page.keyboard.press('Escape'), ['open-prompt']],
      ['a prompt closed by Cancel', 'open-prompt', async () => page.click('.prompt-card [data-act=cancel]'), ['open-prompt']],
      ['a card closed by its × button', 'open-modal', async () => page.click('.modal-close'), ['open-modal']],
      // A prompt opened from inside a card: its close gives the focus back inside the card, the card's to the page.
      ['a prompt over a card, then the card', 'open-modal', async () => {
        await page.click('#inner');
        await page.waitForSelector('.prompt-input');
        await page.keyboard.press('Escape');
      }, ['inner', 'open-modal']],
    ];
    for (const [name, opener, close, want] of cases) {
      await page.click('#' + opener);
      await page.waitForSelector('.prompt-card, .modal-card');
      await close();
      assert.equal(await focusedId(), want[0], name);
      if (want.length > 1) {
        await page.keyboard.press('Escape');
        assert.equal(await focusedId(), want[1], name);
      }
      await noDialog();
      await page.evaluate(() => { window.answers.length = 0; });
    }
  });

  test('a card closed under a prompt leaves the focus in the prompt', async () => {
    await addOpeners();
    await page.click('#open-modal');
    await page.click('#inner');
    await page.waitForFunction(() => document.activeElement?.classList.contains('prompt-input'));
    await page.evaluate(() => window.modal.close());
    assert.equal(await page.locator('.modal-card').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'prompt-input');
    await page.keyboard.press('Escape');
    assert.equal(await lastAnswer(), null);
    await noDialog();
  });
});

describe('announcements', () => {
  test('a listener that throws is logged and the listeners after it still run', async () => {
    const logged = [];
    const onConsole = (m) => { if (m.type() === 'error') logged.push(m.text()); };
    page.on('console', onConsole);
    const heard = await page.evaluate(() => {
      const { on, announce } = window.T;
      const heard = [];
      on('test-topic', (d) => heard.push(['first', d]));
      on('test-topic', () => { throw new Error('drawing failed'); });
      on('test-topic', (d) => heard.push(['last', d]));
      announce('test-topic', 7);
      announce('nobody-listens', 1);
      return heard;
    });
    page.off('console', onConsole);
    assert.deepEqual(heard, [['first', 7], ['last', 7]]);
    assert.equal(logged.length, 1);
    assert.match(logged[0], /^on test-topic: Error: drawing failed/);
  });
});
