// Hands one link to the native host: gathers what the request needs from
// the browser (the cookies it would send, its user agent), builds the
// request and sends it as one native message.
import { api, HOST_NAME, isFirefox } from "./api.js";
import { cookieHeader, selectCookies } from "./cookies.js";
import { buildRequest, COOKIE_TAGS } from "./request.js";
import { parseUrl, siteOf } from "./site.js";

// How long the host may take to answer before the link is taken back. Its
// own work ends with a pause of one second after it started the program.
export const HOST_TIMEOUT_MS = 10_000;

export class BridgeError extends Error {}

// The host's answer to one request, or a BridgeError that says what went
// wrong in the user's words.
export async function sendToHost(text, timeoutMs = HOST_TIMEOUT_MS) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(
      () => reject(new BridgeError(`the Tarnwick bridge did not answer within ${timeoutMs / 1000} s`)),
      timeoutMs,
    );
  });
  try {
    const reply = await Promise.race([api.runtime.sendNativeMessage(HOST_NAME, { text }), late]);
    if (!reply || reply.text !== "OK") throw new BridgeError(`the Tarnwick bridge answered ${JSON.stringify(reply)}`);
    return reply;
  } catch (error) {
    if (error instanceof BridgeError) throw error;
    throw new BridgeError(`the Tarnwick bridge could not be started (${error?.message ?? error})`);
  } finally {
    clearTimeout(timer);
  }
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

async function getAll(details) {
  try {
    return await api.cookies.getAll(details);
  } catch {
    // With first-party isolation on, Firefox wants the isolation key named.
    return api.cookies.getAll({ ...details, firstPartyDomain: null });
  }
}

// Every cookie of the store that may go to `url`: unpartitioned ones, and
// those of the partition of the tab's top-level site.
async function candidateCookies(url, storeId, topLevelUrl) {
  const base = storeId === undefined ? { url } : { url, storeId };
  const lists = [await getAll(base).catch(() => [])];
  const top = parseUrl(topLevelUrl);
  const partitions = [{}];
  if (top) partitions.push({ topLevelSite: `${top.protocol}//${siteOf(top.hostname)}` });
  for (const partitionKey of partitions) {
    try {
      lists.push((await api.cookies.getAll({ ...base, partitionKey })).filter((c) => c.partitionKey));
    } catch {
      // a browser without partitioned cookies in its API
    }
  }
  return lists.flat();
}

export async function cookieHeaderFor({ url, pageUrl, topLevelUrl = pageUrl, storeId }) {
  const cookies = await candidateCookies(url, storeId, topLevelUrl);
  return cookieHeader(selectCookies(cookies, { url, pageUrl, topLevelUrl }));
}

export function cookieTag() {
  return isFirefox() ? COOKIE_TAGS.firefox : COOKIE_TAGS.chromium;
}

// The request for one link. `kind`: "queue", "main" or "explorer".
export async function prepareRequest({ kind, url, pageTitle, linkText, pageUrl, topLevelUrl, storeId }) {
  return buildRequest({
    kind,
    url,
    pageTitle,
    linkText,
    cookieTag: cookieTag(),
    userAgent: navigator.userAgent,
    cookieHeader: await cookieHeaderFor({ url, pageUrl, topLevelUrl, storeId }),
  });
}

// Builds the request for one link and hands it to the host; resolves with
// the request once the host has answered.
export async function handOver(link) {
  const request = await prepareRequest(link);
  await sendToHost(request);
  return request;
}
