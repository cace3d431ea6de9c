#!/usr/bin/python3
"""Smoke tests of the desktop program under a virtual X server.

Usage: smoke.py <path to ardeno> <artefact folder> [case name ...]

Runs itself again inside xvfb-run when no display is set. Each case starts the real program on a fresh
XDG_DATA_HOME. A probe script (ARDENO_SHELL_PROBE), made of probes/prelude.js and one probes/<name>.js,
runs in the page and reports through console lines "PROBE <json>", which the program writes to standard
output when probing; this file drives the window from outside (keys, clicks, screenshots) and checks
the reports.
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
PROBES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probes")
ARTEFACTS = os.path.abspath(sys.argv[2])
SCREEN = "1920x1200x24"

# Every outside request (the page's CDN libraries, web fonts, map tiles) goes to a proxy address on
# loopback that refuses it.
REFUSED = "http://127.0.0.1:9"
NO_OUTSIDE = {"http_proxy": REFUSED, "https_proxy": REFUSED, "no_proxy": "127.0.0.1,localhost"}

# The window sits at 160,100 on the screen; the brand mark, orange, is at 29,52 in it, and the Website
# row's accent edge at 1,135. What a card or the viewer lays over them tells the screens apart.
BRAND = (160 + 29, 100 + 52)
WEBSITE_EDGE = (161, 235)


def probe(name, before="", **given):
    """The script a case hands the window: `before` (a library the probe needs), the case's values as
    `given`, the shared prelude, then probes/<name>.js."""
    def read(file):
        with open(os.path.join(PROBES, file + ".js"), encoding="utf-8") as f:
            return f.read()
    return before + "const given = %s;\n" % json.dumps(given) + read("prelude") + read(name)


class Program:
    """One running ardeno with its output read line by line; stopped when its `with` block ends."""

    def __init__(self, home, script=None, args=(), env_extra=None, display=True):
        self.home = home
        self.script = script
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = os.path.join(home, "data")
        env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
        env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
        env.pop("ARDENO_SHELL_PROBE_RESTARTED", None)
        if script is not None:
            path = os.path.join(home, "probe.js")
            with open(path, "w") as f:
                f.write(script)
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
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True)]
        for reader in self.readers:
            reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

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

    def wait(self, timeout):
        """The exit code, once the program has ended and all it wrote has been read: its output closes
        when the last of its processes (the page's too) has let go of it."""
        code = self.proc.wait(timeout)
        deadline = time.time() + timeout
        for reader in self.readers:
            reader.join(max(0, deadline - time.time()))
            if reader.is_alive():
                raise AssertionError("the program ended with %s but its output stayed open for %ss" % (code, timeout))
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def assert_no_console_errors(self):
        errors = [l for l in self.stdout + self.stderr if "CONSOLE" in l and "ERROR" in l]
        assert not errors, errors


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30).stdout.strip()


def make_library(folder, *flags):
    """A generated photo library in `folder`, by the build's library generator."""
    subprocess.run([os.path.join(os.path.dirname(ARDENO), "bench", "make_library"), folder, *flags], check=True,
                   capture_output=True, timeout=120)


def fake_opener(home, script):
    """The environment of a program whose system opener (xdg-open) is the shell script given."""
    fake_bin = os.path.join(home, "bin")
    os.makedirs(fake_bin)
    with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
    return {"PATH": fake_bin + os.pathsep + os.environ["PATH"]}


def menu_open():
    """Whether a menu of the program is open: its popup is a window of the program's own beside the main one."""
    return len(xdotool("search", "--onlyvisible", "--class", "ardeno").split()) > 1


# The waits below end as soon as what they wait for is there; their bounds only keep a window that
# never comes from hanging the test, and are ones that a busy machine's slow window stays inside.
STATE_BOUND = 120


def wait_for(condition, what, timeout=STATE_BOUND):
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


def wait_window(name, timeout=STATE_BOUND):
    deadline = time.time() + timeout
    while time.time() < deadline:
        ids = xdotool("search", "--onlyvisible", "--name", name).split()
        if ids:
            return ids[0]
        time.sleep(0.2)
    raise AssertionError("no window named %r" % name)


