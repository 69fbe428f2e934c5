// A model-based test of a download's life (fast-check): random sequences of
// what happens to downloads (reported, bytes arriving, the host's every
// word, the user cancelling, resuming, erasing or answering, the background
// restarted at any point, storage full, the last private window closing)
// against the background as the browser runs it, with each browser's own
// download rules (fake-browser.mjs: Chromium's, and Firefox's with its
// interrupted-before-bytes pause). After each sequence every host still
// running answers, every question is answered and the network finishes
// what runs; then:
// - every download ended in exactly one place, the browser or Tarnwick (or
//   nowhere, only where the user cancelled it or its private window
//   closed; where the user answered a question nobody could know, where the
//   user said);
// - none is left paused or unfinished in the browser, none asked twice;
// - nothing of a private window after its last one closed;
// - no value the organisation set overridden (its file types and size);
// - the held records within their budget.
// Sequences it once found that broke one of these are kept as table cases.
import assert from "node:assert/strict";
import { test } from "node:test";
import fc from "fast-check";

import { lifeOf, settled, watchSteps } from "../src/background/owner.js";
import { REQUESTS } from "../src/browser/messaging.js";
import { LONGEST_RECORDED_URL, MAX_HELD, STATE } from "../src/rules/download-life.js";
import { ask, boot, clickWithKeys, restart, sends } from "./background.mjs";
import { reportDownload, startDownload } from "./fake-browser.mjs";

const WORDS = ["started", "duplicate", "not-installed", "too-old", "not-started", "not-delivered", "unknown", "no-member", "garbage", "missing"];
const DELIVERED = new Set(["started", "duplicate", "no-member"]);

function replyOf(word) {
  if (word === "no-member") return { text: "OK" }; // an older host
  if (word === "garbage") return { text: "busy" };
  if (word === "missing") return new Error("Specified native messaging host not found.");
  return { text: "OK", handover: word };
}

const slot = fc.integer({ min: 0, max: 3 });
const COMMANDS = fc.oneof(
  { weight: 4, arbitrary: fc.record({ do: fc.constant("start"), slot, bytes: fc.boolean(), private: fc.boolean(), exe: fc.boolean(), force: fc.boolean() }) },
  { weight: 3, arbitrary: fc.record({ do: fc.constant("progress"), slot, finish: fc.boolean() }) },
  { weight: 4, arbitrary: fc.record({ do: fc.constant("host"), word: fc.constantFrom(...WORDS), delivered: fc.boolean() }) },
  { weight: 2, arbitrary: fc.record({ do: fc.constant("cancel"), slot }) },
  { weight: 2, arbitrary: fc.record({ do: fc.constant("resume"), slot }) },
  { weight: 1, arbitrary: fc.record({ do: fc.constant("erase"), slot }) },
  { weight: 2, arbitrary: fc.record({ do: fc.constant("answer"), choice: fc.constantFrom("browser", "tarnwick"), button: fc.boolean() }) },
  { weight: 2, arbitrary: fc.record({ do: fc.constant("restart"), delivered: fc.boolean() }) },
  { weight: 1, arbitrary: fc.record({ do: fc.constant("storage"), full: fc.boolean() }) },
  { weight: 1, arbitrary: fc.record({ do: fc.constant("closePrivate") }) },
);
const SETUP = fc.record({ firefox: fc.boolean(), managed: fc.boolean(), always: fc.boolean() });

let runs = 0;

