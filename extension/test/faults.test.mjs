// Faults a user met, each at the level that shows it: the background as the
// browser runs it (main.js against the stand-in browser, its events fired
// as the browser fires them), with each browser's download rules.
import assert from "node:assert/strict";
import { test } from "node:test";

import { badgeProblem } from "../src/background/badge.js";
import { HELD_NOTIFICATION } from "../src/background/notifications.js";
import { lifeOf, settled } from "../src/background/owner.js";
import { REQUESTS } from "../src/browser/messaging.js";
import { MANAGED_WAIT_MS } from "../src/browser/settings.js";
import { BUDGETS, itemSize, LONGEST_STORED_CLICK_URL } from "../src/rules/budget.js";
import { ask, boot, clickWithKeys, quiet, restart, sends, startBackground, wait } from "./background.mjs";
import { fakeBrowser, reportDownload, startDownload } from "./fake-browser.mjs";

let nextId = 700;
const newId = () => (nextId += 1);
const downloadsStarted = (browser) => browser.calls.filter(([name]) => name === "download").map(([, options]) => options);
const heldPaused = { state: "in_progress", paused: true, canResume: true };
const firefoxBeforeBytes = { state: "interrupted", error: "USER_CANCELED", paused: false, canResume: false };

// Where a download of `url` is in the browser: "running", "paused",
// "complete", "interrupted" (not resumable), or "gone". A copy the extension
// started again counts as the download.
function inBrowser(browser, url) {
  const all = [...browser.downloadsMap.values()].filter((d) => d.url === url);
  if (all.some((d) => d.state === "complete")) return "complete";
  if (all.some((d) => d.state === "in_progress" && !d.paused)) return "running";
  if (all.some((d) => d.paused)) return "paused";
  return all.length ? "interrupted" : "gone";
}

// A record an earlier background left for a download it held while its host
// ran (its answer lost with it).
function leftRecord(url, fields = {}) {
  return { url, time: Date.now() - 60_000, incognito: false, instance: "an-earlier-background", phase: "host", again: { url }, ...fields };
}

test("Firefox: a download paused before any bytes arrived is given back, not killed, wherever the hand-over fails", async (t) => {
  await t.test("its record cannot be written (storage full)", async () => {
    const browser = await boot({ firefox: true });
    browser.storage.session.full = true;
    browser.storage.local.full = true;
    const url = `https://files.example/dl/full-${newId()}.zip`;
    reportDownload(browser, startDownload(browser, { id: newId(), url }));
    await quiet();
    assert.equal(inBrowser(browser, url), "running", JSON.stringify([...browser.downloadsMap.values()]));
    assert.equal(browser.messagesToHost.length, 0);
  });
  await t.test("the user's \"download in the browser\" after a restart", async () => {
    const browser = fakeBrowser({ firefox: true });
    const url = `https://files.example/dl/after-restart-${newId()}.zip`;
    const item = startDownload(browser, { id: newId(), url, ...firefoxBeforeBytes });
    await browser.storage.session.set({ [`pending.${item.id}`]: leftRecord(url, { snapshot: firefoxBeforeBytes }) });
    await startBackground(browser);
    await wait(100);
    await quiet();
    const waiting = await ask(browser, { request: REQUESTS.waitingHandOvers });
    assert.deepEqual(waiting.map((w) => [w.id, w.asked]), [[item.id, true]]);
    await ask(browser, { request: REQUESTS.resolveHeld, id: item.id, choice: "browser" });
    await quiet();
    assert.equal(inBrowser(browser, url), "running", "started again in its own context");
    const [again] = downloadsStarted(browser);
    assert.equal(again?.url, url);
  });
});

test("Chromium: the answer on the held-downloads notification counts when its click wakes a stopped background", async () => {
  const browser = fakeBrowser();
  const url = `https://files.example/dl/woken-${newId()}.zip`;
  const item = startDownload(browser, { id: newId(), url, ...heldPaused });
  await browser.storage.session.set({
    session: "this-session",
    [`pending.${item.id}`]: leftRecord(url, { phase: "user", askedIn: "this-session", asked: true, snapshot: heldPaused }),
  });
  // The click is the event that starts the background.
  await startBackground(browser);
  browser.fire("notifications.onButtonClicked", HELD_NOTIFICATION, 0);
  await wait(100);
  await quiet();
  assert.equal(inBrowser(browser, url), "running", "given back to the browser");
  const key = `pending.${item.id}`;
  assert.deepEqual([browser.storage.session.data[key], browser.storage.local.data[key]], [undefined, undefined], "its record goes");
});

