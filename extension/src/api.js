// The one name for the extension API: Firefox's `browser`, Chromium's
// `chrome`. In Manifest V3 both return promises.
export const api = globalThis.browser ?? globalThis.chrome;

// The native host, as registered with the browser.
export { HOST_NAME } from "./contract.js";

// Firefox alone tells its own name and version.
export function isFirefox() {
  return typeof api.runtime.getBrowserInfo === "function";
}
