#!/usr/bin/env node
// Trusted input for the browser tests: a click on a page's link with keys
// held, as a user makes it (the browser marks such events trusted; a
// page's own script cannot); keys pressed and text typed into a page; a
// screenshot of a page; a page checked for every user (audit.mjs); a page
// opened in a new tab or closed (a browser without the driver page), or
// loaded and timed; and, in Chromium, the extension's service worker
// stopped, as the browser stops an idle one.
// With "serve", one connection takes many loads: each line of standard input
// is an address, each line of output its load's result (the benchmark's
// loads, timed without a process started and a connection made before each).
// Connects to the test's running browser with puppeteer-core (the
// extension's dev dependency): Chromium over CDP, Firefox over WebDriver
// BiDi.
//   node trusted.mjs '{"browser":"chromium","endpoint":"http://127.0.0.1:PORT","url":"...","selector":"#dl","keys":["Alt"]}'
//   node trusted.mjs '{"browser":"firefox","endpoint":"ws://127.0.0.1:PORT/session","url":"...","screenshot":"a.png"}'
//   node trusted.mjs '{"browser":"chromium","endpoint":"http://127.0.0.1:PORT","serve":true}' < addresses
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { audit } from "./audit.mjs";

const root = dirname(dirname(dirname(fileURLToPath(import.meta.url))));
const puppeteer = createRequire(join(root, "extension", "package.json"))("puppeteer-core");

const job = JSON.parse(process.argv[2]);
// Each stage as it is reached, on standard error: a job that fails or is
// ended for taking too long shows where it stood.
const began = Date.now();
const stage = (what) => process.stderr.write(`trusted: +${Date.now() - began} ms ${what}\n`);
// Timed loads follow no request and no issue: a driver that does asks the
// browser for an event per request of the page (Firefox keeps their
// bodies too), work that would fall into the times.
const quiet = job.serve ? { networkEnabled: false, issuesEnabled: false } : {};
// A job on one page at its address (Chromium): only that page's tab is
// attached to. Attaching to every tab readies each one's page in turn, which
// on a loaded browser with many tabs open takes long, or waits on a busy one.
const onePage = job.url && !job.open && !job.load && !job.serve && !job.stopWorker;
const onlyThatPage = (target) => (["page", "tab"].includes(target.type()) ? target.url() === job.url : target.type() === "browser");
const browser =
  job.browser === "chromium"
    ? await puppeteer.connect({
        browserURL: job.endpoint, defaultViewport: null, ...quiet,
        // A page that never acknowledges an input event fails the job in
        // 20 s, which the caller may make again, rather than at its bound.
        ...(onePage ? { targetFilter: onlyThatPage, protocolTimeout: 20_000 } : {}),
      })
    : await puppeteer.connect({
        browserWSEndpoint: job.endpoint, protocol: "webDriverBiDi", defaultViewport: null, ...quiet,
      });
// A new tab on the address, once its load event has fired; its own
// navigation timing (start to load event), and the tab closed.
async function load(url) {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: "load", timeout: 60_000 });
  const ms = await page.evaluate(() => {
    const n = performance.getEntriesByType("navigation")[0];
    return n.loadEventStart - n.startTime;
  });
  await page.close();
  return { loaded: url, ms };
}

async function serve() {
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let result;
    try {
      result = await load(line.trim());
    } catch (error) {
      result = { error: String(error?.message ?? error) };
    }
    process.stdout.write(JSON.stringify(result) + "\n");
  }
  return { served: true };
}

// Chromium's service workers whose address starts with `prefix`, as the
// browser lists its targets now.
async function serviceWorkers(session, prefix = "") {
  const { targetInfos } = await session.send("Target.getTargets");
  return targetInfos.filter((t) => t.type === "service_worker" && t.url.startsWith(prefix));
}