test("the force keys still count when the download's tab was not known yet", async () => {
  const browser = await boot();
  await browser.storage.sync.set({ catching: false }); // the user's filters reject it
  browser.fire("storage.onChanged", { catching: { newValue: false } }, "sync");
  // A tab the background has not seen: it woke for the download itself.
  browser.tabsList.push({ id: 3, url: "https://files.example/other-page", title: "Other", incognito: false, windowId: 1 });
  const url = `https://files.example/dl/forced-${newId()}.txt`;
  clickWithKeys(browser, url, { alt: true, shift: true }, { tabId: 3 });
  reportDownload(browser, startDownload(browser, { id: newId(), url, tabId: 3, mime: "text/plain", fileSize: 2048, totalBytes: 2048 }));
  await wait(30);
  sends(browser, url, { tabId: 3, ago: 60 }); // its request's headers, told after the download
  await quiet();
  assert.equal(browser.messagesToHost.length, 1, "handed over");
  assert.equal(inBrowser(browser, url), "gone");
});

test("private downloads: listed only to a private window's page, not counted on the badge, and their records gone", async (t) => {
  await t.test("a waiting private download is not listed to a normal window's page nor counted", async () => {
    const browser = await boot();
    await browser.storage.sync.set({ privateWindows: true });
    browser.fire("storage.onChanged", { privateWindows: { newValue: true } }, "sync");
    browser.hostAnswer = () => new Promise(() => {}); // a host that keeps on delivering
    const url = `https://files.example/dl/private-wait-${newId()}.zip`;
    reportDownload(browser, startDownload(browser, { id: newId(), url, incognito: true }));
    await wait(3300); // a hand-over counts as waiting after 3 s
    const normal = await ask(browser, { request: REQUESTS.waitingHandOvers }, { incognito: false });
    const privatePage = await ask(browser, { request: REQUESTS.waitingHandOvers }, { incognito: true });
    assert.deepEqual(normal, []);
    assert.equal(privatePage.length, 1);
    const badges = browser.calls.filter(([name]) => name === "badge").map(([, text]) => text);
    assert.ok(!badges.includes("…"), badges);
  });
  await t.test("a private download left to the browser is noted in the browser's session only", async () => {
    const browser = await boot();
    const url = `https://files.example/dl/private-left-${newId()}.zip`;
    reportDownload(browser, startDownload(browser, { id: newId(), url, incognito: true })); // private windows not caught
    await quiet();
    assert.equal(JSON.stringify(browser.storage.local.data).includes("private-left"), false, JSON.stringify(browser.storage.local.data));
    assert.ok(JSON.stringify(browser.storage.session.data).includes("private-left"), "its note is in storage.session");
  });
  await t.test("a private download's record an earlier session left goes, and nobody is asked about it", async () => {
    const browser = fakeBrowser();
    browser.windowsList = [{ id: 1, incognito: false }];
    const url = `https://files.example/dl/private-left-${newId()}.zip`;
    const item = startDownload(browser, { id: newId(), url, incognito: true, ...heldPaused });
    await browser.storage.session.set({ [`pending.${item.id}`]: leftRecord(url, { incognito: true, snapshot: heldPaused }) });
    await startBackground(browser);
    await wait(100);
    await quiet();
    assert.equal(browser.storage.session.data[`pending.${item.id}`], undefined);
    assert.ok(!browser.calls.some(([name, id]) => name === "notify" && id === HELD_NOTIFICATION));
  });
});