// One sequence against a fresh background; throws where a promise is broken.
async function run(setup, commands) {
  const browser = await boot({ firefox: setup.firefox, quick: true, seed: (runs += 1) });
  await browser.storage.sync.set({ privateWindows: true, minSizeMiB: 0, ...(setup.always ? { "siteRule.files.example": "always" } : {}) });
  if (setup.managed) browser.storage.managedValues = { fileTypes: ["zip"], minSizeMiB: 1 };
  browser.fire("storage.onChanged", {}, "sync");
  const pending = []; // hosts asked: { url, resolve, lost }
  browser.hostAnswer = (message) => new Promise((resolve) => pending.push({ url: message.text.split("%0D%0A")[1], resolve, lost: false }));
  const model = new Map(); // url -> what the model knows of that download
  const slots = [null, null, null, null]; // slot -> url
  const askedIds = new Map(); // id -> times the user was asked
  const stop = watchSteps(({ id, effects }) => {
    if (effects.some((e) => e.do === "ask-user")) askedIds.set(id, (askedIds.get(id) ?? 0) + 1);
  });
  let privateOpen = true;
  let nextId = 1;
  const reported = new Set();
  const idOf = (url) => model.get(url)?.id;
  const current = (url) => browser.downloadsMap.get(idOf(url));
  // Downloads the extension started (given back by starting again) are
  // reported as the browser reports every download.
  const reportNew = () => {
    for (const d of browser.downloadsMap.values()) {
      if (reported.has(d.id)) continue;
      reported.add(d.id);
      reportDownload(browser, { ...d });
    }
  };
  const settle = async () => {
    reportNew();
    await settled({ withHosts: false });
    reportNew();
    await settled({ withHosts: false });
  };
  const answerHost = async (entry, word, delivered) => {
    const m = model.get(entry.url);
    if (m && (DELIVERED.has(word) || (word === "unknown" && delivered))) m.tarnwick = true;
    entry.resolve(replyOf(word));
  };

  try {
    for (const c of commands) {
      const url = slots[c.slot];
      const d = url ? current(url) : null;
      switch (c.do) {
        case "start": {
          if (url || (c.private && !privateOpen)) break;
          const id = nextId++;
          const u = `https://files.example/dl/${id}.${c.exe ? "exe" : "zip"}`;
          slots[c.slot] = u;
          const exe = c.exe;
          model.set(u, { id, private: c.private, exe, tarnwick: false, cancelled: false, choice: null, closed: false });
          sends(browser, u, { tabId: c.private ? 2 : 1, ago: 20 }); // its own request
          if (c.force) clickWithKeys(browser, u, { alt: true, shift: true }, { tabId: c.private ? 2 : 1, incognito: c.private });
          reported.add(id);
          const item = startDownload(browser, { id, url: u, incognito: c.private, bytesReceived: c.bytes ? 1024 : 0, mime: exe ? "application/x-msdownload" : "application/zip", ...(exe ? { fileSize: 2048, totalBytes: 2048 } : {}) });
          reportDownload(browser, item);
          break;
        }
        case "progress":
          if (d) browser.downloads.progress(d.id, { finish: c.finish });
          break;
        case "host": {
          const entry = pending.find((p) => !p.lost && !p.done);
          if (entry) {
            entry.done = true;
            await answerHost(entry, c.word, c.delivered);
          }
          break;
        }
        case "cancel":
          // A download the bridge paused before its bytes (Firefox) shows
          // cancelled already: the user can only retry or remove it.
          if (d && d.state !== "complete" && !(d.state === "interrupted" && !d.paused)) {
            model.get(url).cancelled = true;
            browser.downloads.userCancels(d.id);
          }
          break;
        case "resume":
          if (d && d.state !== "complete" && (d.paused || d.state === "interrupted") && !model.get(url).cancelled) {
            if (lifeOf(d.id)?.state === STATE.askedUser) model.get(url).choice = "browser";
            browser.downloads.userResumes(d.id);
          }
          break;
        case "erase":
          if (d && d.state !== "complete") {
            model.get(url).cancelled = true;
            browser.downloads.userCancels(d.id);
            await browser.downloads.erase({ id: d.id });
          }
          break;
        case "answer": {
          const waiting = await ask(browser, { request: REQUESTS.waitingHandOvers }, { incognito: true });
          const asked = waiting.filter((w) => w.asked);
          if (!asked.length) break;
          const targets = c.button && !setup.firefox ? asked : [asked[0]];
          for (const w of targets) {
            const m = model.get(w.url) ?? [...model.values()].find((x) => x.id === w.id);
            if (m && !m.cancelled) m.choice = c.choice;
          }
          if (c.button && !setup.firefox) browser.fire("notifications.onButtonClicked", "qav-bridge-held", c.choice === "browser" ? 0 : 1);
          else await ask(browser, { request: REQUESTS.resolveHeld, id: asked[0].id, choice: c.choice });
          break;
        }
        case "restart":
          // The hosts the earlier background asked go on; whether they deliver, nobody learns.
          for (const entry of pending) {
            if (entry.done || entry.lost) continue;
            entry.lost = true;
            if (c.delivered && model.get(entry.url)) model.get(entry.url).tarnwick = true;
          }
          await restart(browser, { ready: false });
          reported.clear();
          for (const id of browser.downloadsMap.keys()) reported.add(id);
          break;
        case "storage":
          browser.storage.session.full = c.full;
          browser.storage.local.full = c.full;
          break;
        case "closePrivate":
          if (!privateOpen) break;
          privateOpen = false;
          // The browser ends the private session's downloads.
          for (const x of browser.downloadsMap.values()) {
            if (!x.incognito) continue;
            if (model.get(x.url)) model.get(x.url).closed = true;
            browser.downloadsMap.delete(x.id);
            browser.fire("downloads.onErased", x.id);
          }
          for (const m of model.values()) if (m.private) m.closed = true;
          browser.windowsList = browser.windowsList.filter((w) => !w.incognito);
          browser.fire("windows.onRemoved", 2);
          await settle();
          assertNothingPrivate(browser);
          break;
        default:
          break;
      }
      await settle();
      assertBudget(browser);
    }

    // The end: storage works, every host answers (one still running after
    // a restart is lost), every question is answered, the network finishes.
    browser.storage.session.full = false;
    browser.storage.local.full = false;
    for (const entry of pending) {
      if (entry.done || entry.lost) continue;
      entry.done = true;
      await answerHost(entry, "not-delivered", false);
      await settle();
    }
    for (let round = 0; round < 3; round += 1) {
      const waiting = await ask(browser, { request: REQUESTS.waitingHandOvers }, { incognito: true });
      for (const w of waiting.filter((x) => x.asked)) {
        const m = model.get(w.url) ?? [...model.values()].find((x) => x.id === w.id);
        if (m && !m.choice) m.choice = "browser";
        await ask(browser, { request: REQUESTS.resolveHeld, id: w.id, choice: "browser" });
        await settle();
      }
    }
    for (let round = 0; round < 3; round += 1) {
      for (const x of [...browser.downloadsMap.values()]) browser.downloads.progress(x.id, { finish: true });
      await settle();
    }

    for (const [u, m] of model) {
      const copies = [...browser.downloadsMap.values()].filter((x) => x.url === u);
      const inBrowser = copies.some((x) => x.state === "complete");
      const stuck = copies.filter((x) => x.state === "in_progress" || x.paused);
      const what = `${u} ${JSON.stringify(m)} ${JSON.stringify(copies)} life ${JSON.stringify(lifeOf(m.id))}`;
      assert.deepEqual(stuck, [], `left paused or unfinished: ${what}`);
      const atHost = browser.messagesToHost.some((msg) => msg.message.text.includes(u));
      if (setup.managed && m.exe) assert.ok(!atHost && !m.tarnwick, `the organisation's values overridden: ${what}`);
      if (m.closed) continue;
      if (m.cancelled) {
        assert.ok(!inBrowser, `cancelled by the user, yet in the browser: ${what}`);
        continue;
      }
      if (m.choice === "tarnwick") assert.ok(!inBrowser, `left to Tarnwick, yet in the browser: ${what}`);
      else if (m.choice === "browser") assert.ok(inBrowser, `kept in the browser, yet not there: ${what}`);
      else assert.equal(Number(inBrowser) + Number(m.tarnwick), 1, `not in exactly one place: ${what}`);
    }
    for (const [id, n] of askedIds) assert.ok(n <= 1, `download ${id} asked ${n} times`);
    // Nothing of a private window's download beyond the browser's session.
    const local = JSON.stringify(browser.storage.local.data);
    for (const [u, m] of model) if (m.private) assert.ok(!local.includes(u.split("/").pop()), `${u} in storage.local: ${local}`);
  } finally {
    stop();
  }
}