def main_window():
    return wait_window("^Tolvanic Ardeno$")


def focus_page(click_at=None):
    """Focuses the main window and, when given a spot of it that holds no control, clicks there so the
    page has the keyboard. Answers the window."""
    win = main_window()
    xdotool("windowfocus", "--sync", win)
    if click_at:
        xdotool("mousemove", "--window", win, str(click_at[0]), str(click_at[1]), "click", "1")
    return win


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


def artefact(name):
    os.makedirs(ARTEFACTS, exist_ok=True)
    return os.path.join(ARTEFACTS, name)


def screenshot(path):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    shot.savev(path, "png", [], [])


def load_pixbuf(path):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    return GdkPixbuf.Pixbuf.new_from_file(path)


def pixel_rgb(path, x, y):
    shot = load_pixbuf(path)
    px = shot.get_pixels()
    i = y * shot.get_rowstride() + x * shot.get_n_channels()
    return px[i], px[i + 1], px[i + 2]


def luminance(rgb):
    r, g, b = rgb
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def orange(rgb):
    return rgb[0] > 200 and 60 < rgb[1] < 150 and rgb[2] < 90


def dimmed_orange(rgb):
    """The brand mark under a card's backdrop: still orange, but darker (an unpainted window is grey there)."""
    return rgb[0] - rgb[2] > 30 and luminance(rgb) < 90


def brand(shot):
    return pixel_rgb(shot, *BRAND)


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


def screenshot_settled(path, painted, timeout=60):
    """Records the screen once painted() sees the expected picture and it has stopped changing: a
    loaded virtual server paints late, and a part at a time."""
    deadline = time.time() + timeout
    last = None
    while True:
        time.sleep(0.4)
        screenshot(path)
        now = load_pixbuf(path).get_pixels()
        if painted() and now == last:
            return
        last = now
        if time.time() > deadline:
            raise AssertionError("the window did not settle on the expected picture; last one kept in %s" % path)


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
    x, y, w, h = rect
    left, right = 160 + int(x + 0.1 * w), 160 + int(x + 0.9 * w)
    top, bottom = 100 + int(y + 0.2 * h) + 60, 100 + int(y + 0.7 * h)
    shot = load_pixbuf(path)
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
    with Program(home, probe("main")) as prog:
        loaded = prog.expect("loaded")
        assert loaded["app"] and loaded["title"] == "Tolvanic Ardeno", loaded
        assert loaded["url"] == "ardeno://localhost/index.html", loaded
        # The page's policy admits the scripts the window placed into it: the page interface and this probe.
        policy = prog.expect("policy")
        script_src = [d.split() for d in policy.split(";") if d.split()[:1] == ["script-src"]]
        assert len(script_src) == 1, policy
        hashes = [h for h in script_src[0] if h.startswith("'sha256-")]
        probe_hash = "'sha256-" + base64.b64encode(hashlib.sha256(prog.script.encode()).digest()).decode() + "'"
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

        focus_page()
        # Select All stays with the page: it sends no menu-action.
        xdotool("key", "ctrl+a")
        assert press_until(prog, "ctrl+shift+n", "menu") == "cat:new_collection"
        # The page answers New Collection with its name prompt, whose backdrop dims the brand mark.
        shot = artefact("window.png")
        screenshot_settled(shot, lambda: luminance(brand(shot)) < 100)
        assert prog.lines.empty(), "unexpected page reports: %s" % list(prog.lines.queue)
        prog.assert_no_console_errors()
        assert prog.proc.poll() is None, "the program ended"


@case
def quit_item_ends_with_zero_and_sends_nothing(home):
    with Program(home, probe("quiet")) as prog:
        prog.expect("ready")
        focus_page()
        # Alt+F opens the File menu; Up from its first item wraps to the last one, Quit.
        open_menu("alt+f")
        xdotool("key", "Up")
        xdotool("key", "Return")
        assert prog.wait(20) == 0
        assert prog.lines.empty(), list(prog.lines.queue)


