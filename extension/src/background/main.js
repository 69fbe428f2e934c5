// The background of the Tarnwick bridge extension (Chromium's service
// worker, Firefox's event page). Every listener is registered here, at the
// top level, each time the background starts: the browser may end it when
// idle and start it again for the next event. What a hand-over needs across
// such a restart lives in storage, not in memory.
import { api, bindBrowser } from "../browser/api.js";
import { cachedSettingsAndManaged, onLateManagedAnswer, saveSettings, settingsChanged } from "../browser/settings.js";
import { writeProgress } from "../browser/storage.js";
import { CAPTURED_TYPES, DOWNLOAD_TYPES } from "../rules/captured.js";
import { refreshBadge } from "./badge.js";
import { noteRequest } from "./clicks.js";
import { forgetTabContext, noteTab } from "./contexts.js";
import { createMenus, onMenuClicked } from "./menus.js";
import { HELD_NOTIFICATION } from "./notifications.js";
import { answerAll, changed, determiningFilename, erased, report } from "./owner.js";
import { onWindowRemoved } from "./private-windows.js";
import { gated, once, whenReady } from "./ready.js";
import { onMessage } from "./requests.js";
import { onDownloadResponse, onSendHeaders, sendHeadersOptions, sentByRequest } from "./sent-headers.js";
import { noteResponseSize } from "./sizes.js";
import { forgetTab, noteResponse } from "./tab-media.js";
import { timed } from "./trace.js";

bindBrowser();

// Alt+Shift+K: catching on or off, unless the organisation set it.
async function toggleCatching() {
  const { settings, managedKeys } = await cachedSettingsAndManaged();
  if (managedKeys.includes("catching")) return;
  await saveSettings({ catching: !settings.catching });
}

const WEB = ["http://*/*", "https://*/*"];

// Every listener below waits for the readiness gate (ready.js): what
// earlier backgrounds left in storage is read first.
api.runtime.onInstalled.addListener(gated(() => {
  createMenus();
  refreshBadge();
}));
api.runtime.onStartup.addListener(gated(() => refreshBadge()));
api.contextMenus.onClicked.addListener(gated((info, tab) => onMenuClicked(info, tab)));
// Every event that concerns a download goes to its one owner (owner.js).
// Chromium lets an extension hold a download before its file is named (and
// so before it can finish): there a download is reported as its file name
// is asked for, and the name is given once it is left to the browser (the
// answer comes later: true, at once). Firefox names the file before it
// reports the download.
if (api.downloads.onDeterminingFilename) {
  api.downloads.onDeterminingFilename.addListener((item, suggest) => {
    once(() => determiningFilename(item, suggest));
    return true;
  });
} else {
  api.downloads.onCreated.addListener(gated((item) => report(item)));
}
api.downloads.onChanged.addListener(gated((delta) => changed(delta)));
api.downloads.onErased.addListener(gated((id) => erased(id)));
// The pages' requests, and the keys held for a click on a link (the content
// script click-keys.js).
api.runtime.onMessage.addListener(onMessage);
// Responses whose headers arrive (not blocking): media a page plays, noted
// with the headers of their own request; and a navigation's or a
// download's answer that looks like a file, whose request's headers are then
// kept for a background that restarts.
api.webRequest.onHeadersReceived.addListener(
  timed("headersReceived", gated((details) => {
    if (DOWNLOAD_TYPES.includes(details.type)) {
      onDownloadResponse(details).catch(() => {});
      noteResponseSize(details);
    }
    if (details.type !== "main_frame" && details.type !== "sub_frame")
      noteResponse(details, sentByRequest(details.requestId)).catch(() => {});
  })),
  { urls: WEB, types: ["main_frame", "sub_frame", "media", "xmlhttprequest", "other", "object"] },
  ["responseHeaders"],
);
// Which context each tab belongs to: Chromium names none in a request.
api.tabs.onCreated.addListener(gated(noteTab));
api.tabs.onUpdated.addListener(gated((tabId, change, tab) => {
  noteTab(tab);
  if (change.url) forgetTab(tabId).catch(() => {});
}));
api.tabs.onRemoved.addListener(gated((tabId) => {
  forgetTabContext(tabId);
  forgetTab(tabId).catch(() => {});
}));
api.windows.onRemoved.addListener(gated(() => onWindowRemoved()));
api.commands.onCommand.addListener(gated((command) => {
  if (command === "toggle-catching") toggleCatching();
}));
// The settings, read once, are read again when they change. The background
// writes everything else itself and follows no other storage change.
api.storage.onChanged.addListener(gated((changes, area) => {
  if (area !== "sync" && area !== "managed") return;
  settingsChanged();
  refreshBadge();
}));
// The organisation's settings the browser answered late, where they differ
// from the last reading that stood in: the badge shows them.
onLateManagedAnswer(refreshBadge);
api.notifications.onClicked.addListener(gated(() => {
  api.runtime.openOptionsPage();
}));
// Chromium's notifications carry the two answers for held downloads: a
// click that wakes a stopped background is answered once the held
// downloads' records are read.
api.notifications.onButtonClicked?.addListener(gated((id, button) => {
  if (id === HELD_NOTIFICATION) return answerAll(button === 0 ? "browser" : "tarnwick");
  return undefined;
}));
// The Cookie and User-Agent headers the browser sends with each request
// that may become a download (or a media entry): a download's own request
// carries them. A page or frame sent with a form POST is noted here too:
// its answer cannot be fetched again, so its download stays with the
// browser. A bypass click's link requested means its download may come.
// One listener for all: every event the browser dispatches to the
// background costs each page that many requests.
api.webRequest.onSendHeaders.addListener(timed("sendHeaders", gated((details) => {
  onSendHeaders(details);
  noteRequest(details);
})), { urls: WEB, types: [...CAPTURED_TYPES] }, sendHeadersOptions());

// A selection's progress of an earlier run means nothing now.
writeProgress("").catch(() => {});
whenReady();
