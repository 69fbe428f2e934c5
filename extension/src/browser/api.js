// The one name for the extension API: Firefox's `browser`, Chromium's
// `chrome` (in Manifest V3 both return promises). No module takes it when it
// loads: each entry (the background, each page) binds it first, and a test
// binds a stand-in browser instead. `api` is a live binding: every module
// that imports it sees what was bound.
export let api = null;

export function bindBrowser(browser = globalThis.browser ?? globalThis.chrome) {
  api = browser;
  return api;
}

// Firefox alone tells its own name and version.
export function isFirefox() {
  return typeof api.runtime.getBrowserInfo === "function";
}

// The native host, as registered with the browser.
export { HOST_NAME } from "../rules/contract.js";
