// The keys held for a trusted click on a link (the content script
// click-keys.js notes them), applied to the download that click starts: the
// same address, the same tab and context, within a few seconds. A click
// whose keys leave its link with the browser but that starts no download of
// its own (Firefox saves an Alt-clicked link only where the user turned
// that on) gets the browser's download of the link from the extension,
// where the link is one the bridge would have taken (a page's link opened
// with keys held stays a page).
import { api } from "../browser/api.js";
import { cachedSettingsAndManaged } from "../browser/settings.js";
import { catchVerdict } from "../rules/filters.js";
import { BYPASS_DOWNLOAD_WAIT_MS, CLICK_TTL_MS, clickStarted, modifierDecision } from "../rules/modifiers.js";
import { isWebUrl } from "../rules/selection.js";

const clicks = new Map(); // tab -> its last click on a link with keys held

// A click the content script reported, from a page's tab.
export function noteClick(message, sender) {
  if (!sender?.tab || typeof message?.url !== "string") return;
  const tab = sender.tab;
  const click = {
    url: message.url, tabId: tab.id, time: Date.now(), mods: { ...message.mods }, incognito: Boolean(tab.incognito),
    cookieStoreId: tab.cookieStoreId ?? null, used: false,
  };
  for (const [id, old] of clicks) if (click.time - old.time > CLICK_TTL_MS) clicks.delete(id);
  clicks.set(tab.id, click);
  startIfNoDownload(click).catch(() => {});
}

// The click that started this download, now taken by it, or null.
export function clickOf(item) {
  for (const click of clicks.values()) {
    if (!clickStarted(click, item)) continue;
    click.used = true;
    return click;
  }
  return null;
}

async function startIfNoDownload(click) {
  const { settings, managedKeys } = await cachedSettingsAndManaged();
  if (modifierDecision(click.mods, settings.keys) !== "browser" || !isWebUrl(click.url)) return;
  const link = { url: click.url, finalUrl: click.url, incognito: click.incognito, filename: "" };
  if (!catchVerdict(link, settings, { managedKeys }).caught) return;
  await new Promise((resolve) => setTimeout(resolve, BYPASS_DOWNLOAD_WAIT_MS));
  if (click.used || clicks.get(click.tabId) !== click) return;
  click.used = true;
  const options = { url: click.url, saveAs: false, conflictAction: "uniquify" };
  // Only Firefox knows these options; Chromium's download of a tab's own
  // profile needs none (and refuses them).
  if (typeof api.runtime.getBrowserInfo === "function") {
    if (click.cookieStoreId) options.cookieStoreId = click.cookieStoreId;
    if (click.incognito) options.incognito = true;
  }
  await api.downloads.download(options);
}

// Forgets the clicks of private windows (their last one closed).
export function forgetPrivateClicks() {
  for (const [id, click] of clicks) if (click.incognito) clicks.delete(id);
}
