// Deciding about a download the browser reports: whether the bridge takes it
// (the settings, the organisation's values, the keys held at its click, the
// form POSTs, the page it came from), and the request for the host, made
// with the headers the browser sent with the download's own request. What
// becomes of the download itself is the owner's (owner.js): nothing here
// pauses, resumes, cancels or erases one.
import { api } from "../browser/api.js";
import { cachedSettingsAndManaged } from "../browser/settings.js";
import { catchVerdict, knownSize } from "../rules/filters.js";
import { msg } from "../rules/message-keys.js";
import { modifierDecision } from "../rules/modifiers.js";
import { clickOf } from "./clicks.js";
import { tabContext, tabContextNow } from "./contexts.js";
import { postedNow } from "./form-posts.js";
import { prepareRequest } from "./handover.js";
import { requestNoted, sentFor } from "./sent-headers.js";
import { responseSize, responseSizeSoon } from "./sizes.js";

// A download reported before its answer's size was told waits this long
// for it (the browser tells the two on separate channels).
const SIZE_WAIT_MS = 300;

async function pageTitleOf(referrer) {
  if (!referrer) return "";
  try {
    const tabs = await api.tabs.query({});
    return tabs.find((tab) => tab.url === referrer)?.title ?? "";
  } catch {
    return "";
  }
}

// The download with the size its server gave, where the browser does not
// know it yet (Firefox reports a download before its size).
function withSize(item) {
  if (knownSize(item) !== null) return item;
  const size = responseSize(item);
  return size === null ? item : { ...item, totalBytes: size };
}

function storeOf(item) {
  if (item.cookieStoreId) return item.cookieStoreId; // Firefox names it
  return item.incognito ? "1" : "0";
}

// The decision about a download just reported (`reportedAt`: when; its own
// request is the latest of its context sent before that):
// { caught, why, reportable, url, incognito, force, pageUrl }. `force`: the
// keys held at its click send it to Tarnwick whatever the user's filters
// say; it is kept with the download, so the decision taken again once its
// page is known (confirm) still counts it.
export async function decisionFor(reported, reportedAt) {
  const [{ settings, managedKeys }, posted] = await Promise.all([cachedSettingsAndManaged(), postedNow()]);
  const item = withSize(reported);
  const url = item.finalUrl || item.url;
  const incognito = Boolean(item.incognito);
  const click = clickOf(item);
  const keys = click ? modifierDecision(click.mods, settings.keys) : null;
  const base = { url, incognito, force: keys === "tarnwick", postedUrls: posted };
  if (keys === "browser") return { ...base, caught: false, why: msg("whyBypassKeys"), reportable: true };
  // The tab the download's own request came from, where it is known now: a
  // link without referrer is decided by its page's site too.
  const noted = requestNoted(item, reportedAt);
  const pageUrl = noted ? tabContext(noted.tabId)?.url || null : null;
  const verdict = catchVerdict(item, settings, { ownId: api.runtime.id, postedUrls: posted, force: base.force, managedKeys, pageUrl });
  return { ...base, pageUrl, caught: verdict.caught, why: verdict.reason, reportable: verdict.reportable };
}

// The request for a held download, and the decision taken again where the
// page it came from was not known at first (its site may keep it with the
// browser): { caught, why, request }. The keys held at its click count as
// they did.
export async function confirm(reported, decision, reportedAt) {
  const [sent, size] = await Promise.all([
    sentFor(reported, reportedAt),
    knownSize(reported) === null ? responseSizeSoon(reported, SIZE_WAIT_MS) : null,
  ]);
  const item = size === null ? reported : { ...reported, totalBytes: size };
  const { settings, managedKeys } = await cachedSettingsAndManaged();
  const page = decision.pageUrl || (sent ? (await tabContextNow(sent.tabId))?.url : null) || null;
  // Decided again with what is known now: the page, the size.
  const context = { ownId: api.runtime.id, postedUrls: decision.postedUrls, force: decision.force, managedKeys, pageUrl: page };
  const verdict = catchVerdict(item, settings, context);
  if (!verdict.caught) return { caught: false, why: verdict.reason, request: null };
  const pageTitle = await pageTitleOf(item.referrer);
  const request = await prepareRequest({
    kind: settings.program, url: decision.url, pageTitle, pageUrl: item.referrer || null, storeId: storeOf(item), sent,
  });
  return { caught: true, why: null, request };
}
