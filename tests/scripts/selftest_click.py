#!/usr/bin/env python3
"""The report's self-test as a person runs it in Chromium under its default autoplay policy:
the page opened as report.html#selftest, its first result read, then a real click (a trusted
input event, which is what the browser's autoplay policy asks for) on its "check again,
playing" button, and the second result read. Chromium is driven over --remote-debugging-pipe
(file descriptors 3 and 4, NUL-separated JSON), so that nothing listens on a port.

usage: selftest_click.py CHROMIUM URL PROFILE_DIR LOG [CHROMIUM_OPTION]...
Prints the first result, a line "-- after the click --", and the second result."""
import json
import os
import subprocess
import sys
import tempfile
import time

chromium, url, profile, log = sys.argv[1:5]
options = sys.argv[5:]
work = tempfile.mkdtemp(prefix="adp-cdp-")
into, out = os.path.join(work, "in"), os.path.join(work, "out")
os.mkfifo(into)
os.mkfifo(out)
with open(log, "ab") as err:
    browser = subprocess.Popen(
        ["bash", "-c", 'exec "$0" "$@" 3<"$CDP_IN" 4>"$CDP_OUT"', chromium,
         "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
         "--remote-debugging-pipe", *options, url],
        env=dict(os.environ, CDP_IN=into, CDP_OUT=out),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
# The opening order bash's redirections wait for: its fd 3 first, then fd 4.
to_browser = open(into, "wb", buffering=0)
from_browser = os.open(out, os.O_RDONLY)
pending = b""
last_id = 0
deadline = time.monotonic() + 90


def message():
    global pending
    while b"\0" not in pending:
        if time.monotonic() > deadline:
            raise SystemExit("the browser did not answer in time")
        chunk = os.read(from_browser, 1 << 16)
        if not chunk:
            raise SystemExit("the browser closed its pipe")
        pending += chunk
    text, pending = pending.split(b"\0", 1)
    return json.loads(text)


def call(method, params=None, session=None):
    global last_id
    last_id += 1
    request = {"id": last_id, "method": method, "params": params or {}}
    if session:
        request["sessionId"] = session
    to_browser.write(json.dumps(request).encode() + b"\0")
    while True:
        m = message()
        if m.get("id") == last_id:
            if "error" in m:
                raise SystemExit("%s: %s" % (method, m["error"]))
            return m["result"]


def evaluate(session, expression):
    r = call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
    return r["result"].get("value")


def result(session):
    """The self-test's text once its last line is there."""
    while time.monotonic() < deadline:
        text = evaluate(session, "document.getElementById('selftest')?.textContent || ''") or ""
        if "\nSELFTEST " in text or text.startswith("FAIL "):
            return text
        time.sleep(0.1)
    raise SystemExit("the self-test did not end in time")


try:
    page = None
    while page is None and time.monotonic() < deadline:
        pages = [t for t in call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
        page = pages[0] if pages else None
        time.sleep(0.05) if page is None else None
    session = call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})[
        "sessionId"]
    print(result(session))
    box = evaluate(session, "(() => { const r = document.getElementById('selftest-again')"
                   ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
    for kind in ("mousePressed", "mouseReleased"):
        call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                          "button": "left", "clickCount": 1}, session)
    print("-- after the click --")
    print(result(session))
    call("Browser.close")
finally:
    try:
        browser.wait(timeout=20)
    except subprocess.TimeoutExpired:
        browser.kill()
    for f in (into, out):
        os.unlink(f)
    os.rmdir(work)
