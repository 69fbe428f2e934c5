// Which context each tab belongs to (a private window or not; Firefox's
// cookie store, containers included) and the address it shows, kept as the
// browser reports its tabs: Chromium names no context in a request's
// details, and a download names no tab. Also whether any private window is
// still open.
import { api } from "../browser/api.js";

const tabs = new Map(); // tab id -> { incognito, cookieStoreId, url }
let seeded = null;

function keep(tab) {
  if (!tab || tab.id === undefined || tab.id < 0) return;
  tabs.set(tab.id, { incognito: Boolean(tab.incognito), cookieStoreId: tab.cookieStoreId ?? null, url: tab.url ?? "" });
}

// Every tab open as the background starts.
export function seedTabs() {
  seeded ??= api.tabs.query({}).then((all) => all.forEach(keep), () => {});
  return seeded;
}

export function noteTab(tab) {
  keep(tab);
}

export function forgetTabContext(tabId) {
  tabs.delete(tabId);
}

// What is known of a tab now, or null.
export function tabContext(tabId) {
  return tabs.get(tabId) ?? null;
}

// What the browser says of a tab, asked where nothing is known yet.
export async function tabContextNow(tabId) {
  if (tabId === undefined || tabId < 0) return null;
  if (tabs.has(tabId)) return tabs.get(tabId);
  try {
    keep(await api.tabs.get(tabId));
  } catch {
    return null; // closed meanwhile
  }
  return tabs.get(tabId) ?? null;
}

// Whether a private window is still open.
export async function privateWindowsOpen() {
  try {
    return (await api.windows.getAll({})).some((w) => w.incognito);
  } catch {
    return true; // nothing tells: what is private stays until it does
  }
}