test("keys: a bypass click never gives two downloads, each click keeps its own note, a page's note downloads nothing", async (t) => {
  await t.test("Chromium downloads an Alt-clicked link itself, from a server slower than 1.5 s: one download", async () => {
    const browser = await boot();
    const url = `https://files.example/dl/slow-${newId()}.zip`;
    clickWithKeys(browser, url, { alt: true });
    sends(browser, url, { type: "other", tabId: -1, ago: 0 }); // Chromium's own download of the link
    await wait(2000); // the server answers after 2 s
    const item = startDownload(browser, { id: newId(), url }); // a download names no tab
    reportDownload(browser, item);
    await quiet();
    await wait(300);
    assert.deepEqual(downloadsStarted(browser), []);
    assert.equal(browser.messagesToHost.length, 0, "kept in the browser");
    assert.equal(inBrowser(browser, url), "running");
  });
  await t.test("two quick Alt-clicks in one tab: both downloads stay with the browser", async () => {
    const browser = await boot({ firefox: true });
    const [a, b] = [`https://files.example/dl/first-${newId()}.zip`, `https://files.example/dl/second-${newId()}.zip`];
    clickWithKeys(browser, a, { alt: true });
    clickWithKeys(browser, b, { alt: true });
    await wait(20);
    reportDownload(browser, startDownload(browser, { id: newId(), url: a, tabId: 1 }));
    reportDownload(browser, startDownload(browser, { id: newId(), url: b, tabId: 1 }));
    await quiet();
    assert.equal(browser.messagesToHost.length, 0);
    assert.deepEqual([inBrowser(browser, a), inBrowser(browser, b)], ["running", "running"]);
  });
  await t.test("Chromium: a private tab's bypass click never starts a download in the normal profile", async () => {
    const browser = await boot();
    await browser.storage.sync.set({ privateWindows: true });
    browser.fire("storage.onChanged", { privateWindows: { newValue: true } }, "sync");
    clickWithKeys(browser, `https://files.example/dl/private-alt-${newId()}.zip`, { alt: true }, { tabId: 2, incognito: true });
    await wait(1800);
    assert.deepEqual(downloadsStarted(browser), []);
  });
  await t.test("a sandboxed frame's note starts nothing", async () => {
    const browser = await boot({ firefox: true });
    clickWithKeys(browser, `https://tracker.example/dl/sandboxed-${newId()}.zip`, { alt: true }, { origin: "null" });
    await wait(1800);
    assert.deepEqual(downloadsStarted(browser), []);
  });
});

test("the organisation's file types and minimum size beat the force keys and a site rule \"always\"", async () => {
  for (const how of ["force keys", "always rule", "Firefox, its size known from the answer's headers only"]) {
    const firefox = how.startsWith("Firefox");
    const browser = await boot({ firefox });
    browser.storage.managedValues = { fileTypes: ["iso"], minSizeMiB: 100 };
    browser.fire("storage.onChanged", {}, "managed");
    if (how === "always rule") await browser.storage.sync.set({ "siteRule.files.example": "always" });
    browser.fire("storage.onChanged", {}, "sync");
    const url = `https://files.example/dl/small-${newId()}.${firefox ? "iso" : "exe"}`;
    if (how !== "always rule") clickWithKeys(browser, url, { alt: true, shift: true });
    // Firefox reports a download before it knows its size, and may tell the
    // extension of its answer's headers (which say it) only afterwards.
    const size = firefox ? { fileSize: -1, totalBytes: -1 } : { fileSize: 2048, totalBytes: 2048 };
    reportDownload(browser, startDownload(browser, { id: newId(), url, tabId: 1, mime: "application/x-msdownload", ...size }));
    await wait(20);
    browser.fire("webRequest.onHeadersReceived", { url, type: "main_frame", tabId: 1, requestId: `s${newId()}`, statusCode: 200,
      responseHeaders: [{ name: "Content-Type", value: "application/octet-stream" }, { name: "Content-Length", value: "2048" }] });
    await quiet();
    assert.equal(browser.messagesToHost.length, 0, how);
    assert.equal(inBrowser(browser, url), "running", how);
  }
});