@case
def navigation_lock_and_link_opener(home):
    # A stand-in for the system opener records what it was asked to open.
    opened = os.path.join(home, "opened.txt")
    opener = fake_opener(home, 'printf "%s\\n" "$@" >> "' + opened + '"\n')
    with Program(home, probe("navigation"), env_extra=opener) as prog:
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


@case
def window_loads_modules_and_shows_a_scanned_library(home):
    library = os.path.join(home, "Card A")
    make_library(library, "--photos", "12", "--mp", "0.3", "--sets", "2")
    with Program(home, probe("library", library=library)) as prog:
        modules = prog.expect("modules")
        assert modules == {"entry": "/main.js", "exports": ["renderLibrary", "appendTiles"], "sources": 0,
                           "globals": []}, modules
        shown = prog.expect("library")
        count = int(shown["count"].replace(",", ""))
        assert count >= 12 and shown["tiles"] == count, shown
        prog.expect("ready")
        main_window()
        time.sleep(1.0)  # let the thumbnails paint, then record the window
        shot = artefact("window-library.png")
        screenshot(shot)
        # The menu bar takes the theme's dark variant (the window sits at 160,100; the bar is its top row).
        lum = luminance(pixel_rgb(shot, 160 + 1400, 100 + 6))
        assert lum < 100, "menu bar luminance %s" % lum
        # A click on the empty foot of the grid gives the page the keyboard.
        focus_page(click_at=(900, 960))
        stepped = press_until(prog, "F9", "viewer")
        assert stepped["pos"] == stepped["want"], stepped
        # The viewer's backdrop all but blacks out the brand mark.
        shot = artefact("window-viewer.png")
        screenshot_settled(shot, lambda: max(brand(shot)) < 40)
        prog.assert_no_console_errors()


@case
def window_shows_the_website_view_and_the_theme_designer(home):
    library = os.path.join(home, "Card A")
    make_library(library, "--photos", "12", "--mp", "0.3", "--sets", "2")
    with Program(home, probe("website", library=library), env_extra=NO_OUTSIDE) as prog:
        shown = prog.expect("website")
        assert shown == {"title": "Website Builder", "ticked": ["Portfolio picks"], "cards": 6}, shown
        prog.expect("ready")
        main_window()
        # The Website row's accent edge and the brand mark tell when the view, and later the designer's
        # dim backdrop over it, have reached the screen.
        shot = artefact("window-website.png")
        screenshot_when(shot, lambda: orange(pixel_rgb(shot, *WEBSITE_EDGE)) and orange(brand(shot)))
        # A click on the empty foot of the sidebar gives the page the keyboard and touches no control.
        focus_page(click_at=(120, 700))
        designer = press_until(prog, "F9", "designer")
        assert designer == {"galleries": ["Portfolio picks"], "fontLinks": 0}, designer
        shot = artefact("window-designer.png")
        screenshot_when(shot, lambda: max(brand(shot)) < 90)
        prog.assert_no_console_errors()


