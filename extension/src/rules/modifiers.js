// Keys held while clicking a link decide that one download: one set leaves
// it with the browser (bypass), another sends it to Tarnwick whatever the
// filters say (force). Pure: the click's keys and the settings in, a
// decision out.

export const DEFAULT_KEYS = Object.freeze({ bypass: "alt", force: "alt+shift" });
const KEY_NAMES = ["ctrl", "alt", "shift", "meta"];

// "Alt+Shift" -> "alt+shift"; "off" (or nothing) -> "off"; a combination
// of unknown keys -> null.
export function parseKeys(text) {
  const t = String(text ?? "").trim().toLowerCase();
  if (t === "" || t === "off") return "off";
  const parts = t.split("+").map((p) => p.trim()).map((p) => (p === "control" ? "ctrl" : p));
  if (!parts.every((p) => KEY_NAMES.includes(p)) || new Set(parts).size !== parts.length) return null;
  return KEY_NAMES.filter((k) => parts.includes(k)).join("+");
}

function held(mods) {
  return KEY_NAMES.filter((k) => mods?.[k]).join("+");
}

// "browser", "tarnwick" or null (the filters decide). The keys held must
// be exactly the set's: Alt+Shift is not Alt.
export function modifierDecision(mods, keys = DEFAULT_KEYS) {
  const now = held(mods);
  if (!now) return null;
  if (keys.force !== "off" && now === keys.force) return "tarnwick";
  if (keys.bypass !== "off" && now === keys.bypass) return "browser";
  return null;
}

// How long a click's keys count for the download it starts.
export const CLICK_TTL_MS = 5000;
// A click whose keys leave its link with the browser, but after which no
// download of the link comes within this long, started none (Firefox saves
// an Alt-clicked link only where the user turned that on): the extension
// then starts the browser's download of it.
export const BYPASS_DOWNLOAD_WAIT_MS = 1500;

function sameAddress(a, b) {
  const strip = (u) => String(u ?? "").split("#")[0];
  return Boolean(a) && Boolean(b) && strip(a) === strip(b);
}

// Whether a noted click started this download: the same address (before or
// after redirects, fragments aside), from the same tab where the browser
// names it, of the same context (private or not, Firefox's cookie store),
// soon after the click.
export function clickStarted(click, item, now = Date.now()) {
  if (!click || now - click.time > CLICK_TTL_MS || click.time > now + 1000) return false;
  if (item.tabId !== undefined && click.tabId !== undefined && item.tabId !== click.tabId) return false;
  if (Boolean(click.incognito) !== Boolean(item.incognito)) return false;
  if (click.cookieStoreId && item.cookieStoreId && click.cookieStoreId !== item.cookieStoreId) return false;
  return sameAddress(click.url, item.url) || sameAddress(click.url, item.finalUrl);
}
