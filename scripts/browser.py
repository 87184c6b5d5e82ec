"""Headless Chromium for the end-to-end tests, driven by playwright-core through driver/browser.mjs.

The driver speaks one JSON object a line over its stdin and stdout; every wait here has a deadline, so
a browser that is slow to start on a busy machine costs time up to the budget, never a hang."""

import http.server
import json
import os
import queue
import shutil
import subprocess
import threading
import time

DRIVER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "driver")
DRIVER = os.path.join(DRIVER_DIR, "browser.mjs")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
NODE = shutil.which("node") or shutil.which("nodejs")
# Why a browser test cannot run here, or None.
MISSING = ("chromium is not installed (scripts/setup.sh installs it)" if not CHROMIUM else
           "node is not installed (scripts/setup.sh installs it)" if not NODE else
           "tests/e2e/driver/node_modules is missing (scripts/setup.sh runs npm ci there)"
           if not os.path.isdir(os.path.join(DRIVER_DIR, "node_modules", "playwright-core")) else None)


class HeadlessChromium:
    """A headless Chromium with one page, started within `budget` seconds; `extra_args` go on its
    command line. With `allowed_hosts`, the page reaches no other host: such requests are refused
    and listed by requests()."""

    def __init__(self, budget=60.0, extra_args=(), allowed_hosts=()):
        if MISSING:
            raise FileNotFoundError(MISSING)
        self.budget = budget
        setup = json.dumps({"allowed": list(allowed_hosts), "args": list(extra_args)})
        self.proc = subprocess.Popen([NODE, DRIVER, CHROMIUM, setup], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.answers = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.answers.put), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.errors.append), daemon=True).start()
        try:
            self.call("evaluate", expression="1")  # answered once the browser runs
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line)
        put(None)

    def call(self, cmd, budget=None, **params):
        self.proc.stdin.write(json.dumps({"cmd": cmd, **params}) + "\n")
        self.proc.stdin.flush()
        try:
            line = self.answers.get(timeout=budget or self.budget)
        except queue.Empty:
            raise TimeoutError(f"the browser did not answer {cmd} within {budget or self.budget} s") from None
        if line is None:
            raise RuntimeError("the browser driver ended: " + "".join(self.errors[-20:]))
        answer = json.loads(line)
        if not answer["ok"]:
            raise RuntimeError(f"{cmd}: {answer['error']}")
        return answer["value"]

    def open(self, url):
        self.call("open", url=url)

    def evaluate(self, expression):
        return self.call("evaluate", expression=expression)

    def click(self, selector):
        self.call("click", selector=selector)

    def screenshot(self, path, selector=None):
        self.call("screenshot", path=path, **({"selector": selector} if selector else {}))

    def page_errors(self):
        """The page's uncaught errors and console errors so far."""
        return self.call("errors")

    def viewport(self, width, height):
        self.call("viewport", width=width, height=height)

    def color_scheme(self, scheme):
        self.call("color_scheme", scheme=scheme)

    def key(self, key):
        self.call("key", key=key)

    def type(self, selector, text):
        self.call("type", selector=selector, text=text)

    def trace(self, seconds):
        """The renderer main thread's busy time over `seconds` of a performance trace:
        {"span_ms": ..., "main_ms": ..., "tasks": N}."""
        self.call("trace_start")
        time.sleep(seconds)
        return self.call("trace_stop", budget=max(self.budget, 120))

    def requests(self):
        """{"refused": [URL...], "hosts": [HOST:PORT...]}: what the page asked for."""
        return self.call("requests")

    def wait_for(self, expression, predicate, budget):
        """Evaluates the expression every 0.1 s until predicate(value) holds; returns the last value."""
        deadline = time.monotonic() + budget
        value = None
        while time.monotonic() < deadline:
            try:
                value = self.evaluate(expression)
            except RuntimeError:
                value = None  # the page is between documents
            if predicate(value):
                return value
            time.sleep(0.1)
        return value

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"cmd": "close"}) + "\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
        self.proc.wait(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PageServer:
    """Serves one page at "/" from a loopback address, on a free port, in a thread."""

    def __init__(self, address, html):
        body = html.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
