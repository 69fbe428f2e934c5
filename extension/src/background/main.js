// The background of the Tarnwick bridge extension (Chromium's service
// worker, Firefox's event page). Every listener is registered here, at the
// top level, each time the background starts: the browser may end it when
// idle and start it again for the next event. What a hand-over needs across
// such a restart lives in storage, not in memory.
import { api, bindBrowser } from "../browser/api.js";
import { CAPTURED_TYPES } from "../rules/captured.js";
import {
  decidesOnFileName, noteClick, notePostedForm, onCreated, onDeterminingFilename, onSendHeaders, recoverPending, resolveAllAsked,
  sendHeadersOptions, sentTo,
} from "./downloads.js";
import { sendMedia } from "./menus.js";
import { forgetTab, noteResponse } from "./tab-media.js";
import { createMenus, onMenuClicked } from "./menus.js";
import { loadSettings, saveSettings, settingsChanged } from "../browser/settings.js";
import { refreshBadge } from "./badge.js";
import { HELD_NOTIFICATION } from "./notifications.js";
import { writeProgress } from "../browser/storage.js";

bindBrowser();

async function toggleCatching() {
  const { catching } = await loadSettings();
  await saveSettings({ catching: !catching });
}

api.runtime.onInstalled.addListener(() => {
  createMenus();
  refreshBadge();
});
api.runtime.onStartup.addListener(() => refreshBadge());
api.contextMenus.onClicked.addListener((info, tab) => {
  onMenuClicked(info, tab);
});
api.downloads.onCreated.addListener(onCreated);
if (decidesOnFileName()) api.downloads.onDeterminingFilename.addListener(onDeterminingFilename);
// The keys held for a click on a link (the content script click-keys.js),
// and the popup's request to send a tab's media.
api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  noteClick(message, sender);
  if (message?.type !== "qav-send-media") return undefined;
  sendMedia(message.tabId, message.url).then(sendResponse, () => sendResponse(false));
  return true; // the answer comes later
});
// Media a page plays: noted as the answers' headers arrive (not blocking).
api.webRequest.onHeadersReceived.addListener(
  (details) => {
    noteResponse(details, sentTo(details.url)).catch(() => {});
  },
  { urls: ["http://*/*", "https://*/*"], types: ["media", "xmlhttprequest", "other", "object"] },
  ["responseHeaders"],
);
api.tabs.onUpdated.addListener((tabId, change) => {
  if (change.url) forgetTab(tabId).catch(() => {});
});
api.tabs.onRemoved.addListener((tabId) => {
  forgetTab(tabId).catch(() => {});
});
api.commands.onCommand.addListener((command) => {
  if (command === "toggle-catching") toggleCatching();
});
api.storage.onChanged.addListener((changes, area) => {
  if (area === "sync" || area === "managed") settingsChanged();
  refreshBadge();
});
api.notifications.onClicked.addListener(() => {
  api.runtime.openOptionsPage();
});
// Chromium's notifications carry the two answers for held downloads.
api.notifications.onButtonClicked?.addListener((id, button) => {
  if (id === HELD_NOTIFICATION) resolveAllAsked(button === 0 ? "browser" : "tarnwick");
});
// The answer to a form POST cannot be fetched again: such addresses are
// remembered for a while, so that their downloads stay with the browser.
api.webRequest.onBeforeRequest.addListener(
  (details) => {
    if (details.method === "POST") notePostedForm(details.url);
  },
  { urls: ["<all_urls>"], types: ["main_frame", "sub_frame"] },
);
// The Cookie and User-Agent headers the browser sends with each request
// that may become a download: a download's request carries them.
api.webRequest.onSendHeaders.addListener(
  onSendHeaders,
  { urls: ["http://*/*", "https://*/*"], types: [...CAPTURED_TYPES] },
  sendHeadersOptions(),
);

// A selection's progress of an earlier run means nothing now.
writeProgress("").catch(() => {});
recoverPending();
