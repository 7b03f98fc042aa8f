#!/usr/bin/env python3
"""The real widget window under a virtual X display (run through xvfb-run).

Each case starts the program with its own data folder and runtime folder, so no
case touches a real user's files, and keeps every probe target on loopback.
Usage: window_gui_test.py PROGRAM ARTIFACT_DIR
"""
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else "build/host/teqo_ledrix"
ARTIFACTS = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
TITLE = "Teqo Ledrix"
# Probes, should an estimator start, stay on this machine.
LOOPBACK_ARGS = ["--sat-probe-host", "127.0.0.1", "--flood-host", "127.0.0.1"]


def wait_for(predicate, timeout_s=5.0, step_s=0.05):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step_s)
    return predicate()


def main_thread_wakeups(pid):
    """How often the process's main thread has gone to sleep and woken up."""
    with open(f"/proc/{pid}/task/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def widget_window_id():
    """X id of the widget window (not the tray's fallback icon, which shares the title)."""
    try:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=5).stdout
    except subprocess.SubprocessError:
        return None
    for line in tree.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "' + TITLE + r'": \("teqo_ledrix" ', line)
        if m:
            return m.group(1)
    return None


def window_info():
    """(x, y, w, h, viewable) of the widget window, or None."""
    wid = widget_window_id()
    if wid is None:
        return None
    try:
        out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=5).stdout
    except subprocess.SubprocessError:
        return None
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            fields[key.strip()] = value.strip()
    if "Width" not in fields:
        return None
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]), int(fields["Width"]),
            int(fields["Height"]), fields.get("Map State") == "IsViewable")


def window_props():
    return subprocess.run(["xprop", "-id", widget_window_id()], capture_output=True, text=True, timeout=5).stdout


def screen_size():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=5).stdout
    w = h = 0
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Width:"):
            w = int(line.split()[1])
        elif line.startswith("Height:"):
            h = int(line.split()[1])
    return w, h


def region_mean(png, x, y, w, h):
    out = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
                          "-format", "%[fx:mean]", "info:"], capture_output=True, text=True, timeout=30).stdout
    return float(out.strip())


MENU_PATH = "/org/ayatana/NotificationItem/teqo_ledrix/Menu"


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session"] + list(args), capture_output=True, text=True,
                          timeout=10).stdout


def tray_menu_owner():
    """The session-bus name that exports the tray menu, or None."""
    names = re.findall(r"'(:1\.\d+)'", gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/",
                                                "--method", "org.freedesktop.DBus.ListNames"))
    for name in names:
        probe = subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path", MENU_PATH],
                               capture_output=True, text=True, timeout=10)
        if probe.returncode == 0 and "com.canonical.dbusmenu" in probe.stdout:
            return name
    return None


def tray_menu(owner):
    """[(id, label or None for a separator, enabled)] of the tray menu, in order."""
    layout = gdbus("--dest", owner, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.GetLayout",
                   "--", "0", "-1", "[]")
    items = []
    for item_id, props in re.findall(r"<\((\d+), \{([^}]*)\}", layout):
        label = re.search(r"'label': <'(.*?)'>", props)
        items.append((int(item_id), label.group(1) if label else None, "'enabled': <false>" not in props))
    return items


def tray_click(owner, item_id):
    gdbus("--dest", owner, "--object-path", MENU_PATH, "--method", "com.canonical.dbusmenu.Event", "--",
          str(item_id), "clicked", '<"">', "0")


# Screen extents of the page's dialogs, headings and "Line" card, read from the accessibility
# tree the web process exposes on the session bus (AT-SPI through PyGObject).
A11Y_SCRIPT = r"""
import json, sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
press = sys.argv[1] if len(sys.argv) > 1 else None
found = []
def walk(acc, depth):
    if acc is None or depth > 40 or len(found) > 400:
        return
    try:
        role, name = acc.get_role_name(), acc.get_name() or ""
        if role in ("dialog", "heading") or name in ("Line", press):
            e = acc.get_extents(Atspi.CoordType.SCREEN)
            found.append([role, name, e.x, e.y, e.width, e.height])
            if role == "push button" and name == press:
                acc.get_action_iface().do_action(0)
        for i in range(acc.get_child_count()):
            walk(acc.get_child_at_index(i), depth + 1)
    except Exception:
        pass
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_name() == "teqo_ledrix":
        walk(app, 0)
print(json.dumps(found))
"""


