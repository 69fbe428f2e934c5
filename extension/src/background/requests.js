// The one place where the background answers runtime messages: the
// extension's own pages ask by the names in browser/messaging.js; a page's
// content script (click-keys.js) only notes clicks on links. A message that
// names a request but comes from anywhere else is ignored.
import { api } from "../browser/api.js";
import { REQUESTS } from "../browser/messaging.js";
import { recentHandOvers } from "../browser/storage.js";
import { bridgeState } from "./bridge-state.js";
import { noteClick } from "./clicks.js";
import { resolveHeld } from "./held.js";
import { waitingHandOvers } from "./held-records.js";
import { sendMedia, sendPickedLink } from "./menus.js";
import { downloadInBrowser, retryableLinks } from "./retry-links.js";
import { mediaOf } from "./tab-media.js";

// Whether the sender is a page of this extension (the options page, the
// popup, the picker), not a web page or another extension.
export function fromOwnPage(sender) {
  return sender?.id === api.runtime.id && String(sender?.url ?? "").startsWith(api.runtime.getURL(""));
}

const HANDLERS = Object.freeze({
  [REQUESTS.recentHandOvers]: (m) => recentHandOvers({ incognito: Boolean(m.incognito) }),
  [REQUESTS.waitingHandOvers]: () => waitingHandOvers(),
  [REQUESTS.resolveHeld]: (m) => resolveHeld(m.id, m.choice === "browser" ? "browser" : "tarnwick"),
  [REQUESTS.tabMedia]: (m) => mediaOf(Number(m.tabId)),
  [REQUESTS.sendMedia]: (m) => sendMedia(Number(m.tabId), String(m.url)),
  [REQUESTS.handOverLink]: (m) => sendPickedLink(Number(m.tabId), { url: String(m.url), text: String(m.text ?? "") }),
  [REQUESTS.bridgeState]: () => bridgeState(),
  [REQUESTS.retryableLinks]: (m) => retryableLinks({ incognito: Boolean(m.incognito) }),
  [REQUESTS.downloadInBrowser]: (m) => downloadInBrowser(String(m.name), { incognito: Boolean(m.incognito) }),
});

// runtime.onMessage: true where the answer comes later.
export function onMessage(message, sender, sendResponse) {
  if (!fromOwnPage(sender)) {
    if (sender?.tab && sender.id === api.runtime.id) noteClick(message, sender);
    return undefined;
  }
  const handle = Object.hasOwn(HANDLERS, message?.request) ? HANDLERS[message.request] : null;
  if (!handle) return undefined;
  Promise.resolve()
    .then(() => handle(message))
    .then(sendResponse, (error) => sendResponse({ error: String(error?.message ?? error) }));
  return true;
}
