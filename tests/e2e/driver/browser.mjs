// Headless Chromium for the end-to-end tests, driven by playwright-core (which downloads no
// browser: it starts the one given). The test talks to it over stdin and stdout, one JSON object a
// line each way, so that a test in any language can use it (tests/e2e/browser.py does):
//
//   node browser.mjs CHROMIUM '{"allowed": [HOST...], "args": [CHROMIUM_ARG...]}'
//
// With allowed hosts, every request to another host is refused before it leaves and remembered
// ("requests" lists them), and the browser resolves no name but localhost, so nothing reaches
// the internet. Commands, each answered {"ok": true, "value": ...} or {"ok": false, "error": "..."}:
//   {"cmd": "open", "url": U}                          load U, wait for its DOM
//   {"cmd": "evaluate", "expression": E}               the value of E in the page (awaited when a promise)
//   {"cmd": "click", "selector": S}                    click the first element S names
//   {"cmd": "screenshot", "path": P, "selector": S?}   a PNG of the page, or of one element
//   {"cmd": "requests"}                                {"refused": [URL...], "hosts": [HOST:PORT...]}
//   {"cmd": "errors"}                                  the page's uncaught errors and console errors so far
//   {"cmd": "viewport", "width": W, "height": H}       the page's size, CSS pixels
//   {"cmd": "color_scheme", "scheme": "dark"|"light"}  the system's preference the page sees
//   {"cmd": "key", "key": K}                           press a key (as Playwright names it) on the page
//   {"cmd": "type", "selector": S, "text": T}          fill the field S with T, as typed
//   {"cmd": "trace_start"}                             start a performance trace of the page
//   {"cmd": "trace_stop"}                              end it: {"span_ms": ..., "main_ms": ...}, the
//                                                      renderer main thread's busy time in its tasks
//   {"cmd": "close"}

import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [executablePath, setup = "{}"] = process.argv.slice(2);
if (!executablePath) {
  process.stderr.write('usage: node browser.mjs CHROMIUM \'{"allowed": [HOST...], "args": [ARG...]}\'\n');
  process.exit(2);
}
const { allowed = [], args: extraArgs = [] } = JSON.parse(setup);

const args = ["--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
  "--disable-extensions", "--mute-audio", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--disable-domain-reliability", "--no-pings"];
if (allowed.length) args.push("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1");
args.push(...extraArgs);

const browser = await chromium.launch({ executablePath, headless: true, args, chromiumSandbox: false });
const context = await browser.newContext({ viewport: { width: 1280, height: 760 }, deviceScaleFactor: 1 });
const page = await context.newPage();

const hosts = new Set();   // host:port of every request the page made
const refused = [];        // URLs of requests to hosts not allowed
const errors = [];         // the page's uncaught errors and console errors
page.on("pageerror", (e) => errors.push(String(e.message || e)));
page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
const allowedHost = (url) => url.protocol === "data:" || url.protocol === "blob:" || allowed.includes(url.hostname);
page.on("request", (request) => {
  const url = new URL(request.url());
  if (url.host) hosts.add(url.host);
});
if (allowed.length) {
  await context.route((url) => !allowedHost(url), (route) => {
    refused.push(route.request().url());
    return route.abort("blockedbyclient");
  });
}

const commands = {
  async open({ url }) {
    await page.goto(url, { waitUntil: "domcontentloaded", timeout: 30000 });
  },
  async evaluate({ expression }) {
    return page.evaluate(expression);
  },
  async click({ selector }) {
    await page.click(selector, { timeout: 10000 });
  },
  async screenshot({ path, selector }) {
    await (selector ? page.locator(selector).first() : page).screenshot({ path, timeout: 30000 });
  },
  async requests() {
    return { refused, hosts: [...hosts].sort() };
  },
  async errors() {
    return errors;
  },
  async viewport({ width, height }) {
    await page.setViewportSize({ width, height });
  },
  async color_scheme({ scheme }) {
    await page.emulateMedia({ colorScheme: scheme });
  },
  async key({ key }) {
    await page.keyboard.press(key);
  },
  async type({ selector, text }) {
    await page.fill(selector, text, { timeout: 10000 });
  },
  async trace_start() {
    await browser.startTracing(page, { categories: ["toplevel", "devtools.timeline"] });
    traceStart = performance.now();
  },
  async trace_stop() {
    const span = performance.now() - traceStart;
    return { span_ms: span, ...mainThreadTime(JSON.parse((await browser.stopTracing()).toString())) };
  },
};

let traceStart = 0;  // ms (performance.now()) when the trace began

// The time the renderer's main thread spent in its top-level tasks over a trace (nested tasks
// counted once), ms.
function mainThreadTime(trace) {
  const events = trace.traceEvents || trace;
  const main = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" &&
                                            e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  // Chromium names its top-level task "ThreadControllerImpl::RunTask" (older ones "RunTask").
  const tasks = events.filter((e) => e.ph === "X" && typeof e.dur === "number" && main.has(`${e.pid}:${e.tid}`) &&
                                     (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask"));
  tasks.sort((a, b) => a.ts - b.ts);
  let busy = 0;
  const until = new Map();  // per thread: where its last counted task ended
  for (const t of tasks) {
    const key = `${t.pid}:${t.tid}`;
    const end = t.ts + t.dur;
    const before = until.get(key) ?? -Infinity;
    if (end <= before) continue;
    busy += end - Math.max(t.ts, before);
    until.set(key, end);
  }
  return { main_ms: busy / 1000, tasks: tasks.length };
}

const reply = (answer) => process.stdout.write(JSON.stringify(answer) + "\n");
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  let command;
  try {
    command = JSON.parse(line);
  } catch (e) {
    reply({ ok: false, error: `not JSON: ${e.message}` });
    continue;
  }
  if (command.cmd === "close") break;
  const run = commands[command.cmd];
  if (!run) {
    reply({ ok: false, error: `no command ${command.cmd}` });
    continue;
  }
  try {
    reply({ ok: true, value: (await run(command)) ?? null });
  } catch (e) {
    reply({ ok: false, error: String(e.message || e).split("\n")[0] });
  }
}
await browser.close();
