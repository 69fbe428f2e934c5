// What the popup asks the background, against a stand-in browser
// (fake-browser.mjs): whether the bridge can be reached, as the last replies
// showed; and a link the user sent that did not reach Tarnwick, downloaded
// in the browser instead, its whole address kept only in storage.session,
// for the newest few, never offered to a normal window for a private one's,
// and never caught again.
import assert from "node:assert/strict";
import { test } from "node:test";

import { forgetBridgeState } from "../src/background/bridge-state.js";
import { noteTab } from "../src/background/contexts.js";
import { MENU, onMenuClicked, sendMedia, sendPickedLink } from "../src/background/menus.js";
import { onWindowRemoved } from "../src/background/private-windows.js";
import { onMessage } from "../src/background/requests.js";
import { forgetRetryLinks } from "../src/background/retry-links.js";
import { REQUESTS } from "../src/browser/messaging.js";
import { settingsChanged } from "../src/browser/settings.js";
import { POPUP_RECENT } from "../src/rules/history.js";
import { boot, handedOver } from "./background.mjs";
import { startDownload } from "./fake-browser.mjs";

// A stand-in browser with the background started and ready.
async function freshBrowser(options) {
  forgetRetryLinks();
  forgetBridgeState();
  current = await boot(options);
  for (const tab of current.tabsList) noteTab(tab);
  return current;
}
let current = null;

const decide = (item) => handedOver(current, item);

// The popup's request, as the popup of a normal window (or a private one) asks it.
const ask = (request, details = {}) =>
  new Promise((resolve) => onMessage({ request, ...details }, { id: "bridge@test", url: "ext://bridge/src/pages/popup.html" }, resolve));

const NO_HOST = {
  chromium: new Error("Specified native messaging host not found."),
  firefox: new Error("No such native application com.tarnwick.qav"),
};

test("the popup learns from the last replies whether the bridge can be reached", async () => {
  // [what the browser or the host said, the state the popup is told]
  const cases = [
    ["no host registered (Chromium)", NO_HOST.chromium, "no-host"],
    ["no host registered (Firefox)", NO_HOST.firefox, "no-host"],
    ["a host not registered for this extension", new Error("Access to the specified native messaging host is forbidden."), "no-host"],
    ["no Tarnwick installed", { text: "OK", handover: "not-installed" }, "not-installed"],
    ["a host that ended without answering", new Error("Native host has exited."), "reachable"],
    ["a queue manager that did not take it", { text: "OK", handover: "not-delivered" }, "reachable"],
    ["Tarnwick took it", { text: "OK", handover: "started" }, "reachable"],
    ["an older host", { text: "OK" }, "reachable"],
  ];
  const browser = await freshBrowser();
  assert.equal(await ask(REQUESTS.bridgeState), "reachable", "before any reply");
  for (const [what, answer, state] of cases) {
    browser.hostAnswer = answer;
    await sendPickedLink(1, { url: "https://files.example/dl/a.zip", text: "a" });
    assert.equal(await ask(REQUESTS.bridgeState), state, what);
  }
  // A background that starts again reads what the last reply showed, kept
  // in storage.local without any address.
  browser.hostAnswer = { text: "OK", handover: "not-installed" };
  await sendPickedLink(1, { url: "https://files.example/dl/b.zip", text: "b" });
  forgetBridgeState();
  assert.equal(await ask(REQUESTS.bridgeState), "not-installed");
  assert.deepEqual(Object.keys(browser.storage.local.data).filter((k) => k.startsWith("bridge")), ["bridgeState"]);
});

test("a link that did not reach Tarnwick is downloaded in the browser once, as the extension's own download, which is not caught again", async () => {
  const browser = await freshBrowser();
  browser.hostAnswer = NO_HOST.chromium;
  const url = "https://files.example/dl/secret/report.zip?token=abc";
  assert.notEqual(await sendPickedLink(1, { url, text: "report" }), null);
  const [entry] = await ask(REQUESTS.recentHandOvers, { incognito: false });
  assert.equal(entry.outcome, "left to the browser");
  assert.ok(entry.retry, "the entry names the link kept for the browser");
  assert.deepEqual(await ask(REQUESTS.retryableLinks, { incognito: false }), [entry.retry]);
  assert.equal(JSON.stringify(browser.storage.local.data).includes("token=abc"), false, "the whole address never in storage.local");
  assert.equal(JSON.stringify(browser.storage.session.data).includes("token=abc"), true, "it is in storage.session");

  assert.equal(await ask(REQUESTS.downloadInBrowser, { name: entry.retry, incognito: false }), true);
  const downloads = browser.calls.filter(([name]) => name === "download").map(([, options]) => options);
  assert.deepEqual(downloads, [{ url, saveAs: false, conflictAction: "uniquify" }]);
  assert.equal(await ask(REQUESTS.downloadInBrowser, { name: entry.retry, incognito: false }), false, "once");
  assert.deepEqual(await ask(REQUESTS.retryableLinks, { incognito: false }), []);
  assert.equal(JSON.stringify(browser.storage.session.data).includes("token=abc"), false, "the address goes once used");

  // The browser reports the download it started for the extension: it stays
  // with the browser, and nothing reaches the host.
  browser.hostAnswer = { text: "OK", handover: "started" };
  const before = browser.messagesToHost.length;
  const item = startDownload(browser, { id: 4001, url, byExtensionId: "bridge@test" });
  assert.equal(await decide(item), false);
  assert.equal(browser.messagesToHost.length, before);
});

