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
      exports: ['renderLibrary', 'tileHtml'].filter((n) => typeof grid[n] === 'function'),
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
        time.sleep(0.5)
        # Select All stays with the page: it sends no menu-action.
        xdotool("key", "ctrl+a")
        xdotool("key", "ctrl+shift+n")
        assert prog.expect("menu") == "cat:new_collection"
        time.sleep(1.5)  # let the page settle, then record the window
        os.makedirs(ARTEFACTS, exist_ok=True)
        screenshot(os.path.join(ARTEFACTS, "window.png"))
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
        time.sleep(0.5)
        # Alt+F opens the File menu; Up from its first item wraps to the last one, Quit.
        xdotool("key", "alt+f")
        time.sleep(0.7)
        xdotool("key", "Up")
        time.sleep(0.3)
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


@case
def window_loads_modules_and_shows_a_scanned_library(home):
    library = os.path.join(home, "Card A")
    subprocess.run([os.path.join(os.path.dirname(ARDENO), "make-library"), library, "--photos", "12", "--mp", "0.3",
                    "--sets", "2"], check=True, capture_output=True, timeout=120)
    prog = Program(home, PROBE_LIBRARY.replace("LIBRARY", json.dumps(library)))
    try:
        modules = prog.expect("modules")
        assert modules == {"entry": "/main.js", "exports": ["renderLibrary", "tileHtml"], "sources": 0,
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
        time.sleep(0.5)
        xdotool("key", "F9")
        stepped = prog.expect("viewer")
        assert stepped["pos"] == stepped["want"], stepped
        time.sleep(2.5)  # the window paints late under a loaded virtual server
        screenshot(os.path.join(ARTEFACTS, "window-viewer.png"))
        errors = console_errors(prog)
        assert not errors, errors
    finally:
        prog.stop()


@case
def window_shows_the_website_view_and_the_theme_designer(home):
    library = os.path.join(home, "Card A")
    subprocess.run([os.path.join(os.path.dirname(ARDENO), "make-library"), library, "--photos", "12", "--mp", "0.3",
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
        time.sleep(0.5)
        xdotool("key", "F9")
        designer = prog.expect("designer")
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
    subprocess.run([os.path.join(os.path.dirname(ARDENO), "make-library"), library, "--photos", "7", "--mp", "0.3",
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
        time.sleep(0.5)
        xdotool("key", "F8")
        listed = prog.expect("tearsheets")
        assert listed == {"rows": ["Market day", "Flood gallery", "Harbour fire"], "owed": "€85.50", "paid": "£120.00"}, listed
        # The window paints late under a loaded virtual server: record it once the dialog's backdrop
        # has dimmed the brand mark (orange, top left of the window at 160,100).
        shot = os.path.join(ARTEFACTS, "window-tearsheets.png")
        screenshot_when(shot, lambda: menu_bar_luminance(shot, 160 + 30, 100 + 52) < 100)
        time.sleep(1.0)
        screenshot(shot)
        errors = console_errors(prog)
        assert not errors, errors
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
        time.sleep(0.5)
        xdotool("key", "Escape")
        picked = prog.expect("picked")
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
        time.sleep(0.5)
        xdotool("key", "Return")
        confirmed = prog.expect("confirmed")
        assert confirmed is True, confirmed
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
             settings_dialog_in_the_window,
             quit_item_ends_with_zero_and_sends_nothing,
             navigation_lock_and_link_opener, request_gate_refuses_subframes_wrong_keys_and_foreign_pages,
             dialogs_answer_without_blocking_the_window,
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
