// Hands one link to the native host: gathers what the request needs from
// the browser (the cookies it sends, its user agent), builds the request and
// sends it as one native message; and, for a link the user sends (the
// context menu, a selection, the picker, a tab's media), notes how it ended.
import { api, HOST_NAME, isFirefox } from "../browser/api.js";
import { cookieHeader, partitionOf, selectCookies } from "../rules/cookies.js";
import { t, text } from "../browser/i18n.js";
import { cachedSettings } from "../browser/settings.js";
import { remember } from "../browser/storage.js";
import { HANDED_OVER, LEFT_TO_BROWSER } from "../rules/history.js";
import { readReply } from "../rules/reply.js";
import { buildRequest, COOKIE_TAGS } from "../rules/request.js";
import { isWebUrl } from "../rules/selection.js";
import { hostOf, siteOf } from "../rules/site.js";
import { watchReply } from "./bridge-state.js";
import { privateWindowsOpen } from "./contexts.js";
import { clearProblem, notice, reportProblem } from "./notifications.js";
import { keepForRetry } from "./retry-links.js";

export class BridgeError extends Error {
  constructor(message, word = null) {
    super(message);
    this.word = word; // the reply's "handover" member, when the host answered
  }
}

// The host's answer to one request, as it came (a native message); what it
// shows of the bridge's reach is noted for the popup.
export function sendNativeRequest(request) {
  return watchReply(api.runtime.sendNativeMessage(HOST_NAME, { text: request }));
}

// The host's answer to one request, read back (see reply.js), once it was
// handed on; otherwise a BridgeError that says why in the user's words.
// There is no time limit: the browser settles the call when the host
// answers or ends, and until then the host may still hand the link on.
export async function sendToHost(request) {
  let reply;
  try {
    reply = await sendNativeRequest(request);
  } catch (error) {
    throw new BridgeError(t("whyCannotStart", error?.message ?? error));
  }
  const outcome = readReply(reply);
  if (!outcome.handedOver) throw new BridgeError(text(outcome.why), outcome.word);
  return outcome;
}

// The cookie store a tab uses: its own in Firefox (private windows,
// containers); in Chromium the store that lists the tab, else the regular
// or the incognito one.
export async function cookieStoreOf(tab) {
  if (!tab) return undefined;
  if (tab.cookieStoreId) return tab.cookieStoreId;
  try {
    const stores = await api.cookies.getAllCookieStores();
    const store = stores.find((s) => s.tabIds?.includes(tab.id));
    if (store) return store.id;
  } catch {
    // fall through to the default stores
  }
  return tab.incognito ? "1" : "0";
}

// With first-party isolation on, Firefox wants the isolation key named: for
// a top-level navigation it is the link's own site.
async function getAll(details, url) {
  try {
    return await api.cookies.getAll(details);
  } catch {
    return api.cookies.getAll({ ...details, firstPartyDomain: siteOf(hostOf(url)) });
  }
}

// Every cookie of the store that may go to `url` in a top-level navigation:
// unpartitioned ones, and those of the partition of the link's own site.
async function candidateCookies(url, storeId) {
  const base = storeId === undefined ? { url } : { url, storeId };
  const lookups = [getAll(base, url).catch(() => [])];
  const partitionKey = partitionOf(url);
  if (partitionKey) {
    lookups.push(
      api.cookies
        .getAll({ ...base, partitionKey })
        .then((list) => list.filter((c) => c.partitionKey))
        .catch(() => []), // a browser without partitioned cookies in its API
    );
  }
  return (await Promise.all(lookups)).flat();
}

// The Cookie header the browser would send with a top-level navigation to
// `url` from `pageUrl`.
export async function cookieHeaderFor({ url, pageUrl, storeId }) {
  const cookies = await candidateCookies(url, storeId);
  return cookieHeader(selectCookies(cookies, { url, pageUrl }));
}

export function cookieTag() {
  return isFirefox() ? COOKIE_TAGS.firefox : COOKIE_TAGS.chromium;
}

// The request for one link. `kind`: "queue", "main" or "explorer". `sent`,
// when given, holds the Cookie and User-Agent headers the browser sent for
// the link itself (captured.js); otherwise, and where its Cookie header is
// null (not known), they are worked out.
export async function prepareRequest({ kind, url, pageTitle, linkText, pageUrl, storeId, sent = null }) {
  return buildRequest({
    kind,
    url,
    pageTitle,
    linkText,
    cookieTag: cookieTag(),
    userAgent: sent?.userAgent || navigator.userAgent,
    cookieHeader: typeof sent?.cookieHeader === "string" ? sent.cookieHeader : await cookieHeaderFor({ url, pageUrl, storeId }),
  });
}

// Builds the request for one link and hands it to the host; resolves with
// the request once the host has taken it.
export async function handOver(link) {
  const request = await prepareRequest(link);
  await sendToHost(request);
  return request;
}

// Notes how a hand-over ended in the recent hand-overs, and shows or clears
// the bridge's problem. Writing the note may fail (a full storage): what it
// says is then only shown. `retry`: the name under which a link that did not
// reach Tarnwick is kept for the browser to download instead.
export async function noteOutcome(url, failure, incognito, { report = true, retry = null } = {}) {
  const outcome = failure ? LEFT_TO_BROWSER : HANDED_OVER;
  await remember(url, outcome, failure ? failure.message : "", { incognito, retry }).catch(() => {});
  if (!failure) await clearProblem().catch(() => {});
  else if (report) await reportProblem(failure).catch(() => {});
}

// Hands one link over and notes how it ended; a failure is also reported
// (notification, badge) unless `report` is false, and the link kept for the
// browser to download instead, where it can. Resolves with null once handed
// over, else with why not.
// A private window's link whose last private window closed while the host
// worked leaves no note and is not kept: nothing of the private session
// outlives it.
export async function handOverAndRemember(link, incognito, { report = true } = {}) {
  let failure = null;
  try {
    await handOver(link);
  } catch (error) {
    failure = error;
  }
  if (!incognito || (await privateWindowsOpen())) {
    const retry = failure ? await keepForRetry(link, incognito) : null;
    await noteOutcome(link.url, failure, incognito, { report, retry });
  } else if (failure && report) {
    await reportProblem(failure).catch(() => {});
  }
  return failure ? failure.message : null;
}

// A link the user sends from a tab (the context menu, a selection, the
// picker, a tab's media): web addresses only, and from a private window only
// where the settings let the bridge take private windows' downloads. Says
// so with a notice otherwise. Resolves with null once handed over, else
// with why not.
export async function sendLink(link, tab, { report = true, quiet = false } = {}) {
  if (!isWebUrl(link.url)) {
    if (!quiet) await notice("noticeWebOnlyTitle", "noticeWebOnlyMessage");
    return t("noticeWebOnlyMessage");
  }
  const incognito = Boolean(tab?.incognito);
  if (incognito && !(await cachedSettings()).privateWindows) {
    if (!quiet) await notice("noticePrivateTitle", "noticePrivateMessage");
    return t("noticePrivateMessage");
  }
  return handOverAndRemember(link, incognito, { report });
}
