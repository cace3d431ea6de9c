#!/usr/bin/python3
"""Smoke tests of the desktop program under a virtual X server.

Usage: smoke.py <path to ardeno> <artefact folder> [case name ...]

Runs itself again inside xvfb-run when no display is set. Each case starts the real program on a fresh
XDG_DATA_HOME. A probe script (ARDENO_SHELL_PROBE) runs in the page and reports through console lines
"PROBE <json>", which the program writes to standard output when probing.
"""
import base64
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ARDENO = os.path.abspath(sys.argv[1])
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARTEFACTS = os.path.abspath(sys.argv[2])
SCREEN = "1920x1200x24"

PROBE_MAIN = r"""
(async () => {
  const A = window.__ARDENO__;
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  async function call(name, args) {
    try { return { ok: await A.invoke(name, args) }; } catch (e) { return { err: e }; }
  }
  log('loaded', { app: !!document.getElementById('app'), title: document.title, url: location.href });
  log('policy', document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);
  log('app_data_dir', await call('app_data_dir', {}));
  log('bad_arg', await call('count_photos', { sourceId: 'x' }));
  log('unknown', await call('no_such_command', {}));
  log('refused', await call('plugin:window|close', {}));
  log('version', await call('plugin:app|version', {}));
  await A.listen('menu-action', (e) => log('menu', e.payload));
  await A.ready();
  log('ready', true);
})();
"""

PROBE_RESTART = r"""
(async () => {
  const A = window.__ARDENO__;
  console.log('PROBE ' + JSON.stringify(['up', true]));
  try { await A.invoke('__probe_restart__', {}); }
  catch (e) { console.log('PROBE ' + JSON.stringify(['restart-refused', e])); }
})();
"""

PROBE_NAVIGATION = r"""
(async () => {
  const A = window.__ARDENO__;
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  if (sessionStorage.getItem('probe-started')) { log('reloaded', location.href); return; }
  sessionStorage.setItem('probe-started', '1');
  log('popup', window.open('https://example.org/popup') === null);
  // A link for another window goes to the system opener, not into the window.
  const a = document.createElement('a');
  a.href = 'https://example.org/from-link?q=1';
  a.target = '_blank';
  a.textContent = 'link';
  document.body.appendChild(a);
  a.click();
  try { await A.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }); log('file-url', 'opened'); }
  catch (e) { log('file-url', e); }
  location.href = 'https://example.org/away';
  setTimeout(() => log('still-here', location.href), 1500);
})();
"""

PROBE_DIALOGS = r"""
(async () => {
  const A = window.__ARDENO__;
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  const picked = A.openDialog({ directory: true, title: 'Probe folder' });
  // The window keeps serving the page while the dialog is open.
  log('while-open', await A.version());
  log('picked', await picked);
  log('confirmed', await window.confirm('Probe question'));
})();
"""

PROBE_CHOOSER = r"""
(async () => {
  const A = window.__ARDENO__;
  for (const round of ['first', 'second', 'third']) {
    const picked = await A.openDialog({ directory: true, title: 'Probe folder' });
    console.log('PROBE ' + JSON.stringify([round, picked]));
  }
})();
"""

PROBE_QUIET = r"""
(async () => {
  const A = window.__ARDENO__;
  await A.listen('menu-action', (e) => console.log('PROBE ' + JSON.stringify(['menu', e.payload])));
  await A.ready();
  console.log('PROBE ' + JSON.stringify(['ready', true]));
})();
"""

PROBE_LIBRARY = r"""
(async () => {
  const A = window.__ARDENO__;
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  const until = (test) => new Promise((resolve) => {
    const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 50);
  });
  await until(() => document.body && document.body.dataset.started === 'true');
  if (!sessionStorage.getItem('probe-scanned')) {
    sessionStorage.setItem('probe-scanned', '1');
    // Start-up ran, so the entry module and everything it imports loaded; the modules are the same
    // instances when imported again, and the page's names stay inside them, none on window.
    const grid = await import(new URL('/grid.js', location.href).href);
    const state = (await import(new URL('/state.js', location.href).href)).state;
    log('modules', {
      entry: document.querySelector('script[type=module]').getAttribute('src'),
      exports: ['renderLibrary', 'appendTiles'].filter((n) => typeof grid[n] === 'function'),
      sources: state.nav.sources.length,
      globals: ['state', 'renderMain', 'invoke', 'bridge', 'html'].filter((n) => n in window),
    });
    const added = await A.invoke('add_source', { label: 'Card A', rootPath: LIBRARY, kind: 'local' });
    await A.invoke('scan_source', { sourceId: added.id, ioThreads: null });
    location.reload();
    return;
  }
  document.querySelector('.source-row').click();
  await until(() => document.querySelectorAll('.grid img.thumb-img[src^="data:"]').length >= 4);
  log('library', { tiles: document.querySelectorAll('.grid .tile').length,
                   count: document.querySelector('.source-row .row-count').textContent });
  // F9 from the test opens a still photo in the viewer and steps once, to the next still.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'F9') return;
    const tiles = [...document.querySelectorAll('.grid .tile')];
    const still = (t) => t && t.querySelector('img.thumb-img') && !t.querySelector('.play-badge') && !t.classList.contains('corrupt');
    const i = tiles.findIndex((t, k) => still(t) && still(tiles[k + 1]));
    tiles[i].querySelector('.tb-view').click();
    const want = `${i + 2} of ${tiles.length}`;
    until(() => document.querySelector('.viewer-image')).then(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
      return until(() => document.querySelector('.viewer-pos').textContent === want && document.querySelector('.viewer-image'));
    }).then(() => log('viewer', { want, pos: document.querySelector('.viewer-pos').textContent }));
  });
  await A.ready();
  log('ready', true);
})();
"""

