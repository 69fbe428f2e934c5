// The keys held for a trusted click on a link (the content script
// click-keys.js notes them): each click a note of its own, applied to the
// download that click starts (the same address, the same tab and context,
// within a few seconds). A note from a page is only that: keys held at a
// click, never a request to download an address. Only where the browser
// starts nothing for a bypass click (Firefox saves an Alt-clicked link only
// where the user turned that on) does the extension start the browser's
// download of it, and only once no download of that click can still come:
// no request of the link was seen since the click (a request in flight may
// still become a download). Chromium acts on every modified click itself
// (Alt saves the link, others open it): there the extension never starts
// one, and never a private tab's in the normal profile.
import { isFirefox } from "../browser/api.js";
import { cachedSettingsAndManaged } from "../browser/settings.js";
import { dropClicks, PREFIX, putClick, readClicks } from "../browser/storage.js";
import { BUDGETS, itemSize, LONGEST_STORED_CLICK_URL, utf8Length } from "../rules/budget.js";
import { withoutFragment } from "../rules/captured.js";
import { catchVerdict } from "../rules/filters.js";
import { BYPASS_DOWNLOAD_WAIT_MS, CLICK_TTL_MS, clickStarted, modifierDecision } from "../rules/modifiers.js";
import { isWebUrl } from "../rules/selection.js";
import { privateWindowsOpen } from "./contexts.js";
import { startInBrowser } from "./owner.js";

// At most this many notes are kept (the newest), each for CLICK_TTL_MS; each
// is kept in storage.session too (its address within
// LONGEST_STORED_CLICK_URL, so that they stay within their budget), for a
// background stopped between the click and its download.
const MAX_CLICKS = BUDGETS.clicks.count;
const clicks = []; // oldest first
let loaded = null; // Promise: the notes an earlier background left, read

// A note dropped from storage only once its own write has landed: a drop
// that overtook the write would leave it stored for good.
function forget(gone) {
  for (const click of gone) {
    if (!click.name) continue;
    Promise.resolve(click.stored).catch(() => {}).then(() => dropClicks([click.name])).catch(() => {});
  }
}

function prune(now) {
  const gone = [];
  while (clicks.length && (now - clicks[0].time > CLICK_TTL_MS || clicks.length > MAX_CLICKS)) gone.push(clicks.shift());
  forget(gone);
}

// The notes an earlier background left that still count, read once as the
// background starts (the readiness gate waits for it).
export function loadStoredClicks() {
  loaded ??= readClicks().then(
    (pairs) => {
      const now = Date.now();
      const stale = [];
      for (const [name, click] of pairs.sort(([, a], [, b]) => a.time - b.time)) {
        if (!click || typeof click.url !== "string" || click.used || now - click.time > CLICK_TTL_MS) stale.push({ name });
        else if (!clicks.some((c) => c.name === name)) clicks.push({ ...click, name });
      }
      clicks.sort((a, b) => a.time - b.time);
      forget(stale);
      prune(now);
    },
    () => {},
  );
  return loaded;
}

// A click the content script reported, from a page's tab; a sandboxed
// frame's (an opaque origin) counts for nothing.
export function noteClick(message, sender) {
  if (!sender?.tab || typeof message?.url !== "string" || !message.mods || typeof message.mods !== "object") return;
  if (sender.origin === "null") return;
  const tab = sender.tab;
  const mods = message.mods;
  const click = {
    url: message.url, tabId: tab.id, time: Date.now(),
    mods: { alt: Boolean(mods.alt), shift: Boolean(mods.shift), ctrl: Boolean(mods.ctrl), meta: Boolean(mods.meta) },
    incognito: Boolean(tab.incognito), cookieStoreId: tab.cookieStoreId ?? null, used: false, requested: false,
  };
  prune(click.time);
  clicks.push(click);
  prune(click.time);
  if (utf8Length(click.url, LONGEST_STORED_CLICK_URL) <= LONGEST_STORED_CLICK_URL) {
    const name = `${click.time.toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
    const kept = { ...click };
    // Each note within its share of the budget, as the browser counts it
    // (an address's backslashes, say, take twice their length in JSON).
    if (itemSize(PREFIX.click + name, kept) <= BUDGETS.clicks.bytes / BUDGETS.clicks.count) {
      click.name = name;
      click.stored = putClick(name, kept);
      click.stored.then(() => (click.incognito ? forgetIfNoPrivateWindow() : undefined)).catch(() => {});
    }
  }
  startIfNoDownload(click).catch(() => {});
}

// A private tab's note that came as its last private window closed (after
// the private notes were forgotten) goes the same way: nothing of a private
// session outlives it.
async function forgetIfNoPrivateWindow() {
  if (!(await privateWindowsOpen())) await forgetPrivateClicks();
}

// A request the browser sent (onSendHeaders): a click whose link it asks
// for has its answer coming, a download perhaps.
export function noteRequest(details) {
  if (!clicks.length) return;
  const url = withoutFragment(details.url);
  const at = Number(details.timeStamp) || Date.now();
  for (const click of clicks) if (!click.requested && withoutFragment(click.url) === url && at >= click.time - 1000) click.requested = true;
}

// The click that started this download (the newest not yet taken), now
// taken by it, or null.
export function clickOf(item) {
  for (let i = clicks.length - 1; i >= 0; i -= 1) {
    const click = clicks[i];
    if (click.used || !clickStarted(click, item)) continue;
    click.used = true;
    forget([click]);
    return click;
  }
  return null;
}

async function startIfNoDownload(click) {
  if (!isFirefox() || !isWebUrl(click.url)) return;
  const { settings, managedKeys } = await cachedSettingsAndManaged();
  if (modifierDecision(click.mods, settings.keys) !== "browser") return;
  // A page's link opened with keys held stays a page.
  const link = { url: click.url, finalUrl: click.url, incognito: click.incognito, filename: "" };
  if (!catchVerdict(link, settings, { managedKeys }).caught) return;
  await new Promise((resolve) => setTimeout(resolve, BYPASS_DOWNLOAD_WAIT_MS));
  if (click.used || click.requested) return;
  if (click.incognito && !(await privateWindowsOpen())) return; // its private session has ended
  click.used = true;
  forget([click]);
  await startInBrowser(click);
}

// Forgets the clicks of private windows (their last one closed), those an
// earlier background kept too.
export async function forgetPrivateClicks() {
  await loadStoredClicks();
  const gone = clicks.filter((click) => click.incognito);
  for (const click of gone) click.used = true; // a bypass click's download is not started after its session
  for (let i = clicks.length - 1; i >= 0; i -= 1) if (clicks[i].incognito) clicks.splice(i, 1);
  forget(gone);
  const stored = await readClicks().catch(() => []);
  await dropClicks(stored.filter(([, click]) => click?.incognito).map(([name]) => name)).catch(() => {});
}

// For the tests: as a background that has just started.
export function forgetAllClicks() {
  clicks.length = 0;
  loaded = null;
}