def a11y_python():
    """A Python that has PyGObject with AT-SPI, or None."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        probe = subprocess.run([candidate, "-c", "import gi; gi.require_version('Atspi', '2.0')"],
                               capture_output=True, timeout=30)
        if probe.returncode == 0:
            return candidate
    return None


def page_extents(python, press=None):
    """[(role, name, x, y, w, h)] of the page's dialogs and headings on the screen;
    press: the name of a button to press (as a pointer click would)."""
    try:
        out = subprocess.run([python, "-c", A11Y_SCRIPT] + ([press] if press else []), capture_output=True,
                             text=True, timeout=60).stdout
        return [tuple(item) for item in json.loads(out or "[]")]
    except (subprocess.SubprocessError, ValueError):
        return []


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class FrameWatch(threading.Thread):
    """What the screen shows of the widget window, read many times a second (Xlib
    through ctypes: a screenshot tool takes a third of a second a frame). Each
    frame is (seconds since start, width, height, share of unpainted pixels, share
    of its most common colour): pure black on this display is what nothing has
    been drawn on; a frame almost all one colour is blank. A window mapped with
    an empty shape shows nothing of itself: such a look counts in `unseen`, not
    as a frame. The frame at `size` with the largest unpainted share is kept for
    a picture (worst_ppm)."""
    STEP_PX = 6            # one pixel in 6 x 6 is read
    UNPAINTED_MAX = 6      # a channel value this low on all three: nothing drawn there
    PERIOD_S = 0.01
    VIEWABLE = 2           # XWindowAttributes.map_state IsViewable
    SHAPE_BOUNDING = 0     # ShapeBounding

    def __init__(self, window_id, size):
        super().__init__(daemon=True)
        self.window_id = int(window_id, 16)
        self.size = size
        self.frames = []
        self.unseen = 0
        self.worst = None  # (unpainted share, pixels, bytes a line, bytes a pixel, width, height)
        self.stop = threading.Event()

    def run(self):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
        x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                              ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xext = ctypes.CDLL(ctypes.util.find_library("Xext"))
        xext.XShapeGetRectangles.restype = ctypes.c_void_p
        xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._ignore_errors = handler_type(lambda display, event: 0)  # the window may go at any moment
        x11.XSetErrorHandler(self._ignore_errors)
        display = x11.XOpenDisplay(None)
        if not display:
            return
        root = x11.XDefaultRootWindow(display)
        all_planes, z_pixmap = 0xFFFFFFFF, 2
        start = time.monotonic()
        try:
            while not self.stop.is_set():
                attrs = _XWindowAttributes()
                x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
                if (not x11.XGetWindowAttributes(display, self.window_id, ctypes.byref(attrs)) or
                        not x11.XTranslateCoordinates(display, self.window_id, root, 0, 0, ctypes.byref(x),
                                                      ctypes.byref(y), ctypes.byref(child))):
                    break
                w, h = attrs.width, attrs.height
                image = None
                if attrs.map_state == self.VIEWABLE:
                    count, ordering = ctypes.c_int(), ctypes.c_int()
                    rects = xext.XShapeGetRectangles(display, self.window_id, self.SHAPE_BOUNDING,
                                                     ctypes.byref(count), ctypes.byref(ordering))
                    if rects:
                        x11.XFree(rects)
                    if count.value == 0:
                        self.unseen += 1
                    else:
                        image = x11.XGetImage(display, root, x.value, y.value, w, h, all_planes, z_pixmap)
                if image:
                    img = image.contents
                    data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
                    line, bpp = img.bytes_per_line, img.bits_per_pixel // 8
                    x11.XDestroyImage(image)
                    share, uniform = self.unpainted_share(data, line, bpp, w, h)
                    self.frames.append((time.monotonic() - start, w, h, share, uniform))
                    if (w, h) == self.size and (self.worst is None or share > self.worst[0]):
                        self.worst = (share, data, line, bpp, w, h)
                time.sleep(self.PERIOD_S)
        finally:
            x11.XCloseDisplay(display)

    def unpainted_share(self, data, line, bpp, w, h):
        """(share of unpainted pixels, share of the most common colour)."""
        limit = self.UNPAINTED_MAX
        seen = unpainted = 0
        colours = {}
        for yy in range(0, h, self.STEP_PX):
            for i in range(yy * line, yy * line + w * bpp, self.STEP_PX * bpp):
                seen += 1
                unpainted += data[i] < limit and data[i + 1] < limit and data[i + 2] < limit
                colour = data[i:i + 3]
                colours[colour] = colours.get(colour, 0) + 1
        return unpainted / max(1, seen), max(colours.values(), default=0) / max(1, seen)

    def worst_ppm(self):
        """The kept frame as a PPM image, or None."""
        if self.worst is None:
            return None
        _, data, line, bpp, w, h = self.worst
        rgb = bytearray()
        for yy in range(h):
            row = data[yy * line:yy * line + w * bpp]
            for i in range(0, w * bpp, bpp):
                rgb += bytes((row[i + 2], row[i + 1], row[i]))
        return b"P6 %d %d 255\n" % (w, h) + bytes(rgb)


FIRST_FRAME_BLACK = 0.5   # a frame this much unpainted is black
FIRST_FRAME_BLANK = 0.97  # a frame this much one colour is blank


def busy_loops(count, cpus):
    """count processes that spin on the given CPUs: a machine too busy for the
    program pinned beside them."""
    spin = f"import os\nos.sched_setaffinity(0, {sorted(cpus)!r})\nwhile True:\n    pass\n"
    return [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(count)]


class Widget:
    """One program run with private folders."""

    def __init__(self, case, extra_args=(), env=None, window_json=None, runtime_dir=None, data_dir=None,
                 web_view=False):
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="teqo_gui_")
        self.runtime_dir = runtime_dir or tempfile.mkdtemp(prefix="teqo_run_")
        os.chmod(self.runtime_dir, 0o700)
        if window_json is not None:
            with open(os.path.join(self.data_dir, "window.json"), "w") as f:
                f.write(json.dumps(window_json))
        self.env = dict(os.environ)
        self.env.update({
            "TEQO_CONFIG_DIR": self.data_dir,
            "TEQO_TEST_FORBID_REAL_CONFIG": "1",
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(self.data_dir, "xdg"),
            # The survey takes no loopback; this benchmark-range address has no
            # route in the test's loopback-only namespace.
            "TEQO_PATH_PROBE_TARGETS": "198.18.0.1",
            "TEQO_TEST_NO_WEBVIEW": "1",
            "TEQO_UI_WATCHDOG_MS": "600000",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "NO_AT_BRIDGE": "1",
        })
        if web_view:
            del self.env["TEQO_TEST_NO_WEBVIEW"]
        self.env.update(env or {})
        self.args = [PROGRAM] + LOOPBACK_ARGS + list(extra_args)
        self.log = open(os.path.join(ARTIFACTS, f"{case}.log"), "w")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.args, env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        return self

    def run_to_end(self, timeout_s=10):
        return subprocess.run(self.args, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                              timeout=timeout_s).returncode

    def trace(self):
        try:
            with open(os.path.join(self.data_dir, "trace.txt"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def send(self, command):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            s.sendto(command.encode(), os.path.join(self.runtime_dir, "teqo_ledrix.sock"))
        finally:
            s.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.data_dir, ignore_errors=True)
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.widgets = []

    def tearDown(self):
        for w in self.widgets:
            w.cleanup()
        wait_for(lambda: window_info() is None, 5)

    def widget(self, *args, **kwargs):
        w = Widget(self.id().split(".")[-1], *args, **kwargs)
        self.widgets.append(w)
        return w

    def tray_host(self):
        """A tray on the session bus (the test's stand-in), for the cases that hide
        the widget to the tray; without one the widget minimises instead."""
        program = os.environ.get("TEQO_FAKE_TRAY_HOST")
        if not (program and os.environ.get("DBUS_SESSION_BUS_ADDRESS")):
            self.skipTest("needs the fake tray host and a session bus (dbus-run-session)")
        host = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def stop():
            host.stdin.close()
            host.wait(10)
        self.addCleanup(stop)
        self.assertEqual(host.stdout.readline().strip(), "ready")

    def test_window_appears_at_the_default_place(self):
        w = self.widget(["--no-probes"]).start()
        info = wait_for(lambda: (i := window_info()) and i[4] and i, 10)
        self.assertTrue(info, "the window never became viewable")
        sw, sh = screen_size()
        # 380 x 230, 12 px from the work area's bottom-right corner.
        self.assertEqual(info[:4], (sw - 12 - 380, sh - 12 - 230, 380, 230))
        props = window_props()
        self.assertIn("_NET_WM_STATE_ABOVE", props)
        # No tray host on the test display: one trace line, and the widget keeps
        # a taskbar entry so it stays reachable.
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", props)
        self.assertEqual(w.trace().count("tray: no tray icon: "), 1, w.trace())
        self.assertIn("_MOTIF_WM_HINTS", props)  # undecorated
        time.sleep(0.5)
        png = os.path.join(ARTIFACTS, "window_appears.png")
        subprocess.run(["import", "-window", "root", png], check=True, timeout=30)
        x, y, ww, wh, _ = info
        inside = region_mean(png, x + 20, y + 20, ww - 40, wh - 40)
        outside = region_mean(png, 20, 20, 200, 200)
        self.assertGreater(outside, 0.9, "the test display's white root")
        self.assertLess(inside, 0.8, "the window is drawn over the root")
        self.assertIn("window: start-minimized=off -> SHOWN at startup", w.trace())

    @unittest.skipUnless(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus (dbus-run-session)")
    def test_tray_menu_shows_values_toggles_and_quits(self):
        self.tray_host()
        w = self.widget(["--no-probes"]).start()
        self.assertTrue(wait_for(lambda: (i := window_info()) and i[4], 10))
        owner = wait_for(tray_menu_owner, 10)
        self.assertTrue(owner, "the tray menu is not exported")
        menu = tray_menu(owner)
        labels = [label for _, label, _ in menu if label is not None]
        self.assertEqual(labels, ["Teqo Ledrix v0.9 (build 2112)", "www.teqoledrix.example",
                                  "Download line: \u2014 Mbit/s", "Upload line: \u2014 Mbit/s", "min RTT: \u2014 ms",
                                  "Open Setup", "Show dashboard", "Hide", "Quit"])
        ids = {label: item_id for item_id, label, _ in menu}
        enabled = {label: on for _, label, on in menu}
        self.assertFalse(enabled["Download line: \u2014 Mbit/s"], "values are information only")
        self.assertTrue(enabled["Hide"])

        # The title item is the tray's click: it hides a shown widget ...
        tray_click(owner, ids["Teqo Ledrix v0.9 (build 2112)"])
        self.assertTrue(wait_for(lambda: not ((i := window_info()) and i[4]), 5), "not hidden")
        self.assertTrue(wait_for(lambda: not {l: e for _, l, e in tray_menu(owner)}["Hide"], 5), "Hide not greyed")
        # ... and surfaces a hidden one.
        tray_click(owner, ids["Teqo Ledrix v0.9 (build 2112)"])
        self.assertTrue(wait_for(lambda: (i := window_info()) and i[4], 5), "not surfaced")
        self.assertIn("window: surfaced from hidden \u2014 trigger=tray click", w.trace())

        tray_click(owner, ids["Quit"])
        self.assertEqual(w.proc.wait(10), 0)

    @unittest.skipUnless(os.environ.get("TEQO_FAKE_LOGIND") and shutil.which("dbus-daemon"),
                         "needs the fake logind and dbus-daemon")
    def test_session_lock_and_sleep_pause_rendering(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = bus.stdout.readline().strip()
        logind = subprocess.Popen([os.environ["TEQO_FAKE_LOGIND"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address))
        try:
            self.assertEqual(logind.stdout.readline().strip(), "ready")

            def say(cmd):
                logind.stdin.write(cmd + "\n")
                logind.stdin.flush()
                self.assertEqual(logind.stdout.readline().strip(), "done " + cmd)

            self.tray_host()
            w = self.widget(["--no-probes"], window_json={"prefs": {"startMinimized": True}},
                            env={"DBUS_SYSTEM_BUS_ADDRESS": address}).start()
            self.assertTrue(wait_for(lambda: "at startup" in w.trace(), 10))
            paused = "window: session locked -> rendering paused"

            def locked_once():
                say("lock")  # repeated until the widget has subscribed; a repeat logs nothing
                return paused in w.trace()
            self.assertTrue(wait_for(locked_once, 10, 0.2), w.trace())
            say("lock")
            say("locked-hint 1")
            time.sleep(0.3)
            self.assertEqual(w.trace().count(paused), 1, "a second lock notification writes nothing")
            say("unlock")
            self.assertTrue(wait_for(
                lambda: "window: session unlocked -> rendering follows the window (hidden)" in w.trace(), 5))
            say("sleep")
            self.assertTrue(wait_for(lambda: "window: display off -> rendering paused" in w.trace(), 5))
            say("wake")
            self.assertTrue(wait_for(
                lambda: "window: display on -> rendering follows the window (hidden)" in w.trace(), 5))
            say("locked-hint 1")
            self.assertTrue(wait_for(lambda: w.trace().count(paused) == 2, 5), "LockedHint locks too")
        finally:
            logind.stdin.close()
            logind.wait(10)
            bus.terminate()
            bus.wait(10)

    def test_saved_placement_comes_back_in_the_widget_group(self):
        saved = {"graphs": {"x": 100, "y": 50, "w": 300, "h": 200}, "group": "panel",
                 "panel": {"x": 0, "y": 0, "w": 900, "h": 700}, "prefs": {"theme": "dark"}}
        w = self.widget(["--no-probes"], window_json=saved).start()
        info = wait_for(lambda: (i := window_info()) and i[4] and i, 10)
        self.assertEqual(info[:4], (100, 50, 300, 200))
        w.proc.terminate()
        self.assertEqual(w.proc.wait(10), 0)
        with open(os.path.join(w.data_dir, "window.json")) as f:
            text = f.read()
        self.assertTrue(text.endswith("}\n"))
        doc = json.loads(text)
        self.assertEqual(doc["group"], "graphs")
        self.assertEqual(doc["graphs"], {"x": 100, "y": 50, "w": 300, "h": 200})
        self.assertEqual(doc["panel"], saved["panel"])
        self.assertEqual(doc["prefs"], {"theme": "dark"})

    def test_placement_is_fitted_to_the_screen(self):
        # Saved on a larger monitor that is gone: cut to the screen and pulled back in.
        saved = {"graphs": {"x": 5000, "y": 4000, "w": 2000, "h": 300}, "prefs": {}}
        self.widget(["--no-probes"], window_json=saved).start()
        info = wait_for(lambda: (i := window_info()) and i[4] and i, 10)
        sw, sh = screen_size()
        self.assertEqual(info[:4], (0, sh - 300, sw, 300))

    def test_scaled_screen_places_in_device_pixels(self):
        # Scale 2: the default 380 x 230 (96-DPI units) is 760 x 460 device pixels,
        # 24 pixels in from the corner.
        w = self.widget(["--no-probes"], env={"GDK_SCALE": "2"}).start()
        info = wait_for(lambda: (i := window_info()) and i[4] and i, 10)
        sw, sh = screen_size()
        self.assertEqual(info[:4], (sw - 24 - 760, sh - 24 - 460, 760, 460))
        # Saved with the position in device pixels and the size in 96-DPI units.
        w.proc.terminate()
        self.assertEqual(w.proc.wait(10), 0)
        with open(os.path.join(w.data_dir, "window.json")) as f:
            self.assertEqual(json.load(f)["graphs"], {"x": sw - 24 - 760, "y": sh - 24 - 460, "w": 380, "h": 230})

    def test_second_start_surfaces_the_first_and_exits(self):
        self.tray_host()
        first = self.widget(window_json={"prefs": {"startMinimized": True}}).start()
        self.assertTrue(wait_for(lambda: "at startup" in first.trace(), 10))
        self.assertIn("window: start-minimized=on -> hidden at startup", first.trace())
        info = window_info()
        self.assertFalse(info and info[4], "a start-minimised widget stays hidden")

        second = Widget("second_start", runtime_dir=first.runtime_dir, data_dir=first.data_dir)
        started = time.monotonic()
        self.assertEqual(second.run_to_end(), 0)
        self.assertLess(time.monotonic() - started, 5)
        second.log.close()
        self.assertTrue(wait_for(lambda: (i := window_info()) and i[4], 5), "the first widget was not surfaced")
        trace = first.trace()
        self.assertIn("window: duplicate launch detected \u2014 asking the running instance to surface", trace)
        self.assertIn("window: surfaced from hidden \u2014 trigger=second launch (single-instance activate)", trace)
        self.assertIsNone(first.proc.poll(), "the first instance keeps running")

        # Already visible: a further start only raises it, without a trace line.
        third = Widget("third_start", runtime_dir=first.runtime_dir, data_dir=first.data_dir)
        self.assertEqual(third.run_to_end(), 0)
        third.log.close()
        time.sleep(0.3)
        self.assertEqual(first.trace().count("surfaced from hidden"), 1)

    def test_hidden_for_a_while_the_web_processes_go_and_the_page_comes_back(self):
        self.tray_host()
        accepted = {"prefs": {"consent": {"licenseAccepted": True, "dumpUpload": False, "version": 1, "build": 2112}}}
        w = self.widget(["--no-probes"], env={"TEQO_UI_RELEASE_MS": "1500"}, window_json=accepted,
                        web_view=True).start()
        self.assertTrue(wait_for(lambda: "estimator starting" in w.trace(), 30), w.trace())
        self.assertTrue(wait_for(lambda: web_processes(w.proc.pid), 10), "no web process")
        owner = wait_for(tray_menu_owner, 10)
        self.assertTrue(owner, "the tray menu is not exported")
        ids = {label: item_id for item_id, label, _ in tray_menu(owner)}
        time.sleep(3)  # a few samples on the charts
        tray_click(owner, ids["Hide"])
        self.assertTrue(wait_for(lambda: not ((i := window_info()) and i[4]), 5), "not hidden")
        self.assertTrue(wait_for(lambda: "web view released" in w.trace(), 10), w.trace())
        self.assertTrue(wait_for(lambda: not web_processes(w.proc.pid), 10),
                        f"the web processes stay: {web_processes(w.proc.pid)}")
        time.sleep(2)  # samples arrive meanwhile: the host keeps them for the page

        tray_click(owner, ids["Show dashboard"])
        self.assertTrue(wait_for(lambda: (i := window_info()) and i[4], 5), "not surfaced")
        self.assertTrue(wait_for(lambda: web_processes(w.proc.pid), 10), "the page did not come back")
        png = os.path.join(ARTIFACTS, "restored_page.png")

        def painted():
            subprocess.run(["import", "-window", "root", png], check=True, timeout=30)
            x, y, ww, wh, _ = window_info()
            return region_mean(png, x + 20, y + 20, ww - 40, wh - 40) > 0.2
        self.assertTrue(wait_for(painted, 15, 0.5), "the restored page never painted")
        self.assertIn("window: shown -> page loaded again", w.trace())
        self.assertIsNone(w.proc.poll())

    def test_quick_hide_and_show_cycles_leave_no_webkit_process_behind(self):
        # A web view let go soon after it was made (hidden 1 s, shown 0.15 s, hidden
        # again) ends every process it started: none is left once it is released.
        self.tray_host()
        accepted = {"prefs": {"consent": {"licenseAccepted": True, "dumpUpload": False, "version": 1, "build": 2112}}}
        w = self.widget(["--no-probes"], env={"TEQO_UI_RELEASE_MS": "300"}, window_json=accepted,
                        web_view=True).start()
        self.assertTrue(wait_for(lambda: "estimator starting" in w.trace(), 30), w.trace())
        owner = wait_for(tray_menu_owner, 10)
        self.assertTrue(owner, "the tray menu is not exported")
        ids = {label: item_id for item_id, label, _ in tray_menu(owner)}
        cycles = 8
        for _ in range(cycles):
            tray_click(owner, ids["Hide"])
            time.sleep(1.0)
            tray_click(owner, ids["Show dashboard"])
            time.sleep(0.15)
        tray_click(owner, ids["Hide"])
        # The last view goes at once, whether its page is there yet or not.
        released_last = lambda: w.trace().rsplit("surfaced from hidden", 1)[-1].count("web view released") == 1
        self.assertTrue(wait_for(released_last, 20), w.trace())
        left = wait_for(lambda: not web_processes(w.proc.pid), 15)
        self.assertTrue(left, f"left running after {cycles} quick cycles: {web_processes(w.proc.pid)}")
        self.assertIsNone(w.proc.poll())

    def test_release_at_each_moment_of_the_web_process_leaves_the_widget_and_no_webkit_process(self):
        # A hidden widget lets its web view go whatever its web process is doing:
        # not started yet (caught before it told the program its process id),
        # starting (told, the page not there yet), stopped with the page shown, or
        # gone (killed with the page shown). Held stopped across the release and
        # let run again a while later, the widget lives on and no WebKit process
        # stays behind. TEQO_RELEASE_CYCLES and TEQO_RELEASE_HOLD_S set the cycles
        # a moment and the hold (bench/widget_release_cycles.sh runs 50 of each).
        cycles = int(os.environ.get("TEQO_RELEASE_CYCLES", "1"))
        hold_s = float(os.environ.get("TEQO_RELEASE_HOLD_S", "2"))
        self.tray_host()
        accepted = {"prefs": {"consent": {"licenseAccepted": True, "dumpUpload": False, "version": 1, "build": 2112}}}
        w = self.widget(["--no-probes"], env={"TEQO_UI_RELEASE_MS": "300"}, window_json=accepted,
                        web_view=True).start()
        self.assertTrue(wait_for(lambda: "estimator starting" in w.trace(), 30), w.trace())
        owner = wait_for(tray_menu_owner, 10)
        self.assertTrue(owner, "the tray menu is not exported")
        ids = {label: item_id for item_id, label, _ in tray_menu(owner)}
        self.assertTrue(wait_for(viewable, 20), "not shown")

        def hide_until_released(count):
            # A click while the page still fits the window at start can be undone
            # by that fit (it shows the window): click again while it is shown.
            def released():
                if viewable():
                    tray_click(owner, ids["Hide"])
                return w.trace().count("web view released") >= count
            return wait_for(released, 30, 1.0)
        self.assertTrue(hide_until_released(1), "first release:\n" + w.trace())
        self.assertTrue(wait_for(lambda: not web_processes(w.proc.pid), 15), web_processes(w.proc.pid))
        released = w.trace().count("web view released")
        for moment in ("not started", "starting", "stopped", "gone"):
            for cycle in range(cycles):
                started = time.monotonic()
                for _ in range(5):  # a loaded machine may let the moment pass before it is caught
                    tray_click(owner, ids["Show dashboard"])
                    held = hold_web_process(w.proc.pid, moment)
                    if held:
                        break
                    released += 1
                    self.assertTrue(hide_until_released(released), f"{moment}: not released")
                    self.assertTrue(wait_for(lambda: not web_processes(w.proc.pid), 20), web_processes(w.proc.pid))
                    started = time.monotonic()
                self.assertTrue(held, f"{moment}, cycle {cycle}: no web process caught at that moment")
                kept = w.trace().count("web view kept until its web process has started")
                try:
                    tray_click(owner, ids["Hide"])
                    self.assertTrue(wait_for(lambda: not viewable(), 5), f"{moment}, cycle {cycle}: not hidden")
                    time.sleep(hold_s)
                    self.assertIsNone(w.proc.poll(), f"{moment}, cycle {cycle}: the widget died holding")
                    if moment == "not started":
                        # Its view waits for it: let go only once it has told its id.
                        self.assertEqual(w.trace().count("web view released"), released,
                                         f"cycle {cycle}: released before its web process started")
                        self.assertGreater(w.trace().count("web view kept until its web process has started"),
                                           kept, w.trace()[-2000:])
                finally:
                    if moment != "gone":
                        os.kill(held, signal.SIGCONT)
                released += 1
                self.assertTrue(wait_for(lambda: w.trace().count("web view released") == released, 20),
                                f"{moment}, cycle {cycle}: not released\n" + w.trace()[-3000:])
                gone = wait_for(lambda: not web_processes(w.proc.pid), 20)
                ended_s = time.monotonic() - started
                time.sleep(0.5)  # a late crash of the program shows here
                print(f"release cycle: moment={moment} cycle={cycle} alive={w.proc.poll() is None} "
                      f"left={web_processes(w.proc.pid)} ended_s={ended_s:.2f}", file=sys.stderr, flush=True)
                self.assertIsNone(w.proc.poll(), f"{moment}, cycle {cycle}: the widget died")
                self.assertTrue(gone, f"{moment}, cycle {cycle}: left running: {web_processes(w.proc.pid)}")

    def test_first_start_grows_the_window_only_once_the_dialog_is_painted(self):
        # An empty data folder: the page opens the first-run dialog and the window
        # grows from the widget's size to the dialog's. Read many times a second,
        # no frame of the grown window may be mostly unpainted (the old, small page
        # in its corner and the rest black): it grows once the dialog is drawn at
        # its size. The program shares two CPUs with two busy loops, so drawing the
        # dialog takes its time as on a loaded machine.
        dialog = (560, 620)
        cpus = set(sorted(os.sched_getaffinity(0))[:2])
        hogs = busy_loops(2, cpus) if len(cpus) == 2 and shutil.which("taskset") else []

        def stop_hogs():
            for hog in hogs:
                hog.kill()
                hog.wait()
        self.addCleanup(stop_hogs)
        w = self.widget(["--no-probes"], web_view=True)
        if hogs:
            w.args = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] + w.args
        w.start()
        wid = wait_for(widget_window_id, 20, 0.01)
        self.assertTrue(wid, "no window")
        watch = FrameWatch(wid, dialog)
        watch.start()
        grown_painted = lambda: sum(1 for f in watch.frames if f[1:3] == dialog and f[3] < 0.2) >= 20
        grew = wait_for(grown_painted, 60, 0.1)
        watch.stop.set()
        watch.join(10)
        stop_hogs()
        picture = watch.worst_ppm()
        if picture is not None:
            ppm = os.path.join(ARTIFACTS, "first_start_grown.ppm")
            with open(ppm, "wb") as f:
                f.write(picture)
            subprocess.run(["convert", ppm, os.path.join(ARTIFACTS, "first_start_grown.png")], timeout=30)
            os.remove(ppm)
        self.assertTrue(grew, f"the window never showed the painted dialog at {dialog}: {watch.frames[-3:]}")
        unpainted = [f for f in watch.frames if f[1:3] == dialog and f[3] > 0.5]
        self.assertFalse(unpainted, f"the grown window showed the dialog not painted yet ({len(unpainted)} "
                         f"frames, from {unpainted[0][0] if unpainted else 0:.2f} s; first_start_grown.png)")
        self.assertIsNone(w.proc.poll())

    def watch_frames(self, wid, size, settled_s=3.0, timeout_s=60):
        """Reads the window's frames until frames of a painted page have been seen
        for settled_s; returns the watch (stopped)."""
        watch = FrameWatch(wid, size)
        watch.start()
        painted = lambda: [f for f in watch.frames if f[3] < FIRST_FRAME_BLACK and f[4] < FIRST_FRAME_BLANK]
        wait_for(lambda: (p := painted()) and watch.frames[-1][0] - p[0][0] >= settled_s, timeout_s, 0.1)
        watch.stop.set()
        watch.join(10)
        return watch

    def assert_first_frames(self, watch, what, size=None):
        frames = watch.frames
        black = [f for f in frames if f[3] >= FIRST_FRAME_BLACK]
        blank = [f for f in frames if f[3] < FIRST_FRAME_BLACK and f[4] >= FIRST_FRAME_BLANK]
        first = frames[0] if frames else None
        print(f"first frames: {what}: {len(frames)} frames seen, {len(black)} black, {len(blank)} blank, "
              f"{watch.unseen} looks while mapped and not seen; the first seen at "
              f"{first[0] if first else 0:.2f} s, {first[1:3] if first else None}", file=sys.stderr, flush=True)
        self.assertTrue(frames, f"{what}: the window was never seen")
        self.assertFalse(black, f"{what}: black frames from {black[0][0] if black else 0:.2f} s: {black[:3]}")
        self.assertFalse(blank, f"{what}: blank frames from {blank[0][0] if blank else 0:.2f} s: {blank[:3]}")
        if size is not None:
            self.assertEqual(first[1:3], size, f"{what}: the first frame seen is not the page at its size")

    def test_the_first_frame_seen_is_the_painted_page_at_a_start_and_a_show_from_the_tray(self):
        # Read a hundred times a second: a first start (the first-run dialog), a
        # start with the terms accepted (the dashboard) and a show from the tray
        # after the web view was let go. While the page renders the window is
        # mapped but nothing of it is seen; no frame seen is black (nothing drawn)
        # or blank (one colour); the first-run dialog is first seen at its size.
        dialog = (560, 620)
        first = self.widget(["--no-probes"], web_view=True).start()
        wid = wait_for(widget_window_id, 20, 0.01)
        self.assertTrue(wid, "no window")
        self.assert_first_frames(self.watch_frames(wid, dialog), "first start", dialog)
        first.stop()
        wait_for(lambda: window_info() is None, 5)

        self.tray_host()
        accepted = {"prefs": {"consent": {"licenseAccepted": True, "dumpUpload": False, "version": 1, "build": 2112}}}
        w = self.widget(["--no-probes"], env={"TEQO_UI_RELEASE_MS": "300"}, window_json=accepted,
                        web_view=True).start()
        wid = wait_for(widget_window_id, 20, 0.01)
        self.assertTrue(wid, "no window")
        self.assert_first_frames(self.watch_frames(wid, None), "start")
        owner = wait_for(tray_menu_owner, 10)
        self.assertTrue(owner, "the tray menu is not exported")
        ids = {label: item_id for item_id, label, _ in tray_menu(owner)}
        tray_click(owner, ids["Hide"])
        self.assertTrue(wait_for(lambda: "web view released" in w.trace(), 20), w.trace())
        self.assertTrue(wait_for(lambda: not web_processes(w.proc.pid), 15), web_processes(w.proc.pid))
        watch = FrameWatch(wid, None)
        watch.start()
        tray_click(owner, ids["Show dashboard"])
        watch.stop.set()
        watch.join(10)
        self.assertFalse(watch.frames, "seen before the show")
        self.assert_first_frames(self.watch_frames(wid, None), "show from the tray")
        self.assertIn("window: shown -> page loaded again", w.trace())
        self.assertIsNone(w.proc.poll())

    def test_first_run_dialog_opens_at_its_top_in_the_real_window(self):
        # An empty data folder: the page opens the first-run dialog and the host grows
        # the window from the widget's size to the dialog's and moves it. The dialog
        # must still show its top: the heading, the sentence on metered connections
        # and the table of what it sends.
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("needs a session bus (dbus-run-session) for the accessibility tree")
        python = a11y_python()
        if python is None:
            self.skipTest("needs PyGObject with AT-SPI")
        w = self.widget(["--no-probes"], web_view=True)
        del w.env["NO_AT_BRIDGE"]  # the window's accessibility tree is the one read here
        w.start()
        self.assertTrue(wait_for(lambda: (i := window_info()) and i[4] and i[2:4] == (560, 620), 30),
                        f"the window never took the dialog's size: {window_info()}")

        def dialog_and_headings():
            items = page_extents(python)
            dialog = next((i for i in items if i[0] == "dialog" and i[1] == "Welcome"), None)
            heads = {i[1]: i for i in items if i[0] == "heading"}
            if dialog and "Welcome" in heads and "What it sends on your line, at its worst" in heads:
                return dialog, heads
            return None
        self.assertTrue(wait_for(dialog_and_headings, 30, 0.5), "the first-run dialog is not in the page")
        # Read once the window has settled, and again a while later.
        for settle_s in (2.0, 6.0):
            time.sleep(settle_s)
            dialog, heads = dialog_and_headings()
            top, bottom = dialog[3], dialog[3] + dialog[5]
            for name in ("Welcome", "What it sends on your line, at its worst"):
                y = heads[name][3]
                self.assertTrue(top <= y < bottom, f"{name!r} at y={y}, the dialog shows y={top}..{bottom} "
                                f"(scrolled away {settle_s} s after the resize)")
        png = os.path.join(ARTIFACTS, "first_run_window.png")
        subprocess.run(["import", "-window", "root", png], check=True, timeout=30)
        x, y, ww, wh, _ = window_info()
        subprocess.run(["convert", png, "-crop", f"{ww}x{wh}+{x}+{y}", "+repage", png], check=True, timeout=30)
        self.assertIsNone(w.proc.poll())

    def test_gear_opens_the_setup_screen_at_its_line_card(self):
        # The README's picture of the setup screen is this one: the gear pressed in
        # the real window, the screen at its top with the Line card.
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("needs a session bus (dbus-run-session) for the accessibility tree")
        python = a11y_python()
        if python is None:
            self.skipTest("needs PyGObject with AT-SPI")
        accepted = {"prefs": {"consent": {"licenseAccepted": True, "dumpUpload": False, "version": 1, "build": 2112},
                              "theme": "light"}}
        w = self.widget(["--no-probes"], window_json=accepted, web_view=True)
        del w.env["NO_AT_BRIDGE"]
        w.start()
        self.assertTrue(wait_for(lambda: "estimator starting" in w.trace(), 30), w.trace())
        self.assertTrue(wait_for(lambda: any(i[0] == "push button" for i in page_extents(python, "Open setup")), 30,
                                 0.5), "no gear button in the page")

        def line_card():
            info = window_info()
            heads = [i for i in page_extents(python) if i[1] == "Line" and i[5] > 0]
            return info and heads and info[1] <= heads[0][3] < info[1] + info[3] and (info, heads[0])
        self.assertTrue(wait_for(line_card, 30, 0.5), f"the setup screen's Line card is not in view: {page_extents(python)}")
        time.sleep(2.0)  # the window settles at the panel size
        png = os.path.join(ARTIFACTS, "setup_window.png")
        subprocess.run(["import", "-window", "root", png], check=True, timeout=30)
        x, y, ww, wh, _ = window_info()
        subprocess.run(["convert", png, "-crop", f"{ww}x{wh}+{x}+{y}", "+repage", png], check=True, timeout=30)
        self.assertIsNone(w.proc.poll())

    def test_quit_from_the_socket_exits_zero(self):
        w = self.widget().start()
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(w.runtime_dir, "teqo_ledrix.sock")), 10))
        self.assertTrue(wait_for(lambda: (i := window_info()) and i[4], 10))
        w.send("close")
        self.assertEqual(w.proc.wait(10), 0)
        self.assertFalse(os.path.exists(os.path.join(w.runtime_dir, "teqo_ledrix.sock")), "socket removed")
        self.assertTrue(os.path.exists(os.path.join(w.data_dir, "window.json")), "placement saved at tear-down")

    def test_termination_signal_closes_in_order(self):
        w = self.widget(["--no-probes"]).start()
        self.assertTrue(wait_for(lambda: (i := window_info()) and i[4], 10))
        w.proc.terminate()
        self.assertEqual(w.proc.wait(10), 0)
        self.assertTrue(os.path.exists(os.path.join(w.data_dir, "window.json")))

    def test_no_probes_lets_two_run_side_by_side(self):
        a = self.widget(["--no-probes"]).start()
        b = self.widget(["--no-probes"], runtime_dir=a.runtime_dir).start()
        self.assertTrue(wait_for(lambda: "at startup" in a.trace() and "at startup" in b.trace(), 10))
        self.assertIsNone(a.proc.poll())
        self.assertIsNone(b.proc.poll())

    def test_ui_watchdog_starts_the_estimator_headless(self):
        accepted = {"prefs": {"consent": {"licenseAccepted": True, "dumpUpload": False, "version": 1, "build": 2112}}}
        w = self.widget(["--no-probes"], env={"TEQO_UI_WATCHDOG_MS": "500"}, window_json=accepted).start()
        line = "[startup] ui-ready never arrived (WebKitGTK failed or non-interactive session) - starting estimator headless"
        self.assertTrue(wait_for(lambda: line in w.trace(), 10), w.trace())
        # The estimator's own start-up lines follow the watchdog's.
        self.assertTrue(wait_for(lambda: w.trace().split(line, 1)[1].count("\n") >= 3, 10), w.trace())

    def test_without_a_display_it_says_so_and_ends(self):
        env = {"TEQO_UI_WATCHDOG_MS": "300", "DISPLAY": "", "WAYLAND_DISPLAY": ""}
        w = self.widget(["--no-probes"], env=env)
        self.assertEqual(w.run_to_end(10), 1)
        with open(w.log.name, encoding="utf-8") as f:
            self.assertIn("no display to show the widget on", f.read())
        # Nothing was measured or started: no estimator trace.
        self.assertNotIn("starting estimator headless", w.trace())


def web_processes(pid):
    """Names of the program's WebKit child processes."""
    out = subprocess.run(["pgrep", "-l", "-P", str(pid)], capture_output=True, text=True, timeout=5).stdout
    return [line.split()[1] for line in out.splitlines() if "WebKit" in line]


def stop_child(pid, name):
    """Stops (SIGSTOP) the program's child process of that name (as ps shows it)
    and returns its id, or None while there is none."""
    for child in child_ids(pid, name):
        os.kill(child, signal.SIGSTOP)
        return child
    return None


def child_ids(pid, name):
    """Ids of the program's child processes of that name (as ps shows it), read
    from /proc: quick enough to catch a process in its first milliseconds."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm == name:
            found.append(int(entry))
    return found


def id_socket(pid):
    """What the descriptor a WebKit process's command line names for telling the
    program its process id (argument 3) is now ("socket:[inode]"), or None."""
    try:
        with open(f"/proc/{pid}/cmdline") as f:
            args = f.read().split("\0")
        return os.readlink(f"/proc/{pid}/fd/{args[3]}") if len(args) > 3 and args[3].isdigit() else None
    except OSError:
        return None


PAGE_SHOWN_S = 4.0  # a restored page is up well within this, unless held


def hold_web_process(pid, moment):
    """Holds the program's newest web process at a moment of its life and returns
    its id (None when none was caught there): "not started" stops it before it
    told the program its id, "starting" just after, "stopped" stops it with the
    page shown, "gone" kills it with the page shown (and waits until it ended)."""
    deadline = time.monotonic() + 10
    web = None
    while web is None and time.monotonic() < deadline:
        ids = child_ids(pid, "WebKitWebProces")
        web = max(ids) if ids else None
        if web is None:
            time.sleep(0.001)
    if web is None:
        return None
    # The socket it tells its id over, as first seen; it closes it once told
    # (and the number may then name another descriptor).
    told = id_socket(web)
    if told is None or not told.startswith("socket:"):
        return None
    if moment == "not started":
        os.kill(web, signal.SIGSTOP)
        if id_socket(web) == told:
            return web
        os.kill(web, signal.SIGCONT)  # caught too late for this moment
        return None
    if not wait_for(lambda: id_socket(web) != told, 20, 0.001):
        return None
    if moment == "starting":
        os.kill(web, signal.SIGSTOP)
        return web
    time.sleep(PAGE_SHOWN_S)
    if moment == "stopped":
        os.kill(web, signal.SIGSTOP)
        return web
    os.kill(web, signal.SIGKILL)
    return web if wait_for(lambda: web not in child_ids(pid, "WebKitWebProces"), 10) else None


def run_quiet(args):
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def shown_window_id(seconds=5):
    """The widget window's X id, asked again for a few seconds: on a loaded
    machine one look at the window tree can come back without it."""
    found = []
    wait_for(lambda: found.append(widget_window_id()) or found[-1] is not None, seconds)
    return found[-1] if found else None


def net_wm_state():
    wid = shown_window_id()
    if wid is None:
        return ""
    return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True, text=True,
                          timeout=5).stdout


def viewable():
    info = window_info()
    return bool(info and info[4])


class WindowManagerTest(unittest.TestCase):
    """With a window manager (openbox) and a compositor (xcompmgr): the desktop a
    user has. Runs on its own display (see CMakeLists.txt)."""

    @classmethod
    def setUpClass(cls):
        if not (shutil.which("openbox") and shutil.which("xcompmgr") and shutil.which("wmctrl")):
            raise unittest.SkipTest("needs openbox, xcompmgr and wmctrl")
        cls.wm = run_quiet(["openbox"])
        cls.compositor = run_quiet(["xcompmgr"])
        time.sleep(1.0)

    @classmethod
    def tearDownClass(cls):
        for p in (cls.compositor, cls.wm):
            p.terminate()
            p.wait(10)

    def setUp(self):
        self.widgets = []
        self.others = []

    def tearDown(self):
        for p in self.others:
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        for w in self.widgets:
            w.cleanup()
        wait_for(lambda: window_info() is None, 5)

    def widget(self, *args, **kwargs):
        w = Widget("wm_" + self.id().split(".")[-1], *args, **kwargs)
        self.widgets.append(w)
        return w

    def full_screen_window(self, title):
        p = run_quiet(["display", "-title", title, "-size", "200x200", "xc:red"])
        self.others.append(p)
        self.assertTrue(wait_for(lambda: title in subprocess.run(["wmctrl", "-l"], capture_output=True,
                                                                 text=True).stdout, 10))
        subprocess.run(["wmctrl", "-r", title, "-b", "add,fullscreen"], check=True)
        subprocess.run(["wmctrl", "-a", title], check=True)
        return p

    def test_translucent_keep_above_tool_window(self):
        self.widget(["--no-probes"]).start()
        self.assertTrue(wait_for(viewable, 10))
        state = net_wm_state()
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", state, "no tray host: the taskbar entry stays")
        depth = subprocess.run(["xwininfo", "-id", shown_window_id()], capture_output=True, text=True).stdout
        self.assertIn("Depth: 32", depth, "an RGBA visual for the page's rounded corners")

    def test_full_screen_window_hides_the_widget_until_it_ends(self):
        w = self.widget(["--no-probes"]).start()
        self.assertTrue(wait_for(viewable, 10))
        other = self.full_screen_window("fullscreen-video")
        self.assertTrue(wait_for(lambda: not viewable(), 3), "not hidden within 700 ms + fade")
        other.terminate()
        other.wait(10)
        came_back = wait_for(viewable, 3)
        if not came_back:
            print(subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout,
                  subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], capture_output=True, text=True).stdout,
                  w.trace(), window_info())
        self.assertTrue(came_back, "did not come back")
        self.assertIsNone(w.proc.poll())

    def test_without_always_on_top_full_screen_never_hides(self):
        self.widget(["--no-probes"], window_json={"prefs": {"alwaysOnTop": False}}).start()
        self.assertTrue(wait_for(viewable, 10))
        self.assertNotIn("_NET_WM_STATE_ABOVE", net_wm_state())
        self.full_screen_window("fullscreen-video-2")
        time.sleep(2.0)
        self.assertTrue(viewable())

    def test_without_a_tray_minimising_keeps_a_taskbar_entry_and_a_second_start_surfaces_it(self):
        # No tray host on this desktop: a window hidden to a tray could never come
        # back, so a minimised widget stays minimised, with its taskbar entry.
        w = self.widget().start()
        self.assertTrue(wait_for(viewable, 10))
        # Ask the window manager to minimise it (as a taskbar or a key would).
        subprocess.run(["wmctrl", "-i", "-r", shown_window_id(), "-b", "add,hidden"], check=True)
        self.assertTrue(wait_for(lambda: not viewable(), 3), "not minimised")
        time.sleep(0.5)
        self.assertTrue(shown_window_id(), "the window is gone")
        state = net_wm_state()
        self.assertIn("_NET_WM_STATE_HIDDEN", state, "minimised, not withdrawn")
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        wm_state = subprocess.run(["xprop", "-id", shown_window_id(), "WM_STATE"], capture_output=True, text=True,
                                  timeout=5).stdout
        self.assertIn("Iconic", wm_state)
        second = Widget("wm_second_start", runtime_dir=w.runtime_dir, data_dir=w.data_dir)
        self.assertEqual(second.run_to_end(), 0)
        second.log.close()
        self.assertTrue(wait_for(viewable, 3), "not surfaced")
        self.assertIn("trigger=second launch (single-instance activate)", w.trace())

    def test_minimised_it_asks_nothing_and_shown_again_it_watches_full_screen(self):
        # Minimised by the user, the widget has nothing to watch: its main thread
        # sleeps (here nothing else wakes it: no page, no estimator). Shown again,
        # a full-screen window still hides it.
        w = self.widget(["--no-probes"]).start()
        self.assertTrue(wait_for(viewable, 10))
        wid = widget_window_id()
        subprocess.run(["wmctrl", "-i", "-r", wid, "-b", "add,hidden"], check=True)
        self.assertTrue(wait_for(lambda: not viewable(), 3), "not minimised")
        time.sleep(1.0)
        before = main_thread_wakeups(w.proc.pid)
        time.sleep(4.0)
        woke = main_thread_wakeups(w.proc.pid) - before
        self.assertLessEqual(woke, 2, "the main thread kept waking while minimised")
        subprocess.run(["wmctrl", "-i", "-r", wid, "-b", "remove,hidden"], check=True)
        subprocess.run(["wmctrl", "-i", "-a", wid], check=True)
        self.assertTrue(wait_for(viewable, 5), "not shown again")
        self.full_screen_window("fullscreen-video-3")
        self.assertTrue(wait_for(lambda: not viewable(), 3), "a full-screen window no longer hides it")

    def test_without_a_tray_start_minimised_starts_on_the_taskbar(self):
        w = self.widget(["--no-probes"], window_json={"prefs": {"startMinimized": True}}).start()
        self.assertTrue(wait_for(lambda: widget_window_id() and "Iconic" in subprocess.run(
            ["xprop", "-id", widget_window_id(), "WM_STATE"], capture_output=True, text=True, timeout=5).stdout, 10),
            "not started minimised")
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", net_wm_state())
        self.assertIsNone(w.proc.poll())

    def test_close_fades_out_and_exits(self):
        w = self.widget().start()
        self.assertTrue(wait_for(viewable, 10))
        w.send("close")
        self.assertEqual(w.proc.wait(10), 0)


if __name__ == "__main__":
    # TEQO_GUI_SUITE=wm runs the window-manager cases (they need their own display).
    # TEQO_GUI_CASES (a regular expression) runs only the cases whose names match.
    suite = WindowManagerTest if os.environ.get("TEQO_GUI_SUITE") == "wm" else WindowTest
    cases = unittest.defaultTestLoader.loadTestsFromTestCase(suite)
    if os.environ.get("TEQO_GUI_CASES"):
        wanted = re.compile(os.environ["TEQO_GUI_CASES"])
        cases = unittest.TestSuite(c for c in cases if wanted.search(c.id().split(".")[-1]))
    runner = unittest.TextTestRunner(verbosity=2)
    result = runner.run(cases)
    sys.exit(0 if result.wasSuccessful() else 1)
