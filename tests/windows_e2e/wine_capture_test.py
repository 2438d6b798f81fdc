#!/usr/bin/env python3
"""A capture under Wine as a person makes it, on the leg's Xvfb display.

A Wine window shows a subtitle, another Wine window holds the focus, and
Ctrl+Shift+S typed through XTEST reaches the engine's low-level keyboard hook.
The engine reads the subtitle with PP-OCR (onnxruntime.dll), translates it
through loopback stand-ins and shows its panel, whose screenshot Tesseract
reads back. The focused window keeps the focus and gets every key.

usage: wine_capture_test.py BIN_DIR WINE TESSERACT
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import urllib.parse

BIN_DIR, WINE, TESSERACT = sys.argv[1:4]
# Two words: the panel shows their two cards whole, unscrolled.
SENTENCE = "Brown fox"
TRANSLATIONS = {
    SENTENCE: "Kahverengi tilki",
    "brown": "kahverengi",
    "fox": "tilki",
}
SUBTITLE = (60, 760, 900, 90)  # x, y, width, height on the screen
KEYS_WINDOW = (420, 60, 420, 260)  # clear of the panel
STEP_TIMEOUT = 90
VK_S, VK_O, VK_K = 83, 79, 75

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
        print("FAILED: " + message, flush=True)
    return ok


def wait_until(predicate, timeout=STEP_TIMEOUT, pause=0.25):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    return predicate()


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def google_reply(translated, source):
    return json.dumps([[[translated, source, None, None, 10]], None, "en"])


class StandIn:
    """A loopback HTTP stand-in answering GET with handler(path, query)."""

    def __init__(self, handler):
        self.queries = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                outer.queries.append(query)
                status, body = handler(url.path, query)
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def visible_windows():
    return xdotool("search", "--onlyvisible", "--name", "").split()


def geometry(window):
    out = xdotool("getwindowgeometry", "--shell", window)
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return {k: int(values.get(k.upper(), 0)) for k in ("x", "y", "width", "height")}


def fold(text):
    """Lower case without accents, ı as i: what Tesseract's reading is held to."""
    text = text.replace("ı", "i").replace("İ", "I")
    return "".join(c for c in unicodedata.normalize("NFKD", text) if not unicodedata.combining(c)).lower()


