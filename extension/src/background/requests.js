// The one place where the background answers runtime messages: the
// extension's own pages ask by the names in browser/messaging.js; a page's
// content script (click-keys.js) only notes clicks on links. A message that
// names a request but comes from anywhere else is ignored.
import { api } from "../browser/api.js";
import { REQUESTS } from "../browser/messaging.js";
import { recentHandOvers } from "../browser/storage.js";
import { bridgeState } from "./bridge-state.js";
import { noteClick } from "./clicks.js";
import { sendMedia, sendPickedLink } from "./menus.js";
import { answer, waitingHandOvers } from "./owner.js";
import { once } from "./ready.js";
import { downloadInBrowser, retryableLinks } from "./retry-links.js";
import { mediaOf } from "./tab-media.js";

// Whether the sender is a page of this extension (the options page, the
// popup, the picker), not a web page or another extension.
export function fromOwnPage(sender) {
  return sender?.id === api.runtime.id && String(sender?.url ?? "").startsWith(api.runtime.getURL(""));
}

// Whether the asking page is a private window's: its tab says so where it
// has one (the options page, the picker); the popup says it itself.
function privatePage(message, sender) {
  return sender?.tab ? Boolean(sender.tab.incognito) : Boolean(message.incognito);
}

const HANDLERS = Object.freeze({
  [REQUESTS.recentHandOvers]: (m, sender) => recentHandOvers({ incognito: privatePage(m, sender) }),
  // Each: { id, url, time, incognito, asked, choices } (choices: the answers
  // the user has, ["browser", "tarnwick"], where asked); a private window's
  // only to a page of a private window.
  [REQUESTS.waitingHandOvers]: (m, sender) => waitingHandOvers({ incognito: privatePage(m, sender) }),
  [REQUESTS.resolveHeld]: (m) => answer(m.id, m.choice === "browser" ? "browser" : "tarnwick"),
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
    // A content script's note of the keys held at a click, and nothing else.
    if (sender?.tab && sender.id === api.runtime.id) once(() => noteClick(message, sender));
    return undefined;
  }
  const handle = Object.hasOwn(HANDLERS, message?.request) ? HANDLERS[message.request] : null;
  if (!handle) return undefined;
  // Answered once the readiness gate is open (ready.js).
  Promise.resolve()
    .then(() => once(() => handle(message, sender)))
    .then(sendResponse, (error) => sendResponse({ error: String(error?.message ?? error) }));
  return true;
}
