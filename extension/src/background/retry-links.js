// Links the user sent (the context menu, a selection, the picker, a tab's
// media) that did not reach Tarnwick: the popup offers to download each in
// the browser instead. That needs the whole address, which the recent
// hand-overs never keep (their host and file name only): it is kept here,
// in memory and in storage.session (for a background that restarts), for
// the newest POPUP_RECENT such links only, and goes once used, when the
// last private window closes (a private window's), or with the browser's
// session. Never in storage.local.
import { isFirefox } from "../browser/api.js";
import { dropRetryLinks, putRetryLink, readRetryLinks } from "../browser/storage.js";
import { POPUP_RECENT } from "../rules/history.js";
import { isWebUrl } from "../rules/selection.js";
import { startInBrowser } from "./owner.js";

// The kinds of request whose link the browser can download: a link to the
// queue or the main program, not a page for the link explorer.
const DOWNLOADABLE = new Set(["queue", "main"]);
// Firefox's store of a tab with no container and not private.
const DEFAULT_STORE = "firefox-default";
// A longer address is not kept (nor offered): what is kept stays small.
const LONGEST_KEPT_URL = 8 * 1024;

let kept = null; // Promise of Map(name -> { url, incognito, storeId, time }), oldest first

function keptLinks() {
  kept ??= readRetryLinks().then(
    (pairs) => new Map(pairs.sort(([, a], [, b]) => a.time - b.time)),
    () => new Map(),
  );
  return kept;
}

async function drop(names) {
  const links = await keptLinks();
  for (const name of names) links.delete(name);
  await dropRetryLinks(names).catch(() => {});
}

// Keeps a link that did not reach Tarnwick for the browser to download
// instead; resolves with the name it is kept under, or null where the
// browser cannot download it so: a page for the link explorer, or a private
// window's link in Chromium, whose background starts downloads in the
// normal profile only (Firefox starts them in the private window's); or an
// address longer than LONGEST_KEPT_URL.
export async function keepForRetry(link, incognito) {
  if (!DOWNLOADABLE.has(link.kind) || !isWebUrl(link.url) || String(link.url).length > LONGEST_KEPT_URL) return null;
  if (incognito && !isFirefox()) return null;
  const links = await keptLinks();
  const name = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
  const record = { url: String(link.url), incognito: Boolean(incognito), time: Date.now() };
  if (link.storeId && !incognito && String(link.storeId).startsWith("firefox-") && link.storeId !== DEFAULT_STORE)
    record.storeId = String(link.storeId);
  links.set(name, record);
  try {
    await putRetryLink(name, record);
  } catch {
    links.delete(name); // not kept: a background that restarts would not know it
    return null;
  }
  const older = [...links.keys()].slice(0, Math.max(0, links.size - POPUP_RECENT));
  await drop(older);
  return name;
}

// The names a page may offer: a private window's links only to a page of a
// private window.
export async function retryableLinks({ incognito = false } = {}) {
  return [...(await keptLinks())].filter(([, r]) => incognito || !r.incognito).map(([name]) => name);
}

// The browser downloads a kept link (once): as a download of this extension,
// which the bridge then leaves alone, in the link's own context (Firefox: a
// private window's or a container's). Whether it started.
export async function downloadInBrowser(name, { incognito = false } = {}) {
  const record = (await keptLinks()).get(String(name));
  if (!record || (record.incognito && !incognito)) return false;
  await drop([String(name)]);
  return startInBrowser({ url: record.url, incognito: record.incognito, cookieStoreId: record.storeId });
}

// A private window's links, when the last private window closes.
export async function forgetPrivateRetries() {
  await drop([...(await keptLinks())].filter(([, r]) => r.incognito).map(([name]) => name));
}

// For the tests: the memory of a background that has just started.
export function forgetRetryLinks() {
  kept = null;
}
