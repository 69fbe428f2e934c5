// The context menu: a link to the queue or to the main program, a page to
// the link explorer, a selection's links to the queue; and a tab's media
// sent from the popup.
import { api } from "../browser/api.js";
import { t } from "../browser/i18n.js";
import { visibleLinksInPage } from "../content/visible-links.js";
import { carriableHeader } from "../rules/cookies.js";
import { runLimited } from "../rules/run-limited.js";
import { boundedLinks, HOSTS_AT_ONCE, LINK_BOUNDS, needsConsent } from "../rules/selection.js";
import { setProgress } from "./badge.js";
import { cookieStoreOf, sendLink } from "./handover.js";
import { mediaOf } from "./tab-media.js";

export const MENU = Object.freeze({
  linkToQueue: "qav-link-queue",
  linkNow: "qav-link-main",
  page: "qav-page-explorer",
  selection: "qav-selection",
  pick: "qav-pick",
});

// Made once when the extension is installed or updated.
export async function createMenus() {
  await api.contextMenus.removeAll();
  const items = [
    { id: MENU.linkToQueue, title: t("menuLinkToQueue"), contexts: ["link"] },
    { id: MENU.linkNow, title: t("menuLinkNow"), contexts: ["link"] },
    { id: MENU.page, title: t("menuPage"), contexts: ["page"] },
    { id: MENU.selection, title: t("menuSelection"), contexts: ["selection"] },
    { id: MENU.pick, title: t("menuPick"), contexts: ["page", "selection"] },
  ];
  for (const item of items) api.contextMenus.create(item);
}

// Runs in the page: the user's answer to a question.
function askInPage(question) {
  return globalThis.confirm(question);
}

// Sends every link of the selection to the queue, at most
// HOSTS_AT_ONCE hosts at a time, with the progress on the badge. More
// than a few dozen links are sent only when the user agrees; a private
// window's only where the settings let the bridge take them.
export async function sendSelection(tab, frameId = 0) {
  const [result] = await api.scripting.executeScript({
    target: { tabId: tab.id, frameIds: [frameId] },
    func: visibleLinksInPage,
    args: [LINK_BOUNDS, true],
  });
  const links = boundedLinks(result?.result ?? []);
  if (needsConsent(links.length)) {
    const [answer] = await api.scripting.executeScript({
      target: { tabId: tab.id, frameIds: [frameId] },
      func: askInPage,
      args: [t("askManyLinks", links.length)],
    });
    if (answer?.result !== true) return { links: links.length, sent: 0, outcomes: 0, declined: true };
  }
  const storeId = await cookieStoreOf(tab);
  await setProgress(links.length ? `0/${links.length}` : "");
  let sent = 0;
  let noticed = false;
  const outcomes = await runLimited(
    links,
    HOSTS_AT_ONCE,
    async (l) => {
      const link = { kind: "queue", url: l.url, linkText: l.text, pageTitle: tab.title, pageUrl: tab.url, storeId };
      // One notice for the selection, not one for each link.
      const why = await sendLink(link, tab, { quiet: noticed });
      noticed = true;
      return why === null;
    },
    (done, total, outcome) => {
      if (outcome.ok && outcome.value) sent += 1;
      return setProgress(done < total ? `${done}/${total}` : "");
    },
  );
  await setProgress("");
  return { links: links.length, sent, outcomes: outcomes.length };
}

// One of a tab's media, from the popup: queued with the page's title, the
// cookies the browser sent with that media's own request and its user agent.
export async function sendMedia(tabId, url) {
  const entry = (await mediaOf(tabId)).find((m) => m.url === url);
  if (!entry) return false;
  const tab = await api.tabs.get(tabId);
  const sent = entry.cookie === null ? null : { cookieHeader: carriableHeader(entry.cookie), userAgent: entry.userAgent };
  const storeId = await cookieStoreOf(tab);
  return (await sendLink({ kind: "queue", url, pageTitle: tab.title, pageUrl: tab.url, storeId, sent }, tab)) === null;
}

// One link the picker chose from a tab: its outcome shows in its row, with
// no notification for each. Resolves with null once handed over, else with
// why not.
export async function sendPickedLink(tabId, { url, text }) {
  const tab = await api.tabs.get(tabId);
  const storeId = await cookieStoreOf(tab);
  const link = { kind: "queue", url, linkText: text, pageTitle: tab.title, pageUrl: tab.url, storeId };
  return sendLink(link, tab, { report: false, quiet: true });
}

export async function onMenuClicked(info, tab) {
  const storeId = await cookieStoreOf(tab);
  const page = { pageTitle: tab?.title ?? "", pageUrl: info.pageUrl ?? tab?.url ?? null, storeId };
  const sent = async (link) => (await sendLink(link, tab)) === null;
  switch (info.menuItemId) {
    case MENU.linkToQueue:
      return sent({ kind: "queue", url: info.linkUrl, linkText: info.linkText, ...page });
    case MENU.linkNow:
      return sent({ kind: "main", url: info.linkUrl, linkText: info.linkText, ...page });
    case MENU.page:
      return sent({ kind: "explorer", url: info.pageUrl ?? tab?.url, ...page });
    case MENU.selection:
      return sendSelection(tab, info.frameId ?? 0);
    case MENU.pick:
      return api.tabs.create({ url: api.runtime.getURL(`src/pages/picker.html?tab=${tab.id}`) });
    default:
      return undefined;
  }
}