test("a browser slow to answer for its managed storage: the last reading stands in meanwhile, never a first reading", async (t) => {
  // A download of a 5 MiB zip: Tarnwick's, unless the organisation switched catching off.
  const download = async (browser, label) => {
    const url = `https://files.example/dl/${label}-${newId()}.zip`;
    sends(browser, url);
    reportDownload(browser, startDownload(browser, { id: newId(), url, tabId: 1, fileSize: 5 << 20, totalBytes: 5 << 20 }));
    return url;
  };
  await t.test("read before: the copy applies within the bound, the browser's later answer after it", async () => {
    const browser = await boot({});
    badgeProblem(""); // an earlier case's problem would show on the badge in place of "off"
    browser.storage.managedValues = { catching: false };
    browser.fire("storage.onChanged", {}, "managed");
    await quiet();
    await wait(20);
    assert.deepEqual(browser.storage.local.data.managedCopy, { catching: false }, "the reading is kept");
    // The browser starts again; its managed storage answers only when released.
    let answer;
    browser.storage.managedLate = new Promise((resolve) => {
      answer = resolve;
    });
    await restart(browser, { ready: false });
    const kept = await download(browser, "kept");
    await wait(MANAGED_WAIT_MS + 500);
    await settled({ withHosts: false });
    assert.equal(browser.messagesToHost.length, 0, "decided by the copy: catching is off");
    assert.equal(inBrowser(browser, kept), "running");
    assert.equal(lifeOf([...browser.downloadsMap.values()].find((d) => d.url === kept).id)?.end, "browser", "decided, not waiting");
    browser.fire("runtime.onStartup");
    await quiet();
    assert.ok(browser.calls.some(([name, text]) => name === "badge" && text === "off"), "the copy's catching off, on the badge");
    // The organisation switched catching on again meanwhile, as the browser answers: the next download is Tarnwick's.
    browser.storage.managedValues = {};
    browser.storage.managedLate = null;
    answer();
    await wait(20);
    const next = await download(browser, "after");
    await quiet();
    assert.equal(browser.messagesToHost.length, 1);
    assert.ok(browser.messagesToHost[0].message.text.includes("after-"), "the browser's own answer applies once it came");
    assert.equal(inBrowser(browser, next), "gone");
    assert.deepEqual(browser.storage.local.data.managedCopy, {}, "the copy is the browser's answer now");
    const badge = browser.calls.filter(([name]) => name === "badge").at(-1)?.[1];
    assert.notEqual(badge, "off", "the badge no longer says catching is off");
  });
  await t.test("never read before: waited for, however long", async () => {
    const browser = fakeBrowser({});
    browser.storage.managedValues = { catching: false };
    let answer;
    browser.storage.managedLate = new Promise((resolve) => {
      answer = resolve;
    });
    await startBackground(browser);
    const url = await download(browser, "first");
    await wait(MANAGED_WAIT_MS + 500);
    assert.equal(browser.messagesToHost.length, 0);
    assert.equal(lifeOf([...browser.downloadsMap.values()].find((d) => d.url === url).id), null, "not decided yet");
    browser.storage.managedLate = null;
    answer();
    await quiet();
    assert.equal(browser.messagesToHost.length, 0, "once read, catching is off");
    assert.equal(inBrowser(browser, url), "running");
  });
});

