// The background of the Tarnwick bridge extension (Chromium's service
// worker, Firefox's event page). Every listener is registered here, at the
// top level, each time the background starts: the browser may end it when
// idle and start it again for the next event. What a hand-over needs across
// such a restart lives in storage, not in memory.
import { api } from "./api.js";
import { decidesOnFileName, onCreated, onDeterminingFilename, recoverPending } from "./downloads.js";
import { createMenus, onMenuClicked } from "./menus.js";
import { loadSettings, rememberPost, saveSettings } from "./settings.js";
import { refreshBadge } from "./status.js";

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
api.action.onClicked.addListener(() => {
  toggleCatching();
});
api.commands.onCommand.addListener((command) => {
  if (command === "toggle-catching") toggleCatching();
});
api.storage.onChanged.addListener(() => {
  refreshBadge();
});
api.notifications.onClicked.addListener(() => {
  api.runtime.openOptionsPage();
});
// The answer to a form POST cannot be fetched again: such addresses are
// remembered for a while, so that their downloads stay with the browser.
api.webRequest.onBeforeRequest.addListener(
  (details) => {
    if (details.method === "POST") rememberPost(details.url);
  },
  { urls: ["<all_urls>"], types: ["main_frame", "sub_frame"] },
);

recoverPending();