PROBE_WEBSITE = r"""
(async () => {
  const A = window.__ARDENO__;
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  const until = (test) => new Promise((resolve) => {
    const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 50);
  });
  await until(() => document.body && document.body.dataset.started === 'true');
  if (!sessionStorage.getItem('probe-website')) {
    sessionStorage.setItem('probe-website', '1');
    const added = await A.invoke('add_source', { label: 'Card A', rootPath: LIBRARY, kind: 'local' });
    await A.invoke('scan_source', { sourceId: added.id, ioThreads: null });
    const photos = await A.invoke('list_photos', { limit: 100 });
    const picks = await A.invoke('create_collection', { name: 'Portfolio picks' });
    await A.invoke('add_photos_to_collection', { collectionId: picks.id, photoIds: photos.map((p) => p.id) });
    await A.invoke('save_site_config', { config: {
      site_title: 'Jane Example Photography', tagline: 'Photojournalist — Anytown', photographer_name: 'Jane Example',
      collection_ids: [picks.id],
    } });
    location.reload();
    return;
  }
  // The web-font service is outside this machine: the designer is told both families are in already.
  const state = (await import(new URL('/state.js', location.href).href)).state;
  for (const f of ['Playfair Display', 'Inter']) state.designer.fonts.add(f);
  document.getElementById('nav-website').click();
  await until(() => document.querySelectorAll('.wb-mini-cell img').length === 36);
  log('website', {
    title: document.getElementById('title').textContent,
    ticked: [...document.querySelectorAll('.wb-coll.on .wb-coll-name')].map((e) => e.textContent),
    cards: document.querySelectorAll('.wb-tpl').length,
  });
  // F9 from the test opens the designer on the Editorial card.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'F9') return;
    document.querySelector('.wb-tpl[data-tpl="editorial"]').click();
    until(() => { const lead = document.querySelector('.tpe-backdrop .tpe-lead'); return lead && lead.complete; })
      .then(() => log('designer', {
        galleries: [...document.querySelectorAll('.tpe-gal h2')].map((h) => h.textContent),
        fontLinks: document.querySelectorAll('link[data-font]').length,
      }));
  });
  await A.ready();
  log('ready', true);
})();
"""

PROBE_GATE = r"""
(async () => {
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  // The shell puts its key here in test runs only; the page itself never sees it.
  const KEY = '__ARDENO_INVOKE_KEY__';
  async function post(handlers, msg) {
    try { return { ok: await handlers.postMessage(msg) }; }
    catch (e) { return { err: String(e && e.message !== undefined ? e.message : e) }; }
  }
  const own = () => window.webkit.messageHandlers.ardeno;
  const ask = (k) => ({ k, t: 'invoke', c: 'app_data_dir', a: {} });
  if (window.top !== window) return;  // subframes are driven from the page below
  if (location.href === 'about:blank') {
    // The top frame has left the page: even the right key no longer opens the channel.
    log('blank-top', { key: await post(own(), ask(KEY)), interface: window.__ARDENO__ === undefined });
    return;
  }
  // Control: the key handed to the probe is the real one.
  log('right-key', await post(own(), ask(KEY)));
  log('no-key', await post(own(), { t: 'invoke', c: 'app_data_dir', a: {} }));
  log('wrong-key', await post(own(), ask(KEY.replace(/[0-9a-f]/g, (c) => (c === '0' ? '1' : '0')))));
  log('empty-key', await post(own(), ask('')));
  // Same-origin subframes have a channel of their own but not the key; the page's code drives them.
  for (const kind of ['blank', 'srcdoc']) {
    const frame = document.createElement('iframe');
    if (kind === 'srcdoc') frame.srcdoc = '<p>frame</p>'; else frame.src = 'about:blank';
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    document.body.appendChild(frame);
    await loaded;
    const w = frame.contentWindow;
    log('frame-' + kind, {
      url: w.location.href,
      interface: w.__ARDENO__ === undefined,
      guess: await post(w.webkit.messageHandlers.ardeno, ask('')),
    });
  }
  location.href = 'about:blank';
})();
"""

PROBE_VIEWS = r"""
(async () => {
  if (window.top !== window) return;
  const A = window.__ARDENO__;
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  const until = (test) => new Promise((resolve) => {
    const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 50);
  });
  await until(() => document.body && document.body.dataset.started === 'true');
  if (!sessionStorage.getItem('probe-scanned')) {
    sessionStorage.setItem('probe-scanned', '1');
    const added = await A.invoke('add_source', { label: 'Trip', rootPath: LIBRARY, kind: 'local' });
    await A.invoke('scan_source', { sourceId: added.id, ioThreads: null });
    const paid = await A.invoke('tearsheet_create', { kind: 'print', title: 'Harbour fire', publication: 'The Northern Courier',
      publishedAt: '2026-03-02', fee: 120, currency: 'GBP' });
    await A.invoke('tearsheet_update', { id: paid, status: 'paid', paidAt: '2026-03-20' });
    await A.invoke('tearsheet_create', { kind: 'online', title: 'Flood gallery', publication: 'Riverside News',
      publishedAt: '2026-04-11', url: 'https://news.example.com/flood', fee: 85.5, currency: 'EUR' });
    await A.invoke('tearsheet_create', { kind: 'online', title: 'Market day', publishedAt: '2026-05-01', fee: null });
    location.reload();
    return;
  }
  // The map library's style sheet goes ahead of ours, as the page's own loader places it.
  const style = document.createElement('style');
  style.textContent = MAP_CSS;
  document.head.insertBefore(style, document.querySelector('link[href="/styles.css"]'));
  document.getElementById('nav-map').click();
  await until(() => /GPS-tagged photos?$/.test(document.getElementById('map-counts')?.textContent ?? ''));
  log('map', { counts: document.getElementById('map-counts').textContent,
               pins: document.querySelectorAll('.tv-pin').length,
               clusters: [...document.querySelectorAll('.tv-cluster')].map((e) => e.textContent) });
  // F8 from the test opens the tearsheets, as Tools > Tearsheets does.
  document.addEventListener('keydown', async (e) => {
    if (e.key !== 'F8') return;
    (await import(new URL('/tearsheets.js', location.href).href)).openTearsheets();
    await until(() => document.querySelectorAll('.ts-row').length > 0);
    log('tearsheets', { rows: [...document.querySelectorAll('.ts-title b')].map((b) => b.textContent),
                        owed: document.querySelector('.ts-owed').textContent,
                        paid: document.querySelector('.ts-paid-total').textContent });
  });
  await A.ready();
  log('ready', true);
})();
"""


PROBE_SETTINGS = r"""
(async () => {
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  const until = (test) => new Promise((resolve) => {
    const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 50);
  });
  await until(() => document.body && document.body.dataset.started === 'true');
  // The same module the menu's Settings item opens; the card is drawn from the core's real replies.
  const settings = await import(new URL('/settings.js', location.href).href);
  await settings.openSettings();
  await until(() => document.querySelectorAll('.set-tool').length === 2
    && !document.querySelector('[data-role=service]').textContent.startsWith('Loading'));
  log('settings', {
    title: document.querySelector('.modal-title').textContent,
    heads: [...document.querySelectorAll('.set-head')].map((h) => h.textContent),
    path: document.querySelector('.set-path').textContent,
    service: document.querySelector('[data-role=service]').textContent.trim().split(/\s+/).slice(0, 2).join(' '),
    about: document.querySelector('.set-section:last-child div').textContent,
  });
})();
"""