def main():
    if not os.environ.get("DISPLAY"):
        print("FAILED: no X display (tools/test-windows.sh starts one)")
        return 1
    work = tempfile.mkdtemp(prefix="tolvaro-wine-e2e-")
    translate = StandIn(
        lambda path, q: (200, google_reply(TRANSLATIONS.get(q.get("q", ""), "tr:" + q.get("q", "")), q.get("q", "")))
    )
    detect = StandIn(lambda path, q: (200, google_reply("x", q.get("q", ""))))
    dictionary = StandIn(lambda path, q: (404, "{}"))
    local_server = StandIn(lambda path, q: (200, '{"access_token":null,"user_id":null}'))
    tessdata = StandIn(lambda path, q: (404, "Not Found"))

    os.makedirs(work + "/data/Tolvaro")
    x, y, w, h = SUBTITLE
    with open(work + "/data/Tolvaro/config.json", "w") as f:
        json.dump({"capture_region": {"left": x, "top": y, "width": w, "height": h}, "ocr_languages": "eng"}, f)

    env = dict(os.environ)
    env.update(
        {
            "TOLVARO_TRANSLATE_URL": translate.url,
            "TOLVARO_DETECT_URL": detect.url,
            "TOLVARO_DICTIONARY_URL": dictionary.url,
            "TOLVARO_LOCAL_SERVER_URL": local_server.url,
            "TOLVARO_TESSDATA_URL": tessdata.url,
            "SUPABASE_URL": "http://127.0.0.1:9",
            "SUPABASE_ANON_KEY": "anon-key",
        }
    )
    # The suites' offscreen platform must not reach the engine: it shows real windows.
    for name in [n for n in env if n.startswith("WINEQT_")]:
        del env[name]
    helper = BIN_DIR + "/tolvaro-test-wine-window.exe"
    children = []

    def start(args, log_name):
        log = open(work + "/" + log_name, "w")
        p = subprocess.Popen([WINE, *args], env=env, cwd=work, stdout=log, stderr=subprocess.STDOUT)
        children.append(p)
        return p

    def log_of(name):
        with open(work + "/" + name, errors="replace") as f:
            return f.read()

    try:
        start([helper, "subtitle", *map(str, SUBTITLE), SENTENCE], "subtitle.log")
        keys_log = work + "/keys.log"

        def keys():
            try:
                with open(keys_log) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        start([helper, "keys", *map(str, KEYS_WINDOW), windows_path(keys_log)], "keys-window.log")
        check(wait_until(lambda: "ready" in log_of("subtitle.log") and "ready" in log_of("keys-window.log")),
              "the helper windows did not come up")
        keys_window = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Tolvaro key target$"))
        check(keys_window, "the key window is not on the display")
        before = set(visible_windows())

        started = time.monotonic()
        # Wine sets APPDATA from the prefix whatever the environment says:
        # cmd sets it to the case's folder for the engine it starts.
        # A batch file: cmd's own quoting of a command line given in pieces
        # does not survive Wine's.
        with open(work + "/engine.bat", "w", newline="") as f:
            f.write('@echo off\r\nset "APPDATA=%s"\r\n"%s" --engine\r\n' % (windows_path(work + "/data"),
                                                                            windows_path(BIN_DIR + "/tolvaro.exe")))
        start(["cmd", "/c", windows_path(work + "/engine.bat")], "engine.log")

        def panel():
            if "observing Ctrl+Shift+S" not in log_of("engine.log"):
                return None
            for window in set(visible_windows()) - before:
                g = geometry(window)
                if g["width"] >= 380 and g["height"] >= 320:
                    return window
            return None

        panel_window = wait_until(panel)
        start_to_panel = time.monotonic() - started
        if not check(panel_window, "the engine did not show its panel:\n" + log_of("engine.log")):
            return 1
        print("engine start to panel: %.1f s" % start_to_panel, flush=True)

        # The keys go to the focused Wine window, as a keyboard sends them.
        # Focused as a person does it, with a click: with no window manager,
        # Wine gives the keyboard to a window on its own input only (the X
        # focus stays on Wine's desktop), so the window's own account of its
        # focus is what counts. The engine brings its panel forward a few
        # times as it starts: clicked again until the focus stays 2 s.
        def focus_keys_window():
            x, y, w, h = KEYS_WINDOW
            for _ in range(5):
                xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
                xdotool("click", "1")
                if not wait_until(lambda: keys().rstrip().endswith("focus 1"), 5):
                    continue
                held_from = len(keys())
                time.sleep(2)
                if "focus 0" not in keys()[held_from:]:
                    return True
            return False

        check(focus_keys_window(), "the key window never kept the focus: %r" % keys())
        focused_at = len(keys())
        pressed = time.monotonic()
        xdotool("key", "--clearmodifiers", "ctrl+shift+s")

        captured = wait_until(lambda: re.search(r"Captured text: (.*)", log_of("engine.log")))
        check(captured and captured.group(1).strip() == SENTENCE,
              "captured %r, not %r:\n%s" % (captured and captured.group(1), SENTENCE, log_of("engine.log")))
        asked = lambda: {q.get("q") for q in translate.queries} >= set(TRANSLATIONS)
        check(wait_until(asked), "translations asked for: %r" % [q.get("q") for q in translate.queries])
        print("hot-key to translated: %.1f s" % (time.monotonic() - pressed), flush=True)

        # What a person sees: the sentence, its translation, a card per word.
        shot = work + "/panel.png"
        expected = [fold(SENTENCE), fold(TRANSLATIONS[SENTENCE])] + [
            fold(TRANSLATIONS[w]) for w in ("brown", "fox")]

        def panel_text():
            g = geometry(panel_window)
            subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (g["width"], g["height"], g["x"], g["y"]),
                            "-resize", "200%", shot], check=False)
            text = subprocess.run([TESSERACT, shot, "-", "-l", "eng+tur", "--psm", "4"], capture_output=True,
                                  text=True).stdout
            folded = fold(text)
            return text if all(e in folded for e in expected) and folded.count("ekle") >= 2 else None

        text = wait_until(panel_text, 30, 1.0)
        check(text, "the panel does not show the sentence, its translation and two cards (%s)" % shot)
        if text:
            print("panel read back:\n" + text, flush=True)

        # What is typed after the result is shown still reaches it.
        xdotool("key", "--clearmodifiers", "o", "k")
        check("key %d ctrl=1 shift=1" % VK_S in keys(), "the key window never got Ctrl+Shift+S: %r" % keys())
        check(wait_until(lambda: "key %d ctrl=0" % VK_O in keys() and "key %d ctrl=0" % VK_K in keys(), 10),
              "the key window did not get what was typed after the capture: %r" % keys())
        check("focus 0" not in keys()[focused_at:], "the key window lost the focus: %r" % keys())
        check(log_of("engine.log").count("Captured text: ") == 1, "one key stroke, more than one capture")
        check(panel_window in visible_windows(), "the engine's panel went away")
    finally:
        # The leg's own wineserver: these names are this case's programs.
        for image in ("tolvaro.exe", "tolvaro-test-wine-window.exe"):
            subprocess.run([WINE, "taskkill", "/f", "/im", image], env=env, capture_output=True)
        for p in children:
            p.kill()
            p.wait()
        if failures:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("0 passed, 1 failed")
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
