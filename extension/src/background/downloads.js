// Download interception: a download the browser starts and the filters
// take is paused at once and handed to the bridge; only once the host has
// said that it handed the link on is the download cancelled and erased from
// the browser's list. When the bridge is missing, fails, or says it handed
// nothing on, the download goes on in the browser: never both, never
// neither. There is no time limit: while a host the extension started can
// still deliver the link, the download stays held.
import { api, isFirefox } from "../browser/api.js";
import { prepareRequest, sendToHost } from "./handover.js";
import { done, mark } from "./trace.js";
import { CAPTURE_TTL_MS, capturedFrom, DOWNLOAD_TYPES, isRequestOf } from "../rules/captured.js";
import { carriableHeader } from "../rules/cookies.js";
import { catchVerdict } from "../rules/filters.js";
import { t, text } from "../browser/i18n.js";
import { CLICK_TTL_MS, clickStarted, modifierDecision } from "../rules/modifiers.js";
import { cachedSettings } from "../browser/settings.js";
import {
  allPending, dropPending, getPending, getSent, notePost, noteSent, postIsFresh, postTimes, PREFIX, pruneOlder, putPending, remember,
  sessionArea, WAIT_NOTICE_MS,
} from "../browser/storage.js";
import { HANDED_OVER, LEFT_TO_BROWSER } from "../rules/history.js";
import { refreshBadge } from "./badge.js";
import { askAboutHeld, clearProblem, reportProblem } from "./notifications.js";

const session = sessionArea;

// This background's own mark on the downloads it holds: after a restart of
// the background, held downloads without it are the ones whose hand-over
// lost its host's answer.
const INSTANCE = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;

// Chromium lets an extension hold a download before its file is named (and
// so before it can finish): there the decision waits for the file name.
// Firefox names the file before it reports the download.
export function decidesOnFileName() {
  return Boolean(api.downloads.onDeterminingFilename);
}

// ---- the headers the browser sent ------------------------------------------

// What onSendHeaders must be asked for to see the Cookie header: Chromium
// hides it unless "extraHeaders" is asked for too; Firefox shows it anyway.
export function sendHeadersOptions() {
  return isFirefox() ? ["requestHeaders"] : ["requestHeaders", "extraHeaders"];
}

const sentRequests = new Map(); // address -> the latest record (captured.js)
const sentWaiters = new Map(); // address -> those waiting for its record

// The browser reports a request's headers and the download it became on
// separate channels, in either order: a download reported first waits this
// long for its request's headers before they are worked out instead.
export const SENT_WAIT_MS = 300;

export function onSendHeaders(details) {
  if (details.method && details.method !== "GET") return; // a POST's answer is never caught
  const record = capturedFrom(details);
  for (const [url, old] of sentRequests) if (record.time - old.time > CAPTURE_TTL_MS) sentRequests.delete(url);
  sentRequests.set(record.url, record);
  for (const wake of sentWaiters.get(record.url) ?? []) wake(record);
  sentWaiters.delete(record.url);
  // A request that can become a download is kept for a background that
  // restarts before the download is reported; a player's fetches need only
  // the memory (their media entries take the headers as the answer comes).
  if (!DOWNLOAD_TYPES.includes(details.type)) return;
  noteSent(session(), record)
    .then(() => (sentRequests.size % 16 === 0 ? pruneOlder(session(), PREFIX.sent, CAPTURE_TTL_MS) : undefined))
    .catch(() => {});
}

// The headers the browser sent for an address, as noted (the latest).
export function sentTo(url) {
  return sentRequests.get(url) ?? null;
}

// The record of the next request to `url` the browser reports, or null after
// SENT_WAIT_MS.
function nextSent(url) {
  return new Promise((resolve) => {
    const wake = (record) => {
      clearTimeout(timer);
      resolve(record);
    };
    const timer = setTimeout(() => {
      const left = (sentWaiters.get(url) ?? []).filter((w) => w !== wake);
      if (left.length) sentWaiters.set(url, left);
      else sentWaiters.delete(url);
      resolve(null);
    }, SENT_WAIT_MS);
    sentWaiters.set(url, [...(sentWaiters.get(url) ?? []), wake]);
  });
}

// The Cookie and User-Agent headers the browser sent for the download's own
// request, or null when it was not seen.
async function sentFor(item) {
  const url = item.finalUrl || item.url;
  let record = sentRequests.get(url);
  if (!isRequestOf(record, item)) record = await getSent(session(), url).catch(() => null);
  if (!isRequestOf(record, item)) record = sentRequests.get(url); // noted meanwhile
  if (!isRequestOf(record, item)) record = await nextSent(url);
  if (!isRequestOf(record, item)) return null;
  return { cookieHeader: carriableHeader(record.cookie), userAgent: record.userAgent };
}