# How much of a drawn PDF page is ink, in bands of its height: where write_pdf's word is, and above and
# below it.
PAGE_INK_JS = r"""
const pageInk = (canvas) => {
  const { width: w, height: h } = canvas;
  const data = canvas.getContext('2d').getImageData(0, 0, w, h).data;
  const band = (top, bottom) => {
    let dark = 0, all = 0;
    for (let y = Math.floor(top * h); y < Math.floor(bottom * h); y++) {
      for (let x = 0; x < w; x++) {
        const i = (y * w + x) * 4;
        all++;
        if (data[i] + data[i + 1] + data[i + 2] < 200) dark++;
      }
    }
    return dark / all;
  };
  return { word: band(0.41, 0.5), above: band(0.03, 0.38), below: band(0.53, 0.97) };
};
"""

PROBE_PDF = r"""
(async () => {
  if (window.top !== window) return;
  const A = window.__ARDENO__;
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  const until = (test) => new Promise((resolve) => {
    const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 50);
  });
  await until(() => document.body && document.body.dataset.started === 'true');
  if (!sessionStorage.getItem('probe-pdf')) {
    sessionStorage.setItem('probe-pdf', '1');
    const added = await A.invoke('add_source', { label: 'Papers', rootPath: LIBRARY, kind: 'local' });
    await A.invoke('scan_source', { sourceId: added.id, ioThreads: null });
    await A.invoke('tearsheet_create', { kind: 'print', title: 'Front page', attachPath: TEARSHEET, fee: null });
    location.reload();
    return;
  }
  PAGE_INK
  const drawn = (scope) => document.querySelector(scope + ' .pdf-page[data-drawn] canvas');
  const report = (canvas) => {
    const r = canvas.getBoundingClientRect();
    return { ink: pageInk(canvas), rect: [r.left, r.top, r.width, r.height] };
  };
  document.querySelector('.source-row').click();
  await until(() => document.querySelector('.grid .tile .tb-view'));
  document.querySelector('.grid .tile .tb-view').click();
  await until(() => drawn('.viewer-body'));
  log('viewer-pdf', report(drawn('.viewer-body')));
  // F8 from the test opens the tearsheets, as Tools > Tearsheets does, and views the stored PDF.
  document.addEventListener('keydown', async (e) => {
    if (e.key !== 'F8') return;
    (await import(new URL('/tearsheets.js', location.href).href)).openTearsheets();
    await until(() => document.querySelector('.ts-row [data-act=view]'));
    document.querySelector('.ts-row [data-act=view]').click();
    await until(() => drawn('.ts-pdf'));
    log('tearsheet-pdf', report(drawn('.ts-pdf')));
  });
  await A.ready();
  log('ready', true);
})();
""".replace("PAGE_INK", PAGE_INK_JS)

PROBE_VIDEO = r"""
(async () => {
  if (window.top !== window) return;
  const A = window.__ARDENO__;
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  const until = (test) => new Promise((resolve) => {
    const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 50);
  });
  await until(() => document.body && document.body.dataset.started === 'true');
  if (!sessionStorage.getItem('probe-video')) {
    sessionStorage.setItem('probe-video', '1');
    const added = await A.invoke('add_source', { label: 'Phone', rootPath: LIBRARY, kind: 'local' });
    await A.invoke('scan_source', { sourceId: added.id, ioThreads: null });
    location.reload();
    return;
  }
  // What the player is doing, every few seconds: the last lines tell why a run failed.
  setInterval(() => {
    const v = document.querySelector('video');
    log('video-state', { tiles: document.querySelectorAll('.grid .tile').length, body: document.querySelector('.viewer-body')?.className,
      v: v && { rs: v.readyState, ns: v.networkState, t: v.currentTime, p: v.paused, e: v.error && v.error.code, src: v.currentSrc } });
  }, 3000);
  document.querySelector('.source-row').click();
  await until(() => document.querySelector('.grid .tile .tb-view'));
  document.querySelector('.grid .tile .tb-view').click();
  await until(() => document.querySelector('video.viewer-player') || document.querySelector('.viewer-video-fallback'));
  const video = document.querySelector('video.viewer-player');
  if (!video) { log('video', { fallback: true }); return; }
  // Playable: enough data to play on; then the clock must move on its own.
  await until(() => video.readyState >= 3 || video.error || document.querySelector('.viewer-video-fallback'));
  const first = { readyState: video.readyState, error: video.error ? video.error.code : null };
  const start = video.currentTime;
  await until(() => video.currentTime > start + 0.5 || video.error || document.querySelector('.viewer-video-fallback'));
  log('video', { ...first, start, later: video.currentTime, paused: video.paused,
                 fallback: !!document.querySelector('.viewer-video-fallback'), duration: video.duration });
})();
"""

PROBE_SCREENS = r"""
(async () => {
  if (window.top !== window) return;
  const A = window.__ARDENO__;
  const log = (k, v) => console.log('PROBE ' + JSON.stringify([k, v === undefined ? null : v]));
  const until = (test) => new Promise((resolve) => {
    const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 50);
  });
  await until(() => document.body && document.body.dataset.started === 'true');
  if (!sessionStorage.getItem('probe-screens')) {
    sessionStorage.setItem('probe-screens', '1');
    const added = await A.invoke('add_source', { label: 'Portraits', rootPath: LIBRARY, kind: 'local' });
    await A.invoke('scan_source', { sourceId: added.id, ioThreads: null });
    const photos = await A.invoke('list_photos', { limit: 10 });
    const picks = await A.invoke('create_collection', { name: 'Portraits' });
    await A.invoke('add_photos_to_collection', { collectionId: picks.id, photoIds: photos.map((p) => p.id) });
    await A.invoke('save_site_config', { config: { site_title: 'Jane Example Photography', collection_ids: [picks.id] } });
    location.reload();
    return;
  }
  // Each F-key from the test shows the next screen, once the one before is recorded.
  const screens = [
    async () => {
      document.querySelector('.source-row').click();
      await until(() => document.querySelector('.grid .tile .tb-view'));
      document.querySelector('.grid .tile .tb-view').click();
      await until(() => { const img = document.querySelector('.viewer-image'); return img && img.complete; });
      const r = document.querySelector('.viewer-image').getBoundingClientRect();
      return { shown: [Math.round(r.width), Math.round(r.height)], dims: document.querySelector('.viewer-dims').textContent };
    },
    async () => {
      document.querySelector('.viewer-close').click();
      const picker = await import(new URL('/folder-picker.js', location.href).href);
      picker.pickFolder({ title: 'Choose destination folder', startPath: LIBRARY, allowCreate: true });
      await until(() => document.querySelectorAll('.fp-list .fp-row').length > 0
        && document.querySelector('.fp-drives')?.childElementCount > 0);
      return { rows: [...document.querySelectorAll('.fp-list .fp-row .fp-name')].map((e) => e.textContent) };
    },
    async () => {
      document.querySelector('.fp-cancel').click();
      await until(() => !document.querySelector('.fp'));
      document.getElementById('filter-toggle').click();
      await until(() => !document.getElementById('filter-popover').hidden);
      return { from: document.getElementById('filter-date-from').value, to: document.getElementById('filter-date-to').value };
    },
    async () => {
      document.getElementById('filter-toggle').click();
      document.getElementById('nav-website').click();
      await until(() => document.getElementById('wb-build'));
      document.getElementById('wb-build').click();
      await until(() => /fail/i.test(document.getElementById('site-status')?.textContent ?? ''));
      return { status: document.getElementById('site-status').textContent };
    },
  ];
  let next = 0;
  document.addEventListener('keydown', async (e) => {
    if (e.key !== 'F8' || next >= screens.length) return;
    const k = next++;
    log('screen-' + k, await screens[k]());
  });
  await A.ready();
  log('ready', true);
})();
"""


