// Download interception: a download the browser starts that the filters
// take is held at once and handed to the bridge; only once the host has
// said that it handed the link on is the download cancelled and erased from
// the browser's list. When the bridge is missing, fails, or says it handed
// nothing on, or anything goes wrong once the download is held, the
// download goes on in the browser: never both, never neither. A download
// whose record cannot be written (a full storage) is not held at all. There
// is no time limit: while a host the extension started can still deliver
// the link, the download stays held.
import { api } from "../browser/api.js";
import { t, text } from "../browser/i18n.js";
import { cachedSettingsAndManaged } from "../browser/settings.js";
import { catchVerdict } from "../rules/filters.js";
import { LEFT_TO_BROWSER } from "../rules/history.js";
import { modifierDecision } from "../rules/modifiers.js";
import { WAIT_NOTICE_MS } from "../rules/held.js";
import { refreshBadge } from "./badge.js";
import { clickOf } from "./clicks.js";
import { tabContext, tabContextNow } from "./contexts.js";
import { postedNow } from "./form-posts.js";
import { noteOutcome, prepareRequest, sendToHost } from "./handover.js";
import { giveBack, heldByEarlier, removeFromBrowser } from "./held.js";
import { dropRecord, keepRecord, newRecord, recordOf } from "./held-records.js";
import { reportProblem } from "./notifications.js";
import { requestNoted, sentFor } from "./sent-headers.js";
import { remember } from "../browser/storage.js";
import { done, mark } from "./trace.js";

// Chromium lets an extension hold a download before its file is named (and
// so before it can finish): there the decision waits for the file name.
// Firefox names the file before it reports the download.
export function decidesOnFileName() {
  return Boolean(api.downloads.onDeterminingFilename);
}

// One decision per download, however many events ask for it; a decision
// is remembered for a minute after it was made.
const decisions = new Map(); // id -> { decided, at: when it was made, or null }
const DECISION_MEMORY_MS = 60_000;

export function decide(item) {
  const now = Date.now();
  for (const [id, d] of decisions) if (d.at !== null && now - d.at > DECISION_MEMORY_MS) decisions.delete(id);
  if (!decisions.has(item.id)) {
    const entry = { decided: takeOver(item, now), at: null };
    entry.decided.finally(() => (entry.at = Date.now())).catch(() => {});
    decisions.set(item.id, entry);
  }
  return decisions.get(item.id).decided;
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
    return tabs.find((tab) => tab.url === referrer)?.title ?? "";
  } catch {
    return "";
  }
}

function storeOf(item) {
  if (item.cookieStoreId) return item.cookieStoreId; // Firefox names it
  return item.incognito ? "1" : "0";
}

// A note in the recent hand-overs that may fail (a full storage) without
// changing what becomes of the download.
function note(url, why, incognito) {
  return remember(url, LEFT_TO_BROWSER, why, { incognito }).catch(() => {});
}

// true when the download went to the bridge (and is gone from the browser).
// `reportedAt`: when the browser reported it; its own request is the latest
// of its context sent before that. What can run at once does: the settings
// (read once, then followed) and the form POSTs; then holding the download,
// writing its record and making the request; the browser's view of the held
// download is taken while the host runs.
async function takeOver(item, reportedAt) {
  mark(item.id, "event", item.finalUrl || item.url);
  const [{ settings, managedKeys }, posted, earlier] = await Promise.all([cachedSettingsAndManaged(), postedNow(), heldByEarlier()]);
  mark(item.id, "settings");
  // Held by an earlier background, whose host's answer is lost: the user is
  // asked about it (recoverPending); it is neither handed over again nor
  // given back here.
  if (earlier.has(item.id)) return false;
  const url = item.finalUrl || item.url;
  const incognito = Boolean(item.incognito);
  const click = clickOf(item);
  const keys = click ? modifierDecision(click.mods, settings.keys) : null;
  // The tab the download's own request came from, where it is known now: a
  // link without referrer is decided by its page's site too.
  const noted = requestNoted(item, reportedAt);
  const pageUrl = noted ? tabContext(noted.tabId)?.url || null : null;
  const context = { ownId: api.runtime.id, postedUrls: posted, force: keys === "tarnwick", managedKeys, pageUrl };
  if (keys === "browser") {
    await note(url, t("whyBypassKeys"), incognito);
    return false;
  }
  const verdict = catchVerdict(item, settings, context);
  if (!verdict.caught) {
    if (verdict.reportable) await note(url, text(verdict.reason), incognito);
    return false;
  }
  const sent = sentFor(item, reportedAt);
  const request = Promise.all([sent, pageTitleOf(item.referrer)]).then(([headers, pageTitle]) =>
    prepareRequest({ kind: settings.program, url, pageTitle, pageUrl: item.referrer || null, storeId: storeOf(item), sent: headers }));
  request.catch(() => {}); // awaited below, or not needed
  // The record goes in while the download is held, before the host is
  // started: a restart of the background must find it.
  const [recorded, paused] = await Promise.allSettled([keepRecord(item.id, newRecord(url, incognito)), api.downloads.pause(item.id)]);
  if (paused.status === "rejected") {
    // It finished (or failed) before it could be held: it is the browser's.
    await dropRecord(item.id);
    await note(url, t("whyFinishedEarly"), incognito);
    return false;
  }
  mark(item.id, "held");
  if (recorded.status === "rejected") {
    // No record, no holding: a restarted background would never learn of it.
    const why = new Error(t("whyNoRecord", recorded.reason?.message ?? recorded.reason));
    await giveBack(item).catch(() => {});
    await note(url, why.message, incognito);
    await reportProblem(why).catch(() => {});
    return false;
  }
  try {
    return await handOverHeld(item, { url, incognito, request, sent, settings, managedKeys, pageUrl });
  } catch (error) {
    // Whatever failed once the download was held gives it back.
    if (recordOf(item.id)) {
      await dropRecord(item.id);
      await giveBack(item).catch(() => api.downloads.resume(item.id).catch(() => {}));
      await noteOutcome(url, error, incognito);
    }
    await refreshBadge().catch(() => {});
    return false;
  }
}

// The held download's hand-over: the host asked, and its answer carried out.
async function handOverHeld(item, { url, incognito, request, sent, settings, managedKeys, pageUrl }) {
  // How the browser shows the download held tells later whether the user
  // cancelled it meanwhile; it is asked while the request is made.
  const heldView = api.downloads.search({ id: item.id }).then(([held]) => held, () => undefined);
  // A download whose request's tab was not known at first: its page's site
  // may keep it with the browser after all.
  if (!pageUrl) {
    const headers = await sent;
    const page = headers ? (await tabContextNow(headers.tabId))?.url : null;
    if (page && !catchVerdict(item, settings, { managedKeys, pageUrl: page, ownId: api.runtime.id }).caught) {
      await dropRecord(item.id);
      await giveBack(item, await heldView);
      await note(url, text(catchVerdict(item, settings, { managedKeys, pageUrl: page }).reason), incognito);
      return false;
    }
  }
  const waiting = setTimeout(() => refreshBadge().catch(() => {}), WAIT_NOTICE_MS + 50);
  let failure = null;
  try {
    const requestText = await request;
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
  if (!(await dropRecord(item.id))) return !failure;
  if (failure) await giveBack(item, held);
  else await removeFromBrowser(item.id);
  await noteOutcome(url, failure, incognito);
  await refreshBadge().catch(() => {});
  return !failure;
}