// ---- addresses fetched with a form POST -------------------------------------------

// Their answers cannot be fetched again: their downloads stay with the
// browser. Kept in memory, and in storage for a background that restarts;
// the stored ones are read once a start, not for every download.
const posts = new Map(); // address -> time
let postsRead = null;

export function notePostedForm(url, now = Date.now()) {
  posts.set(url, now);
  notePost(session(), url, now).catch(() => {});
}

async function postedNow(now = Date.now()) {
  postsRead ??= postTimes(session(), now).then(
    (stored) => {
      for (const [url, time] of Object.entries(stored)) if (!posts.has(url)) posts.set(url, time);
    },
    () => {},
  );
  await postsRead;
  const fresh = new Set();
  for (const [url, time] of posts) {
    if (postIsFresh(time, now)) fresh.add(url);
    else posts.delete(url);
  }
  return fresh;
}

// ---- the keys held for a click on a link ------------------------------------------

const clicks = new Map(); // tab -> its last click on a link with keys held (modifiers.js)

// From the content script (click-keys.js): a trusted click on a link with
// keys held, noted for the download it may start.
export function noteClick(message, sender) {
  if (message?.type !== "qav-link-click" || !sender?.tab) return;
  const click = { url: String(message.url), tabId: sender.tab.id, time: Date.now(), mods: { ...message.mods } };
  for (const [tab, old] of clicks) if (click.time - old.time > CLICK_TTL_MS) clicks.delete(tab);
  clicks.set(sender.tab.id, click);
}

function clickOf(item) {
  for (const click of clicks.values()) if (clickStarted(click, item)) return click;
  return null;
}

// ---- the decision -------------------------------------------------------------

// One decision per download, however many events ask for it.
const decisions = new Map();

export function decide(item) {
  if (!decisions.has(item.id)) {
    decisions.set(
      item.id,
      takeOver(item).finally(() => setTimeout(() => decisions.delete(item.id), 60_000)),
    );
  }
  return decisions.get(item.id);
}

export function onCreated(item) {
  if (decidesOnFileName()) return;
  decide(item).catch(() => {});
}

// Chromium: the file name is suggested only once the download is either
// handed over (then it is cancelled) or left to the browser.
export function onDeterminingFilename(item, suggest) {
  decide(item).then(
    (handedOver) => {
      if (!handedOver) suggest();
    },
    () => suggest(),
  );
  return true; // suggest() comes later
}

async function pageTitleOf(referrer) {
  if (!referrer) return "";
  try {
    const tabs = await api.tabs.query({});
    return tabs.find((t) => t.url === referrer)?.title ?? "";
  } catch {
    return "";
  }
}

function storeOf(item) {
  if (item.cookieStoreId) return item.cookieStoreId; // Firefox names it
  return item.incognito ? "1" : "0";
}

// true when the download went to the bridge (and is gone from the browser).
// What can run at once does: the settings (read once, then followed) and the
// form POSTs; then holding the download, its record for a restarted
// background and the request; the browser's view of the held download is
// taken while the host runs.
async function takeOver(item) {
  mark(item.id, "event", item.finalUrl || item.url);
  const [settings, posted] = await Promise.all([cachedSettings(), postedNow()]);
  mark(item.id, "settings");
  const url = item.finalUrl || item.url;
  const incognito = Boolean(item.incognito);
  const click = clickOf(item);
  const keys = click ? modifierDecision(click.mods, settings.keys) : null;
  if (keys === "browser") {
    await remember(url, LEFT_TO_BROWSER, t("whyBypassKeys"), { incognito });
    return false;
  }
  const verdict = catchVerdict(item, settings, { ownId: api.runtime.id, postedUrls: posted, force: keys === "tarnwick" });
  if (!verdict.caught) {
    if (verdict.reportable) await remember(url, LEFT_TO_BROWSER, text(verdict.reason), { incognito });
    return false;
  }
  const request = Promise.all([sentFor(item), pageTitleOf(item.referrer)]).then(([sent, pageTitle]) =>
    prepareRequest({ kind: settings.program, url, pageTitle, pageUrl: item.referrer || null, storeId: storeOf(item), sent }));
  request.catch(() => {}); // awaited below, or not needed
  // The record goes in before the host is started: a restart of the
  // background must find it.
  const recorded = putPending(session(), item.id, { url, time: Date.now(), incognito, instance: INSTANCE });
  try {
    await api.downloads.pause(item.id);
  } catch {
    // It finished (or failed) before it could be held: it is the browser's.
    await recorded.catch(() => {});
    await dropPending(session(), item.id);
    await remember(url, LEFT_TO_BROWSER, t("whyFinishedEarly"), { incognito });
    return false;
  }
  mark(item.id, "held");
  // How the browser shows the download held tells later whether the user
  // cancelled it meanwhile; it is asked while the request is made.
  const heldView = api.downloads.search({ id: item.id }).then(([held]) => held, () => undefined);
  const waiting = setTimeout(() => refreshBadge().catch(() => {}), WAIT_NOTICE_MS + 50);
  let failure = null;
  try {
    const [requestText] = await Promise.all([request, recorded]);
    mark(item.id, "request");
    const answer = sendToHost(requestText);
    mark(item.id, "sent");
    await answer;
    mark(item.id, "answered");
  } catch (error) {
    failure = error;
  } finally {
    clearTimeout(waiting);
    done(item.id);
  }
  const held = await heldView;
  // The user may have decided about it meanwhile (see resolveHeld).
  if (!(await getPending(session(), item.id))) return !failure;
  if (failure) {
    await giveBack(item, held);
    await dropPending(session(), item.id);
    await remember(url, LEFT_TO_BROWSER, failure.message, { incognito });
    await reportProblem(failure);
    return false;
  }
  await removeFromBrowser(item.id);
  await dropPending(session(), item.id);
  await remember(url, HANDED_OVER, "", { incognito });
  await clearProblem();
  return true;
}