test("only links the browser can download are kept, and only the newest few", async () => {
  const browser = await freshBrowser();
  browser.hostAnswer = { text: "OK", handover: "not-delivered" };
  // A tab's media is kept as a link to the queue is.
  await browser.storage.session.set({
    "media.1.0001": { url: "https://files.example/v/master.m3u8", kind: "hls", size: null, cookie: null, userAgent: "" },
  });
  await sendMedia(1, "https://files.example/v/master.m3u8");
  // Nor an address too long to keep.
  await sendPickedLink(1, { url: `https://files.example/dl/long.zip?${"q".repeat(9000)}`, text: "" });
  for (let i = 0; i < POPUP_RECENT + 3; i += 1) await sendPickedLink(1, { url: `https://files.example/dl/${i}.zip`, text: "" });
  const names = await ask(REQUESTS.retryableLinks, { incognito: false });
  assert.equal(names.length, POPUP_RECENT);
  const kept = Object.entries(browser.storage.session.data).filter(([k]) => k.startsWith("retry.")).map(([, r]) => r.url);
  assert.deepEqual(kept.sort(), Array.from({ length: POPUP_RECENT }, (_, i) => `https://files.example/dl/${i + 3}.zip`).sort());
  const history = await ask(REQUESTS.recentHandOvers, { incognito: false });
  assert.deepEqual(history.slice(0, POPUP_RECENT).map((h) => h.retry), [...names].reverse(), "the newest entries name them");
  // A page sent to the link explorer is no download to make.
  const tab = browser.tabsList[0];
  await onMenuClicked({ menuItemId: MENU.page, pageUrl: tab.url }, tab);
  const [explored] = await ask(REQUESTS.recentHandOvers, { incognito: false });
  assert.equal(explored.address, "https://files.example/page");
  assert.equal(explored.outcome, "left to the browser");
  assert.equal(explored.retry, undefined);
  assert.deepEqual(await ask(REQUESTS.retryableLinks, { incognito: false }), names);
});

test("a private window's link is offered only to a private window, in Firefox's private context, and goes with the last private window", async () => {
  for (const firefox of [false, true]) {
    const browser = await freshBrowser({ firefox });
    await browser.storage.sync.set({ privateWindows: true });
    settingsChanged();
    browser.hostAnswer = firefox ? NO_HOST.firefox : NO_HOST.chromium;
    await sendPickedLink(2, { url: "https://files.example/dl/private.zip", text: "" });
    const privately = await ask(REQUESTS.retryableLinks, { incognito: true });
    assert.deepEqual(await ask(REQUESTS.retryableLinks, { incognito: false }), [], `never to a normal window (firefox: ${firefox})`);
    if (!firefox) {
      // Chromium's background would start it in the normal profile.
      assert.deepEqual(privately, []);
      continue;
    }
    assert.equal(privately.length, 1);
    assert.equal(await ask(REQUESTS.downloadInBrowser, { name: privately[0], incognito: false }), false, "a normal window's page");
    assert.equal(JSON.stringify(browser.storage.local.data).includes("private.zip"), false);
    browser.windowsList = [{ id: 1, incognito: false }];
    await onWindowRemoved();
    assert.deepEqual(await ask(REQUESTS.retryableLinks, { incognito: true }), [], "gone with the last private window");
    assert.equal(JSON.stringify(browser.storage.session.data).includes("private.zip"), false);

    // A private window's link downloaded from a private window's popup goes
    // to the private window's context.
    browser.windowsList = [{ id: 1, incognito: false }, { id: 2, incognito: true }];
    await sendPickedLink(2, { url: "https://files.example/dl/private2.zip", text: "" });
    const [name] = await ask(REQUESTS.retryableLinks, { incognito: true });
    assert.equal(await ask(REQUESTS.downloadInBrowser, { name, incognito: true }), true);
    const [, options] = browser.calls.filter(([n]) => n === "download").at(-1);
    assert.deepEqual(options, { url: "https://files.example/dl/private2.zip", saveAs: false, conflictAction: "uniquify", incognito: true });
  }
});
