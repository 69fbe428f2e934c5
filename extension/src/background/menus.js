// The context menu: a link to the queue or to the main program, a page to
// the link explorer, a selection's links to the queue.
import { api } from "../browser/api.js";
import { cookieStoreOf, handOver } from "./handover.js";
import { t } from "../browser/i18n.js";
import { runLimited } from "../rules/limit.js";
import { carriableHeader } from "../rules/cookies.js";
import { boundedLinks, isWebUrl, LONGEST_LINK_TEXT, needsConsent } from "../rules/selection.js";
import { mediaOf } from "./tab-media.js";
import { HANDED_OVER, LEFT_TO_BROWSER } from "../rules/history.js";
import { remember } from "../browser/storage.js";
import { setProgress } from "./badge.js";
import { clearProblem, notice, reportProblem } from "./notifications.js";

export const MENU = Object.freeze({
  linkToQueue: "qav-link-queue",
  linkNow: "qav-link-main",
  page: "qav-page-explorer",
  selection: "qav-selection",
  pick: "qav-pick",
});

// Hosts started at once for a selection's links.
export const MAX_HOSTS_AT_ONCE = 4;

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

// Hands one link over and notes how it ended in the recent links; a failure
// is also reported (notification, badge) unless `report` is false. Resolves
// with null once handed over, else with why not.
export async function handOverAndRemember(link, incognito, { report = true } = {}) {
  try {
    await handOver(link);
    await remember(link.url, HANDED_OVER, "", { incognito });
    await clearProblem();
    return null;
  } catch (error) {
    await remember(link.url, LEFT_TO_BROWSER, error.message, { incognito });
    if (report) await reportProblem(error);
    return error.message;
  }
}

async function send(link, incognito) {
  if (!isWebUrl(link.url)) {
    await notice("noticeWebOnlyTitle", "noticeWebOnlyMessage");
    return false;
  }
  return (await handOverAndRemember(link, incognito)) === null;
}

// Runs in the page: the links a user can see, in document order, with their
// texts cut short; only those the selection touches when asked.
export function visibleLinksInPage(longestText, inSelection) {
  const selection = globalThis.getSelection();
  const ranges = [];
  for (let i = 0; inSelection && i < selection.rangeCount; i += 1) ranges.push(selection.getRangeAt(i));
  const visible = (a) => {
    if (a.checkVisibility && !a.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) return false;
    const box = a.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const links = [];
  for (const a of document.querySelectorAll("a[href]")) {
    if (inSelection && !ranges.some((r) => r.intersectsNode(a))) continue;
    if (visible(a)) links.push({ url: a.href, text: a.textContent.slice(0, longestText) });
  }
  return links;
}

// Runs in the page: the user's answer to a question.
function askInPage(question) {
  return globalThis.confirm(question);
}

// Sends every link of the selection to the queue, at most
// MAX_HOSTS_AT_ONCE hosts at a time, with the progress on the badge. More
// than a few dozen links are sent only when the user agrees.
export async function sendSelection(tab, frameId = 0) {
  const [result] = await api.scripting.executeScript({
    target: { tabId: tab.id, frameIds: [frameId] },
    func: visibleLinksInPage,
    args: [LONGEST_LINK_TEXT, true],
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
  const outcomes = await runLimited(
    links,
    MAX_HOSTS_AT_ONCE,
    (l) =>
      send({ kind: "queue", url: l.url, linkText: l.text, pageTitle: tab.title, pageUrl: tab.url, storeId }, tab.incognito),
    (done, total, outcome) => {
      if (outcome.ok && outcome.value) sent += 1;
      return setProgress(done < total ? `${done}/${total}` : "");
    },
  );
  await setProgress("");
  return { links: links.length, sent, outcomes: outcomes.length };
}

// One of a tab's media, from the popup: queued with the page's title, the
// cookies the browser sent with that media request and its user agent.
export async function sendMedia(tabId, url) {
  const entry = (await mediaOf(tabId)).find((m) => m.url === url);
  if (!entry) return false;
  const tab = await api.tabs.get(tabId);
  const sent = entry.cookie === null ? null : { cookieHeader: carriableHeader(entry.cookie), userAgent: entry.userAgent };
  const storeId = await cookieStoreOf(tab);
  return send({ kind: "queue", url, pageTitle: tab.title, pageUrl: tab.url, storeId, sent }, tab.incognito);
}

export async function onMenuClicked(info, tab) {
  const storeId = await cookieStoreOf(tab);
  const page = { pageTitle: tab?.title ?? "", pageUrl: info.pageUrl ?? tab?.url ?? null, storeId };
  const incognito = Boolean(tab?.incognito);
  switch (info.menuItemId) {
    case MENU.linkToQueue:
      return send({ kind: "queue", url: info.linkUrl, linkText: info.linkText, ...page }, incognito);
    case MENU.linkNow:
      return send({ kind: "main", url: info.linkUrl, linkText: info.linkText, ...page }, incognito);
    case MENU.page:
      return send({ kind: "explorer", url: info.pageUrl ?? tab?.url, ...page }, incognito);
    case MENU.selection:
      return sendSelection(tab, info.frameId ?? 0);
    case MENU.pick:
      return api.tabs.create({ url: api.runtime.getURL(`src/pages/picker.html?tab=${tab.id}`) });
    default:
      return undefined;
  }
}