class Program:
    """One running ardeno with its output read line by line."""

    def __init__(self, home, probe=None, args=(), env_extra=None, display=True):
        self.home = home
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = os.path.join(home, "data")
        env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
        env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
        env.pop("ARDENO_SHELL_PROBE_RESTARTED", None)
        if probe is not None:
            path = os.path.join(home, "probe.js")
            with open(path, "w") as f:
                f.write(probe)
            env["ARDENO_SHELL_PROBE"] = path
        if not display:
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
        env.update(env_extra or {})
        self.proc = subprocess.Popen([ARDENO, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, errors="replace")
        self.lines = queue.Queue()
        self.stdout = []
        self.stderr = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True).start()

    def _read(self, stream, keep):
        # WebKit writes the page's console to standard output or error depending on the build.
        for line in stream:
            keep.append(line.rstrip("\n"))
            if "CONSOLE LOG PROBE " in line:
                try:
                    self.lines.put(json.loads(line.split("PROBE ", 1)[1]))
                except ValueError:
                    pass

    def expect(self, key, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                k, v = self.lines.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                break
            if k == key:
                return v
        raise AssertionError("no %r from the page within %ss; stdout=%s stderr=%s" %
                             (key, timeout, self.stdout[-20:], self.stderr[-20:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30).stdout.strip()


def menu_open():
    """Whether a menu of the program is open: its popup is a window of the program's own beside the main one."""
    return len(xdotool("search", "--onlyvisible", "--class", "ardeno").split()) > 1


def wait_for(condition, what, timeout=20):
    deadline = time.time() + timeout
    while not condition():
        if time.time() > deadline:
            raise AssertionError("no %s within %ss" % (what, timeout))
        time.sleep(0.05)


def open_menu(keys, tries=3):
    """Opens a menu by its mnemonic and waits until it is on screen; a key that reaches the window
    before the window has the keyboard is pressed again."""
    for attempt in range(tries):
        xdotool("key", keys)
        try:
            return wait_for(menu_open, "open menu after " + keys, timeout=5)
        except AssertionError:
            if attempt == tries - 1:
                raise


def main_window(timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        ids = xdotool("search", "--onlyvisible", "--name", "^Tolvanic Ardeno$").split()
        if ids:
            return ids[0]
        time.sleep(0.2)
    raise AssertionError("the window did not appear")


def screenshot(path):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    shot.savev(path, "png", [], [])


def console_errors(prog):
    return [l for l in prog.stdout + prog.stderr if "CONSOLE" in l and "ERROR" in l]


FAILURES = []


def case(fn):
    def run():
        home = tempfile.mkdtemp(prefix="ardeno-smoke-")
        try:
            fn(home)
            print("ok   ", fn.__name__, flush=True)
        except Exception as e:  # report every case, then fail at the end
            FAILURES.append(fn.__name__)
            print("FAIL ", fn.__name__, ":", e, flush=True)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    run.__name__ = fn.__name__
    return run


@case
def window_page_channel_and_accelerators(home):
    prog = Program(home, PROBE_MAIN)
    try:
        loaded = prog.expect("loaded")
        assert loaded["app"] and loaded["title"] == "Tolvanic Ardeno", loaded
        assert loaded["url"] == "ardeno://localhost/index.html", loaded
        # The page's policy admits the scripts the window placed into it: the page interface and this probe.
        policy = prog.expect("policy")
        script_src = [d.split() for d in policy.split(";") if d.split()[:1] == ["script-src"]]
        assert len(script_src) == 1, policy
        hashes = [h for h in script_src[0] if h.startswith("'sha256-")]
        probe_hash = "'sha256-" + base64.b64encode(hashlib.sha256(PROBE_MAIN.encode()).digest()).decode() + "'"
        assert len(hashes) == 2 and hashes[1] == probe_hash and all(len(h) == 53 for h in hashes), policy
        # The real channel: a JSON reply, and error texts passed on unchanged.
        assert prog.expect("app_data_dir") == {"ok": os.path.join(home, "data", "TolvanicArdeno")}
        assert prog.expect("bad_arg") == {
            "err": 'invalid args `sourceId` for command `count_photos`: invalid type: string "x", expected i64'}
        assert prog.expect("unknown") == {"err": "Command no_such_command not found"}
        assert prog.expect("refused") == {"err": "Command plugin:window|close not allowed by ACL"}
        assert prog.expect("version") == {"ok": "1.9.22"}
        prog.expect("ready")

        win = main_window()
        geometry = xdotool("getwindowgeometry", win)
        assert "Geometry: 1600x1000" in geometry, geometry
        assert "Position: 160,100" in geometry, geometry  # centred on the 1920 x 1200 screen

        xdotool("windowfocus", "--sync", win)
        # Select All stays with the page: it sends no menu-action.
        xdotool("key", "ctrl+a")
        assert press_until(prog, "ctrl+shift+n", "menu") == "cat:new_collection"
        os.makedirs(ARTEFACTS, exist_ok=True)
        # The page answers New Collection with its name prompt, whose backdrop dims the brand mark.
        shot = os.path.join(ARTEFACTS, "window.png")
        screenshot_settled(shot, lambda: menu_bar_luminance(shot, 160 + 29, 100 + 52) < 100)
        assert prog.lines.empty(), "unexpected page reports: %s" % list(prog.lines.queue)
        errors = console_errors(prog)
        assert not errors, errors
        assert prog.proc.poll() is None, "the program ended"
    finally:
        prog.stop()


@case
def quit_item_ends_with_zero_and_sends_nothing(home):
    prog = Program(home, PROBE_QUIET)
    try:
        prog.expect("ready")
        win = main_window()
        xdotool("windowfocus", "--sync", win)
        # Alt+F opens the File menu; Up from its first item wraps to the last one, Quit.
        open_menu("alt+f")
        xdotool("key", "Up")
        xdotool("key", "Return")
        assert prog.proc.wait(20) == 0
        time.sleep(0.3)
        assert prog.lines.empty(), list(prog.lines.queue)
    finally:
        prog.stop()


@case
def navigation_lock_and_link_opener(home):
    # A stand-in for the system opener records what it was asked to open.
    fake_bin = os.path.join(home, "bin")
    os.makedirs(fake_bin)
    opened = os.path.join(home, "opened.txt")
    with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$@" >> "' + opened + '"\n')
    os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
    prog = Program(home, PROBE_NAVIGATION, env_extra={"PATH": fake_bin + os.pathsep + os.environ["PATH"]})
    try:
        assert prog.expect("popup") is True
        assert prog.expect("file-url") == "Not allowed to open url file:///etc/passwd"
        assert prog.expect("still-here") == "ardeno://localhost/index.html"
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(opened):
            time.sleep(0.1)
        time.sleep(0.3)
        with open(opened) as f:
            assert f.read().splitlines() == ["https://example.org/from-link?q=1"]
        assert prog.proc.poll() is None
    finally:
        prog.stop()


def pixel_rgb(path, x, y):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    shot = GdkPixbuf.Pixbuf.new_from_file(path)
    px = shot.get_pixels()
    i = y * shot.get_rowstride() + x * shot.get_n_channels()
    return px[i], px[i + 1], px[i + 2]


def menu_bar_luminance(path, x, y):
    r, g, b = pixel_rgb(path, x, y)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def screenshot_when(path, painted, timeout=60):
    """Records the screen until painted() sees the expected picture: a loaded virtual server paints late."""
    deadline = time.time() + timeout
    while True:
        time.sleep(0.5)
        screenshot(path)
        if painted():
            return
        if time.time() > deadline:
            raise AssertionError("the window did not show the expected picture; last one kept in %s" % path)


def write_pdf(path, words):
    """A PDF of one A4 page a word, each word large in black Helvetica across the page's middle (from 41%
    to 50% of its height, counted from the top) and nothing else on the page."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % (4 + 2 * i) for i in range(len(words))),
                                                            len(words)),
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for word in words:
        draw = "BT /F1 100 Tf 0 0 0 rg 60 425 Td (%s) Tj ET" % word
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                       "/Resources << /Font << /F1 3 0 R >> >> >>" % (len(objects) + 2))
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(draw), draw))
    out = "%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += "".join("%010d 00000 n \n" % o for o in offsets)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "w") as f:
        f.write(out)


def paper_and_ink(path, rect):
    """Whether the screen shows a page drawn by write_pdf at `rect` (the canvas in page pixels): white
    paper with the word's dark ink. The page sits under the menu bar, whose height is not known here, so
    only a part of the page that is inside it for any bar up to 60 px high is read; it holds the word."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    x, y, w, h = rect
    left, right = 160 + int(x + 0.1 * w), 160 + int(x + 0.9 * w)
    top, bottom = 100 + int(y + 0.2 * h) + 60, 100 + int(y + 0.7 * h)
    shot = GdkPixbuf.Pixbuf.new_from_file(path)
    px, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    white = dark = total = 0
    for yy in range(top, bottom, 2):
        for xx in range(left, right, 2):
            i = yy * stride + xx * n
            rgb = px[i], px[i + 1], px[i + 2]
            total += 1
            white += min(rgb) > 230
            dark += max(rgb) < 80
    return total > 0 and white / total > 0.5 and dark / total > 0.02


def press_until(prog, key, report, timeout=20, tries=3):
    """Presses a key for the page until it answers with `report`: a key pressed right after the click
    that gives the page the keyboard may reach the window before the page has it."""
    for attempt in range(tries):
        xdotool("key", key)
        try:
            return prog.expect(report, timeout=timeout)
        except AssertionError:
            if attempt == tries - 1:
                raise


def screenshot_settled(path, painted, timeout=60):
    """Records the screen once painted() sees the expected picture and it has stopped changing: a
    loaded virtual server paints late, and a part at a time."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    deadline = time.time() + timeout
    last = None
    while True:
        time.sleep(0.4)
        screenshot(path)
        now = GdkPixbuf.Pixbuf.new_from_file(path).get_pixels()
        if painted() and now == last:
            return
        last = now
        if time.time() > deadline:
            raise AssertionError("the window did not settle on the expected picture; last one kept in %s" % path)


@case
def window_loads_modules_and_shows_a_scanned_library(home):
    library = os.path.join(home, "Card A")
    subprocess.run([os.path.join(os.path.dirname(ARDENO), "bench", "make_library"), library, "--photos", "12", "--mp", "0.3",
                    "--sets", "2"], check=True, capture_output=True, timeout=120)
    prog = Program(home, PROBE_LIBRARY.replace("LIBRARY", json.dumps(library)))
    try:
        modules = prog.expect("modules")
        assert modules == {"entry": "/main.js", "exports": ["renderLibrary", "appendTiles"], "sources": 0,
                           "globals": []}, modules
        shown = prog.expect("library")
        count = int(shown["count"].replace(",", ""))
        assert count >= 12 and shown["tiles"] == count, shown
        prog.expect("ready")
        win = main_window()
        os.makedirs(ARTEFACTS, exist_ok=True)
        time.sleep(1.0)  # let the thumbnails paint, then record the window
        shot = os.path.join(ARTEFACTS, "window-library.png")
        screenshot(shot)
        # The menu bar takes the theme's dark variant (the window sits at 160,100; the bar is its top row).
        lum = menu_bar_luminance(shot, 160 + 1400, 100 + 6)
        assert lum < 100, "menu bar luminance %s" % lum
        xdotool("windowfocus", "--sync", win)
        # A click on the empty foot of the grid gives the page the keyboard.
        xdotool("mousemove", "--window", win, "900", "960", "click", "1")
        stepped = press_until(prog, "F9", "viewer")
        assert stepped["pos"] == stepped["want"], stepped
        # The viewer's backdrop all but blacks out the brand mark (orange, top left of the window at 160,100).
        shot = os.path.join(ARTEFACTS, "window-viewer.png")
        screenshot_settled(shot, lambda: max(pixel_rgb(shot, 160 + 29, 100 + 52)) < 40)
        errors = console_errors(prog)
        assert not errors, errors
    finally:
        prog.stop()


@case
def window_shows_the_website_view_and_the_theme_designer(home):
    library = os.path.join(home, "Card A")
    subprocess.run([os.path.join(os.path.dirname(ARDENO), "bench", "make_library"), library, "--photos", "12", "--mp", "0.3",
                    "--sets", "2"], check=True, capture_output=True, timeout=120)
    # Every outside request (the page's CDN libraries) goes to a proxy address on loopback that refuses it.
    refused = "http://127.0.0.1:9"
    prog = Program(home, PROBE_WEBSITE.replace("LIBRARY", json.dumps(library)),
                   env_extra={"http_proxy": refused, "https_proxy": refused, "no_proxy": "127.0.0.1,localhost"})
    try:
        shown = prog.expect("website")
        assert shown == {"title": "Website Builder", "ticked": ["Portfolio picks"], "cards": 6}, shown
        prog.expect("ready")
        win = main_window()
        os.makedirs(ARTEFACTS, exist_ok=True)
        # The window sits at 160,100 under a menu bar: the Website row's accent edge and the brand mark
        # tell when the view, and later the designer's dim backdrop over it, have reached the screen.
        orange = lambda rgb: rgb[0] > 200 and 60 < rgb[1] < 150 and rgb[2] < 90
        shot = os.path.join(ARTEFACTS, "window-website.png")
        screenshot_when(shot, lambda: orange(pixel_rgb(shot, 161, 235)) and orange(pixel_rgb(shot, 189, 152)))
        xdotool("windowfocus", "--sync", win)
        # A click on the empty foot of the sidebar gives the page the keyboard and touches no control.
        xdotool("mousemove", "--window", win, "120", "700", "click", "1")
        designer = press_until(prog, "F9", "designer")
        assert designer == {"galleries": ["Portfolio picks"], "fontLinks": 0}, designer
        shot = os.path.join(ARTEFACTS, "window-designer.png")
        screenshot_when(shot, lambda: max(pixel_rgb(shot, 189, 152)) < 90)
        errors = console_errors(prog)
        assert not errors, errors
    finally:
        prog.stop()


@case
def window_shows_the_map_and_the_tearsheets(home):
    library = os.path.join(home, "Trip")
    subprocess.run([os.path.join(os.path.dirname(ARDENO), "bench", "make_library"), library, "--photos", "7", "--mp", "0.3",
                    "--sets", "0", "--videos", "0", "--pngs", "0", "--dups", "0"], check=True, capture_output=True,
                   timeout=120)
    shutil.rmtree(os.path.join(library, "damaged"))
    photos = sorted(os.path.join(library, n) for n in os.listdir(library) if n.endswith(".jpg"))
    # Three towns apart and four photos at one spot, which cluster.
    spots = [(photos[0:1], 51.5072, -0.1276), (photos[1:2], 48.8566, 2.3522), (photos[2:3], 52.52, 13.405),
             (photos[3:7], 53.4808, -2.2426)]
    for files, lat, lon in spots:
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-gps:all=",
                        "-GPSLatitude=%s" % abs(lat), "-GPSLatitudeRef=" + ("N" if lat >= 0 else "S"),
                        "-GPSLongitude=%s" % abs(lon), "-GPSLongitudeRef=" + ("E" if lon >= 0 else "W"), *files],
                       check=True, capture_output=True, timeout=60)
    # The window has no way to the CDN or the tile servers here: the probe brings the map library from
    # the npm copies, and every outside request goes to a proxy address on loopback that refuses it.
    modules = os.path.join(ROOT, "node_modules")
    read = lambda *p: open(os.path.join(modules, *p), encoding="utf-8").read()
    libraries = read("leaflet", "dist", "leaflet.js") + "\n" + read("leaflet.markercluster", "dist", "leaflet.markercluster.js")
    css = "\n".join(read(*p) for p in (("leaflet", "dist", "leaflet.css"),
                                        ("leaflet.markercluster", "dist", "MarkerCluster.css"),
                                        ("leaflet.markercluster", "dist", "MarkerCluster.Default.css")))
    probe = libraries + "\n" + PROBE_VIEWS.replace("LIBRARY", json.dumps(library)).replace("MAP_CSS", json.dumps(css))
    refused = "http://127.0.0.1:9"
    prog = Program(home, probe, env_extra={"http_proxy": refused, "https_proxy": refused, "no_proxy": "127.0.0.1,localhost"})
    try:
        shown = prog.expect("map")
        assert shown == {"counts": "7 GPS-tagged photos", "pins": 3, "clusters": ["4"]}, shown
        prog.expect("ready")
        win = main_window()
        os.makedirs(ARTEFACTS, exist_ok=True)
        time.sleep(2.5)  # the window paints late under a loaded virtual server
        screenshot(os.path.join(ARTEFACTS, "window-map.png"))
        xdotool("windowfocus", "--sync", win)
        # A click on the empty foot of the sidebar gives the page the keyboard.
        xdotool("mousemove", "--window", win, "100", "900", "click", "1")
        listed = press_until(prog, "F8", "tearsheets")
        assert listed == {"rows": ["Market day", "Flood gallery", "Harbour fire"], "owed": "€85.50", "paid": "£120.00"}, listed
        # The window paints late under a loaded virtual server: record it once the dialog's backdrop
        # has dimmed the brand mark (orange, top left of the window at 160,100).
        shot = os.path.join(ARTEFACTS, "window-tearsheets.png")
        screenshot_settled(shot, lambda: menu_bar_luminance(shot, 160 + 30, 100 + 52) < 100)
        errors = console_errors(prog)
        assert not errors, errors
    finally:
        prog.stop()


@case
def window_draws_pdfs_in_the_viewer_and_a_tearsheet(home):
    library = os.path.join(home, "Papers")
    os.makedirs(library)
    write_pdf(os.path.join(library, "front page.pdf"), ["ARDENO"])
    tearsheet = os.path.join(home, "tearsheet.pdf")
    write_pdf(tearsheet, ["PRINT", "PAGE"])
    prog = Program(home, PROBE_PDF.replace("LIBRARY", json.dumps(library)).replace("TEARSHEET", json.dumps(tearsheet)))
    try:
        os.makedirs(ARTEFACTS, exist_ok=True)
        # The page reads its own canvas: ink where the word is and nowhere else.
        viewed = prog.expect("viewer-pdf")
        ink = viewed["ink"]
        assert ink["word"] > 0.1 and ink["above"] == 0 and ink["below"] == 0, viewed
        prog.expect("ready")
        win = main_window()
        # And the screen shows it: white paper with dark ink where the canvas is.
        shot = os.path.join(ARTEFACTS, "window-viewer-pdf.png")
        screenshot_when(shot, lambda: paper_and_ink(shot, viewed["rect"]))
        xdotool("windowfocus", "--sync", win)
        # A click on the backdrop beside the viewer's card closes it and gives the page the keyboard.
        xdotool("mousemove", "--window", win, "8", "500", "click", "1")
        shown = press_until(prog, "F8", "tearsheet-pdf")
        ink = shown["ink"]
        assert ink["word"] > 0.1 and ink["above"] == 0 and ink["below"] == 0, shown
        shot = os.path.join(ARTEFACTS, "window-tearsheet-pdf.png")
        screenshot_when(shot, lambda: paper_and_ink(shot, shown["rect"]))
        errors = console_errors(prog)
        assert not errors, errors
    finally:
        prog.stop()


@case
def window_plays_an_h264_aac_video_in_the_viewer(home):
    library = os.path.join(home, "Phone")
    os.makedirs(library)
    # As a phone records: H.264 video and AAC sound in MP4.
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=8:size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=8", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-movflags", "+faststart", "-shortest", os.path.join(library, "clip.mp4")],
                   check=True, capture_output=True, timeout=120)
    prog = Program(home, PROBE_VIDEO.replace("LIBRARY", json.dumps(library)))
    try:
        played = prog.expect("video", timeout=90)
        assert played.get("fallback") is False and played["error"] is None, played
        assert played["readyState"] >= 3 and played["later"] > played["start"] + 0.5, played
        os.makedirs(ARTEFACTS, exist_ok=True)
        # Recorded once the viewer's backdrop has all but blacked out the brand mark (orange, top left of
        # the window at 160,100); the picture moves, so it never settles.
        shot = os.path.join(ARTEFACTS, "window-viewer-video.png")
        screenshot_when(shot, lambda: max(pixel_rgb(shot, 160 + 29, 100 + 52)) < 40)
    finally:
        prog.stop()


@case
def window_screens_of_the_picker_filters_failed_preview_and_a_portrait(home):
    library = os.path.join(home, "Portraits")
    for folder in ("2026-03 Harbour", "2026-04 Flood"):
        os.makedirs(os.path.join(library, folder))
    # A photo stored on its side, 1200 by 800, that its orientation tag (6) turns upright.
    portrait = os.path.join(library, "portrait.jpg")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=1200x800",
                    "-frames:v", "1", "-y", portrait], check=True, capture_output=True, timeout=60)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", portrait],
                   check=True, capture_output=True, timeout=60)
    # The system opener fails, so the preview after a good build fails.
    fake_bin = os.path.join(home, "bin")
    os.makedirs(fake_bin)
    with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\necho "xdg-open: no method available for opening \'$1\'" >&2\nexit 3\n')
    os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
    refused = "http://127.0.0.1:9"
    prog = Program(home, PROBE_SCREENS.replace("LIBRARY", json.dumps(library)),
                   env_extra={"PATH": fake_bin + os.pathsep + os.environ["PATH"], "http_proxy": refused,
                              "https_proxy": refused, "no_proxy": "127.0.0.1,localhost"})
    try:
        prog.expect("ready")
        win = main_window()
        os.makedirs(ARTEFACTS, exist_ok=True)
        xdotool("windowfocus", "--sync", win)
        # A click on the empty foot of the sidebar gives the page the keyboard and touches no control.
        xdotool("mousemove", "--window", win, "120", "700", "click", "1")
        # The brand mark (orange, top left of the window at 160,100) tells the screens apart: nearly black
        # under the viewer, dimmed under a card, bright with none; the Website row has an orange edge.
        brand = lambda shot: pixel_rgb(shot, 160 + 29, 100 + 52)
        orange = lambda rgb: rgb[0] > 200 and 60 < rgb[1] < 150 and rgb[2] < 90
        dimmed = lambda rgb: rgb[0] - rgb[2] > 30 and 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2] < 90
        screens = [
            ("window-viewer-portrait.png", lambda r: r["shown"][1] > r["shown"][0], lambda shot: max(brand(shot)) < 40),
            ("window-folder-picker.png", lambda r: r["rows"] == ["2026-03 Harbour", "2026-04 Flood"],
             lambda shot: dimmed(brand(shot))),
            ("window-filters-empty-dates.png", lambda r: r == {"from": "", "to": ""}, lambda shot: orange(brand(shot))),
            ("window-website-preview-failed.png", lambda r: "xdg-open" in r["status"],
             lambda shot: orange(brand(shot)) and orange(pixel_rgb(shot, 161, 235))),
        ]
        for k, (name, check, painted) in enumerate(screens):
            report = press_until(prog, "F8", "screen-%d" % k)
            assert check(report), (name, report)
            shot = os.path.join(ARTEFACTS, name)
            screenshot_settled(shot, lambda: painted(shot))
    finally:
        prog.stop()


@case
def settings_dialog_in_the_window(home):
    prog = Program(home, PROBE_SETTINGS)
    try:
        shown = prog.expect("settings")
        assert shown["title"] == "Settings", shown
        assert shown["heads"] == ["Catalogue location", "Scanning", "Updates", "Helper tools",
                                  "Tolvanic Online Corvane", "About"], shown
        assert shown["path"] == os.path.join(home, "data", "TolvanicArdeno"), shown
        assert shown["service"] == "Not connected.", shown
        assert shown["about"] == "Tolvanic Ardeno Desktop v1.9.22", shown
        win = main_window()
        os.makedirs(ARTEFACTS, exist_ok=True)
        # The window paints late under a loaded virtual server (seconds late). The card's backdrop dims the
        # brand mark at the sidebar's top (orange at 160+29,100+52 on screen): shots are taken until it shows
        # dimmed (still orange, but darker; an unpainted window is grey there).
        xdotool("windowfocus", "--sync", win)
        shot = os.path.join(ARTEFACTS, "window-settings.png")
        dimmed_orange = lambda r, g, b: r - b > 30 and 0.2126 * r + 0.7152 * g + 0.0722 * b < 90
        screenshot_when(shot, lambda: dimmed_orange(*pixel_rgb(shot, 160 + 29, 100 + 52)))
        errors = console_errors(prog)
        assert not errors, errors
    finally:
        prog.stop()


@case
def request_gate_refuses_subframes_wrong_keys_and_foreign_pages(home):
    prog = Program(home, PROBE_GATE)
    try:
        right = prog.expect("right-key")
        assert json.loads(right["ok"]) == {"ok": True, "v": os.path.join(home, "data", "TolvanicArdeno")}, right
        no_key = prog.expect("no-key")
        assert no_key == {"err": "malformed request"}, no_key
        wrong_key = prog.expect("wrong-key")
        assert wrong_key == {"err": "request refused"}, wrong_key
        empty_key = prog.expect("empty-key")
        assert empty_key == {"err": "request refused"}, empty_key
        for kind, url in (("blank", "about:blank"), ("srcdoc", "about:srcdoc")):
            frame = prog.expect("frame-" + kind)
            assert frame == {"url": url, "interface": True, "guess": {"err": "request refused"}}, (kind, frame)
        # The one other address the window commits is about:blank; the channel stays shut there.
        blank_top = prog.expect("blank-top")
        assert blank_top == {"key": {"err": "request refused"}, "interface": True}, blank_top
        assert prog.proc.poll() is None
    finally:
        prog.stop()


def wait_window(name, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        ids = xdotool("search", "--onlyvisible", "--name", name).split()
        if ids:
            return ids[0]
        time.sleep(0.2)
    raise AssertionError("no window named %r" % name)


@case
def dialogs_answer_without_blocking_the_window(home):
    prog = Program(home, PROBE_DIALOGS)
    try:
        assert prog.expect("while-open") == "1.9.22"
        dialog = wait_window("^Probe folder$")
        main = [w for w in xdotool("search", "--onlyvisible", "--name", "^Tolvanic Ardeno$").split()]
        assert len(main) == 1, main
        xdotool("windowfocus", "--sync", dialog)
        picked = press_until(prog, "Escape", "picked", timeout=5)
        assert picked is None, picked
        # The question box carries the product name as its title too.
        deadline = time.time() + 20
        boxes = []
        while not boxes and time.time() < deadline:
            time.sleep(0.2)
            boxes = [w for w in xdotool("search", "--onlyvisible", "--name", "^Tolvanic Ardeno$").split()
                     if w not in main]
        assert boxes, "no question box"
        xdotool("windowfocus", "--sync", boxes[0])
        confirmed = press_until(prog, "Return", "confirmed", timeout=5)
        assert confirmed is True, confirmed
    finally:
        prog.stop()


@case
def menu_shows_accelerators_and_its_items_act_from_the_keyboard(home):
    prog = Program(home, PROBE_QUIET)
    try:
        prog.expect("ready")
        win = main_window()
        xdotool("windowfocus", "--sync", win)
        # Alt+C opens the Catalog menu on its first item, New Collection, shown with Ctrl+Shift+N; it is
        # recorded over the painted page (the brand mark, orange at the window's top left, at 160,100).
        open_menu("alt+c")
        os.makedirs(ARTEFACTS, exist_ok=True)
        shot = os.path.join(ARTEFACTS, "window-menu-catalog.png")
        screenshot_settled(shot, lambda: menu_open() and pixel_rgb(shot, 160 + 29, 100 + 52)[0] > 200)
        xdotool("key", "Return")
        assert prog.expect("menu") == "cat:new_collection"
        wait_for(lambda: not menu_open(), "closed menu")
        errors = console_errors(prog)
        assert not errors, errors
    finally:
        prog.stop()


@case
def folder_chooser_starts_at_home_then_at_the_last_pick_and_makes_no_folder(home):
    own_home = os.path.join(home, "home")
    for folder in ("Shoots/Day 1", "Shoots/Day 2"):
        os.makedirs(os.path.join(own_home, folder))
    prog = Program(home, PROBE_CHOOSER, env_extra={"HOME": own_home})
    try:
        # Names typed into the chooser are read from the folder it starts in.
        rounds = [("first", "Shoots/Day 2", os.path.join(own_home, "Shoots", "Day 2")),
                  ("second", "../Day 1", os.path.join(own_home, "Shoots", "Day 1")),
                  ("third", "Made Here", None)]
        shown = None
        for name, typed, want in rounds:
            wait_for(lambda: wait_window("^Probe folder$") != shown, "new chooser")
            shown = wait_window("^Probe folder$")
            xdotool("windowfocus", "--sync", shown)
            xdotool("key", "ctrl+l")
            xdotool("type", "--delay", "20", typed)
            xdotool("key", "Return")
            picked = prog.expect(name, timeout=20)
            assert picked == want, (name, picked)
        # The folder the chooser made for the name typed last is gone again.
        assert sorted(os.listdir(os.path.join(own_home, "Shoots", "Day 1"))) == [], os.listdir(os.path.join(own_home, "Shoots", "Day 1"))
    finally:
        prog.stop()


def find_instances(args):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if exe == ARDENO and [a.decode() for a in cmdline[1:]] == list(args):
            found.append(int(pid))
    return found


@case
def restart_keeps_arguments_and_old_process_exits_zero(home):
    args = ["--keep", "two words", "", "marker-%d" % os.getpid()]
    prog = Program(home, PROBE_RESTART, args=args)
    new_pids = []
    try:
        prog.expect("up")
        assert prog.proc.wait(30) == 0, "the old process did not end with 0"
        # The new process writes to the same output and refuses a second restart.
        prog.expect("up")
        assert prog.expect("restart-refused") == "restarted once already"
        new_pids = [p for p in find_instances(args) if p != prog.proc.pid]
        assert len(new_pids) == 1, new_pids
        main_window()
        fds = sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % new_pids[0]))
        assert fds[:3] == [0, 1, 2], fds
    finally:
        for pid in new_pids or find_instances(args):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        prog.stop()


@case
def catalogue_that_cannot_open_exits_one_without_window(home):
    db = os.path.join(home, "data", "TolvanicArdeno", "catalogue.db")
    os.makedirs(db)  # a folder where the database file should be
    prog = Program(home)
    code = prog.proc.wait(30)
    time.sleep(0.2)
    assert code == 1, code
    assert len(prog.stderr) == 1, prog.stderr
    assert prog.stderr[0].startswith("FATAL: failed to init SQLite: open sqlite at " + db), prog.stderr
    assert not xdotool("search", "--name", "Tolvanic Ardeno"), "a window was shown"


@case
def no_display_exits_101(home):
    prog = Program(home, display=False)
    code = prog.proc.wait(30)
    time.sleep(0.2)
    assert code == 101, code
    assert prog.stderr[-1:] == ["FATAL: failed to run the application: cannot open display (none)"], prog.stderr


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 " + SCREEN, sys.executable, *sys.argv])
    cases = (window_page_channel_and_accelerators, window_loads_modules_and_shows_a_scanned_library,
             window_shows_the_website_view_and_the_theme_designer, window_shows_the_map_and_the_tearsheets,
             window_draws_pdfs_in_the_viewer_and_a_tearsheet, window_plays_an_h264_aac_video_in_the_viewer,
             window_screens_of_the_picker_filters_failed_preview_and_a_portrait,
             settings_dialog_in_the_window,
             quit_item_ends_with_zero_and_sends_nothing, menu_shows_accelerators_and_its_items_act_from_the_keyboard,
             navigation_lock_and_link_opener, request_gate_refuses_subframes_wrong_keys_and_foreign_pages,
             dialogs_answer_without_blocking_the_window,
             folder_chooser_starts_at_home_then_at_the_last_pick_and_makes_no_folder,
             restart_keeps_arguments_and_old_process_exits_zero,
             catalogue_that_cannot_open_exits_one_without_window, no_display_exits_101)
    chosen = sys.argv[3:]
    for c in cases:
        if not chosen or c.__name__ in chosen:
            c()
    if FAILURES:
        print("failed:", ", ".join(FAILURES))
        sys.exit(1)


if __name__ == "__main__":
    main()
