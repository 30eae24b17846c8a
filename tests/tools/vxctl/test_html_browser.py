#!/usr/bin/env python3
"""vxctl's HTML report in a real browser.

Renders the report fixtures with htmlreport_render, checks each page's
markup with Python's HTML parser, and loads it in headless Chromium, driven
over the DevTools protocol on a pipe (--remote-debugging-pipe), at phone
and desktop widths. Checks: no console message, exception or log entry of
level error; no request but the page itself; the plots present, drawn and
titled; no script; hostile texts shown as text; no horizontal overflow and
readable plot text at 390 px; print media light with plots kept whole; dark
mode dark on screen. Screenshots land in $VX_BUILD/html-report/.

Runs in a private network namespace, so the browser has no network at all.
Skips (77) only when no Chromium is installed and none can be installed.
"""
import base64
import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from vxtest import BUILD, SRC, check, eq, finish

RENDER = os.path.join(BUILD, "tests", "htmlreport_render")
FIXTURES = os.path.join(SRC, "tests", "tools", "vxctl", "fixtures")
OUT = os.path.join(BUILD, "html-report")
TMP = tempfile.mkdtemp(prefix="vxhtml.")

# fixture -> plots (svg role="img") expected on its page
PAGES = {
    "udp_delay_2streams": 4,
    "tcp": 1,
    "tcp_parallel": 1,
    "plan_failed": 4,
    "odd": None,  # whatever the renderer made of it: the browser must agree
    "empty": 0,
}
HOSTILE = "<script>alert('agent')</script>"


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Structure(html.parser.HTMLParser):
    """Collects markup faults: elements closed out of order or left open,
    scripts."""
    VOID = {"meta", "br", "img", "link", "input", "hr", "col", "wbr", "area", "base", "embed", "source", "track"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.faults, self.svgs = [], [], 0

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self.faults.append("script element")
        if tag == "svg" and ("role", "img") in attrs:
            self.svgs += 1
        for k, v in attrs:
            if k in ("src", "href") or (v and ("http:" in v or "https:" in v)):
                self.faults.append(f"<{tag} {k}={v!r}>")
        if tag not in self.VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        if tag in ("svg", "script", "div", "p", "table"):
            self.faults.append(f"<{tag}/> self-closed")

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.faults.append(f"</{tag}> closes {self.stack[-1] if self.stack else 'nothing'}")
        else:
            self.stack.pop()


def structure(text):
    p = Structure()
    p.feed(text)
    p.close()
    faults = p.faults + [f"<{t}> not closed" for t in p.stack]
    return faults, p.svgs


class Browser:
    """Headless Chromium spoken to over the DevTools protocol on a pipe:
    the browser reads commands on fd 3 and writes replies and events on
    fd 4, each a JSON text ended by a NUL byte."""

    def __init__(self, exe):
        self.log = open(os.path.join(TMP, "chromium.log"), "w")
        args = [exe, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--hide-scrollbars", "--mute-audio",
                "--user-data-dir=" + os.path.join(TMP, "profile"), "--remote-debugging-pipe",
                "--enable-logging=stderr", "--v=0", "about:blank"]
        # The pipes become fds 3 and 4 of the browser; its stdout joins the log.
        self.proc = subprocess.Popen(["sh", "-c", 'exec "$@" 3<&0 4>&1 0</dev/null 1>&2', "sh"] + args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def _read_message(self, deadline):
        import select
        while b"\0" not in self.buf:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no answer from the browser")
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
                if not chunk:
                    raise EOFError("the browser closed its pipe")
                self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, timeout=30, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        self.proc.stdin.write(json.dumps(msg).encode() + b"\0")
        self.proc.stdin.flush()
        deadline = time.time() + timeout
        while True:
            m = self._read_message(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, method, timeout=30):
        deadline = time.time() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    def open_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable")

    def eval(self, expr):
        r = self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True})
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expr}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def load(self, url, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def screenshot(self, path):
        size = self.call("Page.getLayoutMetrics")["cssContentSize"]
        r = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True, "clip": {
            "x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
        data = base64.b64decode(r["data"])
        with open(path, "wb") as f:
            f.write(data)
        return struct.unpack(">II", data[16:24])  # PNG IHDR: width, height

    def problems(self):
        """Console errors, exceptions, error log entries and requests for
        anything but file: pages since the last call."""
        out, rest = [], []
        for e in self.events:
            m, p = e.get("method"), e.get("params", {})
            if m == "Runtime.exceptionThrown":
                out.append("exception: " + json.dumps(p.get("exceptionDetails", {}))[:300])
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert", "warning"):
                out.append("console %s: %s" % (p["type"], json.dumps(p.get("args"))[:300]))
            elif m == "Log.entryAdded" and p.get("entry", {}).get("level") in ("error", "warning"):
                out.append("log %s: %s" % (p["entry"]["level"], p["entry"].get("text", "")[:300]))
            elif m == "Network.requestWillBeSent" and not p.get("request", {}).get("url", "").startswith("file:"):
                out.append("request: " + p["request"]["url"][:300])
            else:
                rest.append(e)
        self.events = rest
        return out

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=10)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# Measured in the page after load.
PROBE = """(() => {
  const svgs = [...document.querySelectorAll('svg[role="img"]')];
  const plots = svgs.map(s => {
    const r = s.getBoundingClientRect();
    const t = s.querySelector(':scope > title'), d = s.querySelector(':scope > desc');
    const label = (s.getAttribute('aria-labelledby') || '').split(' ').map(i => document.getElementById(i));
    const tick = s.querySelector('text');
    return {w: r.width, h: r.height, right: r.right, title: t ? t.textContent : '', desc: d ? d.textContent : '',
            labelled: label.length == 2 && label.every(e => e && s.contains(e)),
            marks: s.querySelectorAll('path, rect, circle').length,
            tickPx: tick ? tick.getBoundingClientRect().height : 0};
  });
  const body = getComputedStyle(document.body);
  const fig = document.querySelector('figure');
  return {plots, scripts: document.scripts.length, text: document.body.innerText,
          scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth,
          bg: body.backgroundColor, fg: body.color, figBreak: fig ? getComputedStyle(fig).breakInside : null,
          external: [...document.querySelectorAll('[src], [href], link, iframe, object, embed, img')].length};
})()"""


def dark(rgb):
    nums = [int(x) for x in rgb[rgb.index("(") + 1:rgb.index(")")].split(",")[:3]]
    return sum(nums) < 3 * 100


def main():
    exe = find_browser()
    if not exe:
        # The suite installs it (scripts/packages.d/browser.txt); inside the
        # test's private network this can only work from a local mirror.
        subprocess.run([os.path.join(SRC, "scripts", "deps.sh"), "browser"], capture_output=True)
        exe = find_browser()
    if not exe:
        print("SKIP: no Chromium (package chromium) is installed and none could be installed; "
              "the HTML report was not checked in a browser")
        shutil.rmtree(TMP, ignore_errors=True)
        sys.exit(77)
    os.makedirs(OUT, exist_ok=True)

    pages = {}
    for name in PAGES:
        src = os.path.join(FIXTURES, name + ".json")
        if name == "empty":
            src = os.path.join(TMP, "empty.json")
            with open(src, "w") as f:
                f.write("{}")
        dst = os.path.join(OUT, name + ".html")
        r = subprocess.run([RENDER, src, dst], capture_output=True, text=True, timeout=60)
        eq(r.returncode, 0, f"{name}: rendered ({r.stderr.strip()})")
        with open(dst, encoding="utf-8") as f:
            text = f.read()
        faults, svgs = structure(text)
        eq(faults, [], f"{name}: markup")
        if PAGES[name] is not None:
            eq(svgs, PAGES[name], f"{name}: plots in the markup")
        pages[name] = (dst, svgs)

    b = Browser(exe)
    try:
        b.open_page()
        for name, (path, svgs) in pages.items():
            url = "file://" + path
            for view, width, height, mobile in (("phone", 390, 844, True), ("desktop", 1100, 900, False)):
                what = f"{name} ({view})"
                b.load(url, width, height, mobile)
                p = b.eval(PROBE)
                eq(b.problems(), [], f"{what}: console, log and network quiet")
                eq(len(p["plots"]), svgs, f"{what}: plots in the DOM")
                for k, plot in enumerate(p["plots"]):
                    check(plot["w"] > 100 and plot["h"] > 60, f"{what}: plot {k} drawn at {plot['w']}x{plot['h']}")
                    check(plot["right"] <= width + 0.5, f"{what}: plot {k} within the window")
                    check(plot["title"] and plot["desc"] and plot["labelled"], f"{what}: plot {k} titled: {plot}")
                    check(plot["marks"] >= 2, f"{what}: plot {k} has marks")
                    if view == "phone":
                        check(plot["tickPx"] >= 10, f"{what}: plot {k} tick text {plot['tickPx']:.1f} px high")
                eq(p["scripts"], 0, f"{what}: no scripts")
                eq(p["external"], 0, f"{what}: no elements that load anything")
                # (A phone widens its layout to overflowing content, so the
                # width to hold is the device's, not innerWidth.)
                check(p["scrollWidth"] <= width and p["innerWidth"] == width,
                      f"{what}: no horizontal overflow ({p['scrollWidth']}, {p['innerWidth']} > {width})")
                check(not dark(p["bg"]), f"{what}: light background {p['bg']}")
                w, _ = b.screenshot(os.path.join(OUT, f"{name}-{view}.png"))
                eq(w, width, f"{what}: screenshot width")
                if name == "plan_failed":
                    check(HOSTILE in p["text"], f"{what}: hostile agent name shown as text")
                    check("1 flow failed." in p["text"], f"{what}: failure announced")
            # Dark on screen when asked for; light in print, plots kept whole.
            b.call("Emulation.setEmulatedMedia", {"media": "", "features": [
                {"name": "prefers-color-scheme", "value": "dark"}]})
            p = b.eval(PROBE)
            check(dark(p["bg"]) and not dark(p["fg"]), f"{name}: dark mode on screen ({p['bg']} / {p['fg']})")
            b.call("Emulation.setEmulatedMedia", {"media": "print", "features": [
                {"name": "prefers-color-scheme", "value": "dark"}]})
            p = b.eval(PROBE)
            check(not dark(p["bg"]) and dark(p["fg"]), f"{name}: print is dark on light ({p['bg']} / {p['fg']})")
            if p["figBreak"] is not None:
                eq(p["figBreak"], "avoid", f"{name}: print keeps a plot on one page")
            pdf = b.call("Page.printToPDF", {"printBackground": False}, timeout=60)
            check(base64.b64decode(pdf["data"]).startswith(b"%PDF"), f"{name}: prints")
            b.call("Emulation.setEmulatedMedia", {"media": "", "features": []})
            eq(b.problems(), [], f"{name}: quiet in dark mode and print")
    finally:
        b.close()
        b.log.close()
        shutil.rmtree(TMP, ignore_errors=True)
    print("screenshots:", OUT)
    finish()


if __name__ == "__main__":
    main()
