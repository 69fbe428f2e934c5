// The thinnest extension that does the bridge's required work for a click
// on a link, the limit the bridge's extension is measured against: the
// download held as soon as the browser reports it (it must never finish in
// the browser too), the Cookie and User-Agent headers the browser sent with
// its request (waited for where the download is reported first), the page's
// title, one native message with the request to the same host, and the
// download cancelled and erased once the host took it. No settings, no
// filters, no records; nothing of the bridge's extension is used.
const api = globalThis.browser ?? globalThis.chrome;
const HOST = "qavchromemsghost";
const BREAK = "%0D%0A";
const TAG = typeof api.runtime.getBrowserInfo === "function" ? "FF" : "CR";
const WAIT_MS = 300;

const sent = new Map(); // address -> { cookie, agent, time }
const waiting = new Map(); // address -> wake-ups

// One clean line: no control, no break, nothing a JSON writer escapes.
const LOOK_ALIKES = { '"': "\u201D", "\\": "\u29F5", "<": "\u2039" };
function clean(text) {
  return String(text)
    .replace(/[\u0000-\u001F\u007F-\u009F\u2028\u2029]/gu, " ")
    .replace(/["\\<]/g, (c) => LOOK_ALIKES[c])
    .replace(/%0d%0a/gi, "%0d%0a");
}

api.webRequest.onSendHeaders.addListener(
  (details) => {
    let cookie = "";
    let agent = "";
    for (const h of details.requestHeaders ?? []) {
      const name = h.name.toLowerCase();
      if (name === "cookie") cookie = h.value ?? "";
      else if (name === "user-agent") agent = h.value ?? "";
    }
    sent.set(details.url, { cookie, agent, time: Date.now() });
    for (const wake of waiting.get(details.url) ?? []) wake();
    waiting.delete(details.url);
  },
  { urls: ["http://*/*", "https://*/*"], types: ["main_frame", "sub_frame", "other"] },
  TAG === "FF" ? ["requestHeaders"] : ["requestHeaders", "extraHeaders"],
);

function headersOf(url) {
  if (sent.has(url)) return Promise.resolve(sent.get(url));
  return new Promise((resolve) => {
    const wake = () => resolve(sent.get(url));
    waiting.set(url, [...(waiting.get(url) ?? []), wake]);
    setTimeout(() => resolve(sent.get(url)), WAIT_MS);
  });
}

async function titleOf(referrer) {
  if (!referrer) return "";
  const tabs = await api.tabs.query({});
  return tabs.find((tab) => tab.url === referrer)?.title ?? "";
}

api.downloads.onCreated.addListener(async (item) => {
  const url = item.finalUrl || item.url;
  if (!/^https?:/.test(url)) return;
  const [, headers, title] = await Promise.all([api.downloads.pause(item.id), headersOf(url), titleOf(item.referrer)]);
  const text = [
    "QAVQueue Parameter File", clean(url).replace(/ /g, "%20"), "pagetitle=" + clean(title), "cookies=" + TAG,
    "agent=" + clean(headers?.agent ?? navigator.userAgent), "cookielist=" + (headers?.cookie ?? "").replace(/%0d%0a/gi, "%0d%0a"),
  ].join(BREAK);
  let reply = null;
  try {
    reply = await api.runtime.sendNativeMessage(HOST, { text });
  } catch {
    reply = null;
  }
  if (reply?.handover === "started" || reply?.handover === "duplicate") {
    await api.downloads.cancel(item.id);
    await api.downloads.erase({ id: item.id });
  } else {
    await api.downloads.resume(item.id);
  }
});
