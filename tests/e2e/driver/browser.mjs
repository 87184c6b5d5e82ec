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
};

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
