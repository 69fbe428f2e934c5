// How the extension's pages (options, popup, picker) ask the background for
// what only it knows or does: by runtime messages, each named here once and
// handled in one place (background/requests.js). The content script that
// notes clicks on links sends nothing else, and is told apart by its sender.
import { api } from "./api.js";

export const REQUESTS = Object.freeze({
  // The recent hand-overs (those of private windows only for a page of one).
  recentHandOvers: "qav-recent-hand-overs",
  // Held downloads whose hand-over has not ended.
  waitingHandOvers: "qav-waiting-hand-overs",
  // The user's answer for a held download: { id, choice: "browser" | "tarnwick" }.
  resolveHeld: "qav-resolve-held",
  // A tab's media: { tabId }.
  tabMedia: "qav-tab-media",
  // One of a tab's media to the queue: { tabId, url }.
  sendMedia: "qav-send-media",
  // One link the picker chose: { tabId, url, text }.
  handOverLink: "qav-hand-over-link",
  // Whether the bridge can be reached, as the last replies showed:
  // "reachable", "no-host" or "not-installed" (rules/bridge-state.js).
  bridgeState: "qav-bridge-state",
  // The names of the links that did not reach Tarnwick and that the browser
  // can download instead (a recent hand-over's "retry"): { incognito }.
  retryableLinks: "qav-retryable-links",
  // One of them downloaded by the browser: { name, incognito }; whether it
  // started.
  downloadInBrowser: "qav-download-in-browser",
});

// Asks the background; resolves with its answer.
export function ask(request, details = {}) {
  return api.runtime.sendMessage({ request, ...details });
}

// Whether the page runs in a private window's context.
export function inPrivateContext() {
  return Boolean(api.extension?.inIncognitoContext);
}