@case
def window_shows_the_map_and_the_tearsheets(home):
    library = os.path.join(home, "Trip")
    make_library(library, "--photos", "7", "--mp", "0.3", "--sets", "0", "--videos", "0", "--pngs", "0", "--dups", "0")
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
    # the npm copies, and every outside request is refused.
    modules = os.path.join(ROOT, "node_modules")
    read = lambda *p: open(os.path.join(modules, *p), encoding="utf-8").read()
    libraries = read("leaflet", "dist", "leaflet.js") + "\n" + read("leaflet.markercluster", "dist", "leaflet.markercluster.js")
    css = "\n".join(read(*p) for p in (("leaflet", "dist", "leaflet.css"),
                                        ("leaflet.markercluster", "dist", "MarkerCluster.css"),
                                        ("leaflet.markercluster", "dist", "MarkerCluster.Default.css")))
    script = probe("views", before=libraries + "\n", library=library, mapCss=css)
    with Program(home, script, env_extra=NO_OUTSIDE) as prog:
        shown = prog.expect("map")
        assert shown == {"counts": "7 GPS-tagged photos", "pins": 3, "clusters": ["4"]}, shown
        prog.expect("ready")
        main_window()
        time.sleep(2.5)  # the window paints late under a loaded virtual server
        screenshot(artefact("window-map.png"))
        # A click on the empty foot of the sidebar gives the page the keyboard.
        focus_page(click_at=(100, 900))
        listed = press_until(prog, "F8", "tearsheets")
        assert listed == {"rows": ["Market day", "Flood gallery", "Harbour fire"], "owed": "€85.50", "paid": "£120.00"}, listed
        # The window paints late under a loaded virtual server: record it once the dialog's backdrop
        # has dimmed the brand mark.
        shot = artefact("window-tearsheets.png")
        screenshot_settled(shot, lambda: luminance(brand(shot)) < 100)
        prog.assert_no_console_errors()


@case
def window_draws_pdfs_in_the_viewer_and_a_tearsheet(home):
    library = os.path.join(home, "Papers")
    os.makedirs(library)
    write_pdf(os.path.join(library, "front page.pdf"), ["ARDENO"])
    tearsheet = os.path.join(home, "tearsheet.pdf")
    write_pdf(tearsheet, ["PRINT", "PAGE"])
    with Program(home, probe("pdf", library=library, tearsheet=tearsheet)) as prog:
        # The page reads its own canvas: ink where the word is and nowhere else.
        viewed = prog.expect("viewer-pdf")
        ink = viewed["ink"]
        assert ink["word"] > 0.1 and ink["above"] == 0 and ink["below"] == 0, viewed
        prog.expect("ready")
        main_window()
        # And the screen shows it: white paper with dark ink where the canvas is.
        shot = artefact("window-viewer-pdf.png")
        screenshot_when(shot, lambda: paper_and_ink(shot, viewed["rect"]))
        # A click on the backdrop beside the viewer's card closes it and gives the page the keyboard.
        focus_page(click_at=(8, 500))
        shown = press_until(prog, "F8", "tearsheet-pdf")
        ink = shown["ink"]
        assert ink["word"] > 0.1 and ink["above"] == 0 and ink["below"] == 0, shown
        shot = artefact("window-tearsheet-pdf.png")
        screenshot_when(shot, lambda: paper_and_ink(shot, shown["rect"]))
        prog.assert_no_console_errors()


@case
def window_plays_an_h264_aac_video_in_the_viewer(home):
    library = os.path.join(home, "Phone")
    os.makedirs(library)
    # As a phone records: H.264 video and AAC sound in MP4.
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=8:size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=8", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-movflags", "+faststart", "-shortest", os.path.join(library, "clip.mp4")],
                   check=True, capture_output=True, timeout=120)
    with Program(home, probe("video", library=library)) as prog:
        played = prog.expect("video", timeout=90)
        assert played.get("fallback") is False and played["error"] is None, played
        assert played["readyState"] >= 3 and played["later"] > played["start"] + 0.5, played
        # Recorded once the viewer's backdrop has all but blacked out the brand mark; the picture moves,
        # so it never settles.
        shot = artefact("window-viewer-video.png")
        screenshot_when(shot, lambda: max(brand(shot)) < 40)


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
    opener = fake_opener(home, 'echo "xdg-open: no method available for opening \'$1\'" >&2\nexit 3\n')
    with Program(home, probe("screens", library=library), env_extra={**opener, **NO_OUTSIDE}) as prog:
        prog.expect("ready")
        # A click on the empty foot of the sidebar gives the page the keyboard and touches no control.
        focus_page(click_at=(120, 700))
        # The brand mark tells the screens apart: nearly black under the viewer, dimmed under a card,
        # bright with none; the Website row has an orange edge.
        screens = [
            ("window-viewer-portrait.png", lambda r: r["shown"][1] > r["shown"][0], lambda shot: max(brand(shot)) < 40),
            ("window-folder-picker.png", lambda r: r["rows"] == ["2026-03 Harbour", "2026-04 Flood"],
             lambda shot: dimmed_orange(brand(shot))),
            ("window-filters-empty-dates.png", lambda r: r == {"from": "", "to": ""}, lambda shot: orange(brand(shot))),
            ("window-website-preview-failed.png", lambda r: "xdg-open" in r["status"],
             lambda shot: orange(brand(shot)) and orange(pixel_rgb(shot, *WEBSITE_EDGE))),
        ]
        for k, (name, check, painted) in enumerate(screens):
            report = press_until(prog, "F8", "screen-%d" % k)
            assert check(report), (name, report)
            shot = artefact(name)
            screenshot_settled(shot, lambda: painted(shot))