// Whether the user cancelled a download the bridge held: it shows as
// interrupted by the user, and did not when it was held. (Firefox shows a
// download held before its first bytes arrived that way from the start;
// there a cancel by the user cannot be told apart, and it is given back.)
export function cancelledByUser(now, held) {
  const cancelled = (d) => d?.state === "interrupted" && d?.error === "USER_CANCELED" && !d?.paused;
  return cancelled(now) && !cancelled(held);
}

// The download leaves the browser's list (and its partial file goes).
async function removeFromBrowser(id) {
  await api.downloads.cancel(id).catch(() => {});
  await api.downloads.erase({ id }).catch(() => {});
}

// The download goes on in the browser, unless it is complete already, gone
// from the list, or the user cancelled it meanwhile. Firefox cannot resume
// a download held before its first bytes arrived: there it starts again (as
// a download of this extension, which the filters then leave alone).
// `held`: the download as the browser showed it once held.
export async function giveBack(item, held = null) {
  const [now] = await api.downloads.search({ id: item.id });
  if (!now || now.state === "complete") return;
  if (cancelledByUser(now, held)) return;
  if (now.state === "in_progress" && now.canResume !== false) {
    try {
      await api.downloads.resume(item.id);
      return;
    } catch {
      // start it again below
    }
  }
  await removeFromBrowser(item.id);
  const again = { url: item.url, saveAs: false, conflictAction: "uniquify" };
  const name = String(item.filename || "").split(/[\\/]/).pop();
  if (name) again.filename = name;
  // Only Firefox knows these options; Chromium refuses a call that has them.
  if (isFirefox()) {
    if (item.cookieStoreId) again.cookieStoreId = item.cookieStoreId;
    if (item.incognito) again.incognito = true;
  }
  await api.downloads.download(again);
}

// ---- held downloads whose hand-over lost its answer ---------------------------

// After a restart of the background: a download held by an earlier
// background had a host running whose answer is lost. Whether Tarnwick
// took it is not known, so it stays held and the user is asked.
export async function recoverPending() {
  let asked = 0;
  for (const [id, record] of Object.entries(await allPending(session()))) {
    if (record.instance === INSTANCE) continue; // this background's own, still running
    const [item] = await api.downloads.search({ id: Number(id) }).catch(() => []);
    if (!item || item.state !== "in_progress") {
      await dropPending(session(), id); // finished, cancelled or gone meanwhile
      continue;
    }
    await putPending(session(), id, { ...record, ask: true, instance: INSTANCE });
    asked += 1;
  }
  if (asked) {
    await askAboutHeld(asked);
    await refreshBadge();
  }
}

// The user's answer for a held download: "browser" gives it back, "tarnwick"
// leaves it to Tarnwick (it is removed from the browser).
export async function resolveHeld(id, choice) {
  const record = await getPending(session(), id);
  if (!record) return false;
  const [item] = await api.downloads.search({ id: Number(id) }).catch(() => []);
  await dropPending(session(), id);
  const incognito = Boolean(record.incognito);
  if (choice === "browser") {
    if (item) await giveBack(item);
    await remember(record.url, LEFT_TO_BROWSER, t("whyChoseBrowser"), { incognito });
  } else {
    if (item) await removeFromBrowser(item.id);
    await remember(record.url, HANDED_OVER, t("whyLeftToTarnwick"), { incognito });
  }
  await refreshBadge();
  return true;
}

// Every download the user is asked about, answered at once.
export async function resolveAllAsked(choice) {
  for (const [id, record] of Object.entries(await allPending(session()))) if (record.ask) await resolveHeld(id, choice);
}
