// The background as the browser runs it: main.js started against a stand-in
// browser (fake-browser.mjs), its listeners registered on the stand-in's
// events, which a test fires. A restart ends the background (its memory and
// its listeners go; what it left in storage stays) and starts it again.
import { forgetAllClicks } from "../src/background/clicks.js";
import { restartForTests, settled } from "../src/background/owner.js";
import { closeGateForTests, whenReady } from "../src/background/ready.js";
import { forgetAllRequests } from "../src/background/sent-headers.js";
import { settingsChanged } from "../src/browser/settings.js";
import { fakeBrowser, reportDownload } from "./fake-browser.mjs";

let starts = 0;

function forgetListeners(browser) {
  for (const space of Object.values(browser)) {
    if (!space || typeof space !== "object") continue;
    for (const ev of Object.values(space)) if (ev && Array.isArray(ev.listeners)) ev.listeners.length = 0;
  }
}

// Starts the background on `browser` (its listeners registered, as the
// browser loads it), without waiting for it to be ready.
export async function startBackground(browser) {
  forgetListeners(browser);
  restartForTests();
  closeGateForTests();
  forgetAllRequests();
  forgetAllClicks();
  settingsChanged();
  delete globalThis.browser;
  globalThis.chrome = browser;
  starts += 1;
  await import(`../src/background/main.js?start=${starts}`);
  return browser;
}

// A stand-in browser with the background started and ready.
export async function boot(options) {
  const browser = await startBackground(fakeBrowser(options));
  await whenReady();
  await settled();
  return browser;
}

// The browser reports a download it started; once the background has done
// what it does with it, whether it handed it to the host.
export async function handedOver(browser, item) {
  const before = browser.messagesToHost.length;
  reportDownload(browser, item);
  await quiet();
  return browser.messagesToHost.length > before;
}

// The background ends and starts again (Chromium ends an idle service
// worker). Chromium asks the new one for the file names it still waits for.
export async function restart(browser, { ready = true } = {}) {
  await startBackground(browser);
  if (!browser.firefox) {
    for (const d of browser.downloadsMap.values()) if (!d.named && d.state !== "complete") reportDownload(browser, { ...d });
  }
  if (ready) {
    await whenReady();
    await settled();
  }
}

// A page's content script says which keys were held at a click on a link.
export function clickWithKeys(browser, url, mods, { tabId = 1, incognito = false, origin, cookieStoreId } = {}) {
  const sender = { id: browser.runtime.id, url: "https://files.example/page", tab: { id: tabId, incognito, cookieStoreId }, frameId: 0 };
  if (origin !== undefined) sender.origin = origin;
  browser.fire("runtime.onMessage", { url, mods }, sender, () => {});
}

let nextRequest = 1;
// The browser sends a request's headers (onSendHeaders), `ago` ms before now.
export function sends(browser, url, { cookie = "", type = "main_frame", tabId = 1, ago = 5, ...rest } = {}) {
  browser.fire("webRequest.onSendHeaders", {
    requestId: `r${(nextRequest += 1)}`, url, method: "GET", type, tabId, frameId: 0, timeStamp: Date.now() - ago,
    requestHeaders: [{ name: "Cookie", value: cookie }, { name: "User-Agent", value: "TestBrowser/1.0" }], ...rest,
  });
}

// An extension page asks the background; its answer.
export function ask(browser, message, { incognito = false, tab = true } = {}) {
  const sender = { id: browser.runtime.id, url: "ext://bridge/src/pages/options.html" };
  if (tab) sender.tab = { id: 50, incognito };
  return new Promise((resolve) => browser.fire("runtime.onMessage", message, sender, resolve));
}

export const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Once the background has done all it does now (the hosts asked have answered).
export async function quiet() {
  await whenReady();
  await settled();
}