function assertNothingPrivate(browser) {
  for (const area of [browser.storage.session.data, browser.storage.local.data]) {
    for (const [key, value] of Object.entries(area)) {
      if (key.startsWith("pending.")) assert.ok(!value.incognito, `a private window's record outlived it: ${key}`);
    }
  }
}

function assertBudget(browser) {
  const records = [browser.storage.session.data, browser.storage.local.data].flatMap((a) => Object.entries(a).filter(([k]) => k.startsWith("pending.")));
  assert.ok(records.length <= MAX_HELD, `held records: ${records.length}`);
  for (const [key, value] of records) assert.ok(JSON.stringify(value).length <= LONGEST_RECORDED_URL * 2 + 2048, `record ${key} too long`);
}

// Sequences fast-check once shrank to a broken promise, kept as cases.
const FOUND = [
  ["Chromium: held, then the background restarts", { firefox: false, managed: false, always: false },
    [{ do: "start", slot: 0, bytes: false, private: false, exe: false, force: false }, { do: "restart", delivered: false }]],
  ["Chromium: answers around restarts and a second download", { firefox: false, managed: false, always: false },
    [{ do: "start", slot: 0, bytes: false, private: false, exe: false, force: false }, { do: "restart", delivered: false },
      { do: "start", slot: 1, bytes: false, private: false, exe: false, force: false }, { do: "answer", choice: "browser", button: false },
      { do: "restart", delivered: false }, { do: "answer", choice: "tarnwick", button: false }]],
  ["Chromium: a full storage, then two restarts: asked once", { firefox: false, managed: false, always: false },
    [{ do: "start", slot: 0, bytes: false, private: false, exe: false, force: false }, { do: "storage", full: true },
      { do: "restart", delivered: false }, { do: "restart", delivered: false }]],
  ["Chromium: resumed while the host runs, whose answer is lost with a restart", { firefox: false, managed: false, always: false },
    [{ do: "start", slot: 0, bytes: false, private: false, exe: false, force: false }, { do: "resume", slot: 0 }, { do: "restart", delivered: true }]],
  ["Chromium: resumed while the host runs, its answer lost, then bytes arrive", { firefox: false, managed: false, always: false },
    [{ do: "start", slot: 3, bytes: false, private: false, exe: false, force: false }, { do: "resume", slot: 3 },
      { do: "restart", delivered: true }, { do: "progress", slot: 3, finish: false }]],
];

test("sequences once found: each download in exactly one place", async () => {
  for (const [what, setup, commands] of FOUND) {
    try {
      await run(setup, commands);
    } catch (error) {
      assert.fail(`${what}: ${error.message}`);
    }
  }
});

test("random sequences of events: each download in exactly one place, none left paused or asked twice, nothing private kept, the organisation's values hold", async () => {
  await fc.assert(fc.asyncProperty(SETUP, fc.array(COMMANDS, { maxLength: 24 }), run), {
    numRuns: Number(process.env.MODEL_RUNS ?? 200),
    seed: process.env.MODEL_SEED ? Number(process.env.MODEL_SEED) : undefined,
  });
});
