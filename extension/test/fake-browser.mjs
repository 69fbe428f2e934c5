// A stand-in browser for the background's orchestration: storage areas that
// interleave their calls (fake-storage.mjs), downloads that remember what
// was done to them, a native host whose answer each test sets, and the
// rest of the API the background calls, each call recorded.
import { interleavingArea } from "./fake-storage.mjs";

// `quick`: storage whose calls take turns without waiting for the clock.
export function fakeBrowser({ firefox = false, seed = 1, quick = false } = {}) {
  // The user agent of a page or worker (Node before 21 has no navigator).
  globalThis.navigator ??= { userAgent: "FakeBrowser/1.0" };
  const calls = [];
  const record = (name, ...args) => calls.push([name, ...args]);
  const downloads = new Map(); // id -> the download as the browser shows it
  const browser = {
    calls,
    downloadsMap: downloads,
    // What the native host answers: a reply, or an Error to reject with.
    hostAnswer: { text: "OK", handover: "started" },
    messagesToHost: [],
    runtime: {
      id: "bridge@test",
      getURL: (path) => `ext://bridge/${path}`,
      sendMessage: async () => undefined,
      async sendNativeMessage(host, message) {
        browser.messagesToHost.push({ host, message });
        await new Promise((resolve) => setTimeout(resolve, 5));
        if (browser.hostAnswer instanceof Error) throw browser.hostAnswer;
        return browser.hostAnswer;
      },
      openOptionsPage: async () => record("openOptionsPage"),
    },
    // Both browsers hold at most 10 MiB in storage.session and (without
    // "unlimitedStorage") in storage.local.
    storage: {
      session: interleavingArea(seed, { quotaBytes: 10 * 1024 * 1024, quick }),
      local: interleavingArea(seed + 1, { quotaBytes: 10 * 1024 * 1024, quick }),
      sync: interleavingArea(seed + 2, { quick }),
      managed: { get: async () => { throw new Error("no managed storage"); } },
    },
    downloads: {
      async pause(id) {
        const d = downloads.get(id);
        if (!d || d.state !== "in_progress") throw new Error("not in progress");
        d.paused = true;
        record("pause", id);
      },
      async resume(id) {
        downloads.get(id).paused = false;
        record("resume", id);
      },
      async cancel(id) {
        const d = downloads.get(id);
        if (d) Object.assign(d, { state: "interrupted", error: "USER_CANCELED", paused: false });
        record("cancel", id);
      },
      async erase({ id }) {
        downloads.delete(id);
        record("erase", id);
      },
      async search({ id }) {
        const d = downloads.get(id);
        return d ? [{ ...d }] : [];
      },
      async download(options) {
        record("download", options);
        return 999;
      },
      // The user resumes a held download.
      userResumes(id) {
        downloads.get(id).paused = false;
      },
    },
    // Tab 1 a normal window's, tab 2 a private window's.
    tabsList: [
      { id: 1, url: "https://files.example/page", title: "The page", incognito: false, windowId: 1 },
      { id: 2, url: "https://files.example/private-page", title: "A private page", incognito: true, windowId: 2 },
    ],
    windowsList: [{ id: 1, incognito: false }, { id: 2, incognito: true }],
    tabs: {
      query: async () => browser.tabsList.map((t) => ({ ...t })),
      get: async (id) => {
        const tab = browser.tabsList.find((t) => t.id === id);
        if (!tab) throw new Error(`no tab ${id}`);
        return { ...tab };
      },
    },
    windows: { getAll: async () => browser.windowsList.map((w) => ({ ...w })) },
    cookies: { getAll: async () => [], getAllCookieStores: async () => [] },
    action: {
      setBadgeText: async ({ text }) => record("badge", text),
      setBadgeBackgroundColor: async () => {},
      setTitle: async () => {},
    },
    notifications: {
      create: async (id, options) => {
        record("notify", id, options);
        return id;
      },
      clear: async (id) => record("clearNotification", id),
    },
    i18n: { getMessage: (key, subs = []) => [key, ...[].concat(subs)].join(" "), getUILanguage: () => "en" },
  };
  if (firefox) browser.runtime.getBrowserInfo = async () => ({ name: "Firefox" });
  return browser;
}

// A download the browser has just started, as it reports it.
export function startDownload(browser, fields) {
  const item = {
    id: fields.id,
    url: fields.url,
    finalUrl: fields.url,
    referrer: "https://files.example/page",
    filename: "",
    mime: "application/zip",
    fileSize: 50 * 1024 * 1024,
    totalBytes: 50 * 1024 * 1024,
    state: "in_progress",
    paused: false,
    canResume: true,
    incognito: false,
    ...fields,
  };
  browser.downloadsMap.set(item.id, { ...item });
  return item;
}