@case
def settings_dialog_in_the_window(home):
    with Program(home, probe("settings")) as prog:
        shown = prog.expect("settings")
        assert shown["title"] == "Settings", shown
        assert shown["heads"] == ["Catalogue location", "Scanning", "Updates", "Helper tools",
                                  "Tolvanic Online Corvane", "About"], shown
        assert shown["path"] == os.path.join(home, "data", "TolvanicArdeno"), shown
        assert shown["service"] == "Not connected.", shown
        assert shown["about"] == "Tolvanic Ardeno Desktop v1.9.22", shown
        # The window paints late under a loaded virtual server (seconds late): shots are taken until the
        # card's backdrop shows over the brand mark.
        focus_page()
        shot = artefact("window-settings.png")
        screenshot_when(shot, lambda: dimmed_orange(brand(shot)))
        prog.assert_no_console_errors()


@case
def request_gate_refuses_subframes_wrong_keys_and_foreign_pages(home):
    with Program(home, probe("gate")) as prog:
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


@case
def dialogs_answer_without_blocking_the_window(home):
    with Program(home, probe("dialogs")) as prog:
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


@case
def menu_shows_accelerators_and_its_items_act_from_the_keyboard(home):
    with Program(home, probe("quiet")) as prog:
        prog.expect("ready")
        focus_page()
        # Alt+C opens the Catalog menu on its first item, New Collection, shown with Ctrl+Shift+N; it is
        # recorded over the painted page (the brand mark bright).
        open_menu("alt+c")
        shot = artefact("window-menu-catalog.png")
        screenshot_settled(shot, lambda: menu_open() and brand(shot)[0] > 200)
        xdotool("key", "Return")
        assert prog.expect("menu") == "cat:new_collection"
        wait_for(lambda: not menu_open(), "closed menu")
        prog.assert_no_console_errors()


@case
def folder_chooser_starts_at_home_then_at_the_last_pick_and_makes_no_folder(home):
    own_home = os.path.join(home, "home")
    for folder in ("Shoots/Day 1", "Shoots/Day 2"):
        os.makedirs(os.path.join(own_home, folder))
    with Program(home, probe("chooser"), env_extra={"HOME": own_home}) as prog:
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
    new_pids = []
    with Program(home, probe("restart"), args=args) as prog:
        try:
            prog.expect("up")
            # The new process keeps the output open, so only the old one's exit is waited for here.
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


@case
def catalogue_that_cannot_open_exits_one_without_window(home):
    db = os.path.join(home, "data", "TolvanicArdeno", "catalogue.db")
    os.makedirs(db)  # a folder where the database file should be
    # A window of an earlier case (a restarted program's) may still be closing on a busy machine.
    wait_for(lambda: not xdotool("search", "--name", "Tolvanic Ardeno"), "window of an earlier case to close")
    with Program(home) as prog:
        code = prog.wait(30)
        assert code == 1, code
        assert len(prog.stderr) == 1, prog.stderr
        assert prog.stderr[0].startswith("FATAL: failed to init SQLite: open sqlite at " + db), prog.stderr
        assert not xdotool("search", "--name", "Tolvanic Ardeno"), "a window was shown"


@case
def no_display_exits_101(home):
    with Program(home, display=False) as prog:
        code = prog.wait(30)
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