async function run() {
  if (job.serve) return serve();
  if (job.stopWorker) {
    // The worker's target, closed: the browser ends the worker.
    const session = await browser.target().createCDPSession();
    const worker = async () => (await serviceWorkers(session, job.stopWorker))[0];
    const found = await worker();
    if (!found) throw new Error(`no service worker at ${job.stopWorker}`);
    await session.send("Target.closeTarget", { targetId: found.targetId });
    let gone = false;
    for (let i = 0; i < 100 && !gone; i += 1) {
      gone = (await worker())?.targetId !== found.targetId;
      if (!gone) await new Promise((r) => setTimeout(r, 100));
    }
    return { stopped: found.url, gone };
  }
  if (job.load) return load(job.url);
  if (job.open) {
    // A new tab on the address, once its load event has fired.
    const page = await browser.newPage();
    await page.goto(job.url, { waitUntil: "load", timeout: 60_000 });
    return { opened: job.url };
  }
  let page = null;
  for (let i = 0; i < 100 && !page; i += 1) {
    page = (await browser.pages()).find((p) => p.url() === job.url) ?? null;
    if (!page) await new Promise((r) => setTimeout(r, 100));
  }
  if (!page) throw new Error(`no page at ${job.url}`);
  stage("page found");
  if (job.close) {
    await page.close();
    return { closed: job.url };
  }
  await page.bringToFront();
  stage("in front");
  if (job.screenshot) {
    await page.screenshot({ path: job.screenshot });
    return { screenshot: job.screenshot };
  }
  if (job.audit) return audit(browser, page, job.browser, job.audit);
  if (job.press) {
    // Focus on `selector` (where given), then each step: text typed, a key
    // pressed, or keys held down and let go ({ down: [...], up: [...] }).
    if (job.selector) {
      await page.waitForSelector(job.selector);
      await page.focus(job.selector);
    }
    for (const step of job.press) {
      if (step.type) await page.keyboard.type(step.type);
      for (const key of step.down ?? []) await page.keyboard.down(key);
      for (const key of step.up ?? []) await page.keyboard.up(key);
      if (step.key) await page.keyboard.press(step.key);
    }
    return { pressed: job.press.length, focused: await page.evaluate(() => document.activeElement?.id ?? "") };
  }
  await page.waitForSelector(job.selector);
  stage("link found");
  for (const key of job.keys) await page.keyboard.down(key);
  stage("keys down");
  await page.click(job.selector);
  stage("clicked");
  for (const key of [...job.keys].reverse()) await page.keyboard.up(key);
  return { clicked: job.selector, keys: job.keys };
}

// Chromium: puppeteer has the browser start every new service worker paused
// until it has attached to it, and lets it run only as it handles that
// attachment. A worker that starts as a job ends (the extension's, woken by
// the click the job made) would wait for a debugger that is gone, and with it
// every event and request of the extension. Before letting go, no new worker
// waits for this connection, and any that waits is let run.
async function releaseWorkers() {
  if (job.browser !== "chromium") return;
  await browser._connection
    .send("Target.setAutoAttach", { autoAttach: false, waitForDebuggerOnStart: false, flatten: true })
    .catch(() => {});
  const session = await browser.target().createCDPSession();
  for (const worker of await serviceWorkers(session)) {
    try {
      const { sessionId } = await session.send("Target.attachToTarget", { targetId: worker.targetId, flatten: true });
      await session.connection().session(sessionId)?.send("Runtime.runIfWaitingForDebugger");
      await session.send("Target.detachFromTarget", { sessionId });
    } catch {
      // ended meanwhile
    }
  }
  await session.detach().catch(() => {});
}

// Every job ends by disconnecting: Firefox keeps one WebDriver BiDi session
// at a time, and a session left open refuses the next job's.
stage("connected");
let result;
try {
  result = await run();
  stage("done");
} finally {
  await releaseWorkers().catch(() => {});
  stage("workers released");
  await browser.disconnect();
}
console.log(JSON.stringify(result));
process.exit(0);