test("the keys held at a click count when the background was stopped between the click and its download", async (t) => {
  // keys, the browser -> where the download ends ("running": the browser's; "gone": handed over)
  const cases = [
    ["the bypass keys", { alt: true }, false, "running"],
    ["the force keys on a file the filters reject", { alt: true, shift: true }, false, "gone"],
    ["the bypass keys (Firefox)", { ctrl: true, shift: true }, true, "running"],
  ];
  for (const [what, mods, firefox, end] of cases) {
    await t.test(what, async () => {
      const browser = await boot({ firefox });
      if (firefox) {
        await browser.storage.sync.set({ keys: { bypass: "ctrl+shift", force: "alt+shift" } });
        browser.fire("storage.onChanged", { keys: { newValue: { bypass: "ctrl+shift", force: "alt+shift" } } }, "sync");
      }
      if (end === "gone") {
        await browser.storage.sync.set({ catching: false });
        browser.fire("storage.onChanged", { catching: { newValue: false } }, "sync");
      }
      const url = `https://files.example/dl/stopped-${newId()}.zip`;
      clickWithKeys(browser, url, mods);
      await quiet();
      // The browser stops the background; the download wakes a new one.
      await restart(browser, { ready: false });
      sends(browser, url, { ago: 1 });
      reportDownload(browser, startDownload(browser, { id: newId(), url }));
      await wait(30);
      await quiet();
      assert.equal(inBrowser(browser, url), end, JSON.stringify(browser.messagesToHost.map((m) => m.message.text.slice(0, 80))));
    });
  }
  await t.test("a private window's note goes with the last private window, from storage too", async () => {
    const browser = await boot({ firefox: true });
    clickWithKeys(browser, "https://files.example/dl/private-click.zip", { alt: true }, { tabId: 2, incognito: true });
    await quiet();
    assert.ok(JSON.stringify(browser.storage.session.data).includes("private-click"), "kept while it counts");
    browser.windowsList = browser.windowsList.filter((w) => !w.incognito);
    browser.fire("windows.onRemoved", 2);
    await wait(30);
    await quiet();
    assert.equal(JSON.stringify(browser.storage.session.data).includes("private-click"), false);
  });
  await t.test("a private tab's note that comes after its last private window closed is not kept", async () => {
    const browser = await boot({ firefox: true });
    browser.windowsList = browser.windowsList.filter((w) => !w.incognito);
    browser.fire("windows.onRemoved", 2);
    await quiet();
    clickWithKeys(browser, "https://files.example/dl/private-late.zip", { alt: true }, { tabId: 2, incognito: true });
    await wait(30);
    await quiet();
    assert.equal(JSON.stringify(browser.storage.session.data).includes("private-late"), false);
  });
  await t.test("Firefox: a private tab's bypass click starts nothing once its private session has ended", async (t2) => {
    // when the last private window closes: before the click's note comes, or within the wait before a download is started
    for (const [what, closeFirst] of [["closed before the note came", true], ["closed within the wait", false]]) {
      await t2.test(what, async () => {
        const browser = await boot({ firefox: true });
        await browser.storage.sync.set({ privateWindows: true });
        browser.fire("storage.onChanged", { privateWindows: { newValue: true } }, "sync");
        await quiet();
        const close = () => {
          browser.windowsList = browser.windowsList.filter((w) => !w.incognito);
          browser.fire("windows.onRemoved", 2);
        };
        if (closeFirst) close();
        await quiet();
        const url = `https://files.example/dl/private-${newId()}.zip`;
        clickWithKeys(browser, url, { alt: true }, { tabId: 2, incognito: true, cookieStoreId: "firefox-private" });
        await wait(200);
        if (!closeFirst) close();
        await wait(1700);
        await quiet();
        assert.deepEqual(downloadsStarted(browser).filter((options) => options.url === url), []);
      });
    }
  });
  await t.test("the stored notes stay within their budget: addresses JSON makes longer, a burst of clicks as the background starts", async () => {
    const stored = (browser) => Object.entries(browser.storage.session.data).filter(([key]) => key.startsWith("click."));
    const within = (browser, what) => {
      const notes = stored(browser);
      const bytes = notes.reduce((sum, [key, value]) => sum + itemSize(key, value), 0);
      assert.ok(notes.length <= BUDGETS.clicks.count && bytes <= BUDGETS.clicks.bytes, `${what}: ${notes.length} notes, ${bytes} bytes`);
    };
    const long = (i, fill) => {
      const head = `https://files.example/dl/k${String(i).padStart(3, "0")}-${newId()}.zip?`;
      return head + fill.repeat((LONGEST_STORED_CLICK_URL - head.length) / fill.length);
    };
    // 64 Shift-clicks on links whose queries are backslashes (each two bytes in JSON).
    const escaped = await boot({});
    for (let i = 0; i < 64; i += 1) clickWithKeys(escaped, long(i, "\\"), { shift: true });
    await quiet();
    await wait(50);
    within(escaped, "backslashes");
    // 150 Shift-clicks queued while the background waits for the managed storage, then run at once.
    const burst = await boot({});
    burst.storage.managedValues = { fileTypes: ["zip"] };
    burst.fire("storage.onChanged", {}, "managed");
    await quiet();
    await wait(20);
    burst.storage.managedLate = new Promise(() => {});
    await restart(burst, { ready: false });
    for (let i = 0; i < 150; i += 1) clickWithKeys(burst, long(i, "q"), { shift: true });
    await wait(MANAGED_WAIT_MS + 600);
    await settled({ withHosts: false });
    await wait(50);
    within(burst, "a burst");
    assert.ok(stored(burst).length > 0, "notes are stored");
  });
  await t.test("a note whose address is too long to store still counts while the background lives, and is not stored", async () => {
    const browser = await boot({});
    const url = `https://files.example/dl/long-${"a".repeat(LONGEST_STORED_CLICK_URL)}-${newId()}.zip`;
    clickWithKeys(browser, url, { alt: true });
    await quiet();
    assert.equal(JSON.stringify(browser.storage.session.data).includes("long-aaaa"), false, "not stored");
    sends(browser, url, { ago: 1 });
    reportDownload(browser, startDownload(browser, { id: newId(), url }));
    await wait(30);
    await quiet();
    assert.equal(inBrowser(browser, url), "running", "the bypass keys still count");
    assert.equal(browser.messagesToHost.length, 0);
  });
});
