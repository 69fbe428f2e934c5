// A stand-in browser for the background's orchestration: storage areas that
// interleave their calls (fake-storage.mjs), downloads that follow each
// browser's own rules and remember what was done to them, a native host
// whose answer each test sets, events a test fires, and the rest of the API
// the background calls, each call recorded.
//
// The downloads' rules, as the two browsers have them:
// - Chromium: a paused download shows paused and resumes; a download whose
//   file name an extension has not given yet (onDeterminingFilename) cannot
//   finish; a download the background starts is the normal profile's; a
//   private window's download may carry the id of a normal window's (its
//   private profile numbers its own), and by id the API finds only one,
//   the normal window's first (startDownload's `sharesId`); a search or an
//   erase with an id looks at that one alone, and every download a search
//   lists shows as a private window's wherever the private profile has one
//   with its id.
// - Firefox: a paused download shows interrupted by the user; one paused
//   before any bytes arrived is not paused and cannot be resumed (it reads
//   exactly as one the user cancelled); it names its file before it reports
//   the download; the user's retry runs it again.
import { interleavingArea } from "./fake-storage.mjs";

function event() {
  const listeners = [];
  return { listeners, addListener: (fn) => listeners.push(fn), hasListener: (fn) => listeners.includes(fn) };
}

// `quick`: storage whose calls take turns without waiting for the clock.
export function fakeBrowser({ firefox = false, seed = 1, quick = false } = {}) {
  // The user agent of a page or worker (Node before 21 has no navigator).
  globalThis.navigator ??= { userAgent: "FakeBrowser/1.0" };
  const calls = [];
  const record = (name, ...args) => calls.push([name, ...args]);
  const downloads = new Map(); // id -> the download as the browser shows it
  // Chromium: downloads whose id one in `downloads` carries too (found second).
  const others = new Map();
  const byId = (id) => downloads.get(id) ?? others.get(id);
  // What a search or an erase looks at: by id, Chromium's one download.
  const pool = (q) => (q.id !== undefined && !firefox ? [byId(q.id)].filter(Boolean) : [...downloads.values(), ...others.values()]);
  const privateHas = (id) => [downloads.get(id), others.get(id)].some((d) => d?.incognito);
  const matches = (d, q) => (q.id === undefined || d.id === q.id) && (q.url === undefined || d.url === q.url)
    && (q.startTime === undefined || d.startTime === q.startTime);
  let nextDownload = 5000;
  const changedDownload = (id) => browser.fire("downloads.onChanged", { id });
  const browser = {
    calls,
    firefox,
    downloadsMap: downloads,
    otherDownloads: others,
    // What the native host answers: a reply, an Error to reject with, or a
    // function of the message that returns either (or a promise of it).
    hostAnswer: { text: "OK", handover: "started" },
    messagesToHost: [],
    // Fires an event ("downloads.onChanged", ...) to its listeners; their results.
    fire(name, ...args) {
      const [space, ev] = name.split(".");
      return (browser[space]?.[ev]?.listeners ?? []).map((fn) => fn(...args));
    },
    runtime: {
      id: "bridge@test",
      getURL: (path) => `ext://bridge/${path}`,
      sendMessage: async () => undefined,
      async sendNativeMessage(host, message) {
        browser.messagesToHost.push({ host, message });
        await new Promise((resolve) => setTimeout(resolve, quick ? 0 : 5));
        const answer = typeof browser.hostAnswer === "function" ? await browser.hostAnswer(message) : browser.hostAnswer;
        if (answer instanceof Error) throw answer;
        return answer;
      },
      openOptionsPage: async () => record("openOptionsPage"),
      onInstalled: event(),
      onStartup: event(),
      onMessage: event(),
    },
    // Both browsers hold at most 10 MiB in storage.session and (without
    // "unlimitedStorage") in storage.local.
    storage: {
      session: interleavingArea(seed, { quotaBytes: 10 * 1024 * 1024, quick }),
      local: interleavingArea(seed + 1, { quotaBytes: 10 * 1024 * 1024, quick }),
      sync: interleavingArea(seed + 2, { quick }),
      managedValues: null, // what an organisation set, or null for none
      managedLate: null, // a promise the managed storage answers only after (Chromium loading its policy)
      managed: {
        get: async () => {
          if (browser.storage.managedLate) await browser.storage.managedLate;
          if (!browser.storage.managedValues) throw new Error("no managed storage");
          return JSON.parse(JSON.stringify(browser.storage.managedValues));
        },
      },
      onChanged: event(),
    },
    downloads: {
      async pause(id) {
        const d = byId(id);
        if (!d || d.state !== "in_progress") throw new Error("not in progress");
        if (firefox) {
          const bytes = (d.bytesReceived ?? 0) > 0;
          Object.assign(d, { state: "interrupted", error: "USER_CANCELED", paused: bytes, canResume: bytes });
        } else d.paused = true;
        record("pause", id);
        changedDownload(id);
      },
      async resume(id) {
        const d = byId(id);
        if (!d) throw new Error("no such download");
        if (firefox) {
          if (!d.canResume) throw new Error("Download can't be resumed");
          Object.assign(d, { state: "in_progress", error: null, paused: false, canResume: false });
        } else {
          if (d.state === "interrupted" && !d.canResume) throw new Error("cannot resume");
          Object.assign(d, { state: "in_progress", paused: false, error: null });
        }
        record("resume", id);
        changedDownload(id);
      },
      async cancel(id) {
        const d = byId(id);
        if (d && d.state !== "complete") Object.assign(d, { state: "interrupted", error: "USER_CANCELED", paused: false, canResume: false });
        record("cancel", id);
        if (d) changedDownload(id);
      },
      async erase(query) {
        const gone = pool(query).filter((d) => matches(d, query));
        for (const map of [downloads, others]) {
          for (const [key, d] of [...map]) if (gone.includes(d)) map.delete(key);
        }
        // One left with the id of one erased is found first now.
        for (const d of [...others.values()]) {
          if (!downloads.has(d.id)) {
            others.delete(d.id);
            downloads.set(d.id, d);
          }
        }
        record("erase", query.id, ...(query.startTime ? [query.startTime] : []), ...(query.url ? [query.url] : []));
        for (const d of gone) browser.fire("downloads.onErased", d.id);
        return gone.map((d) => d.id);
      },
      async search(query = {}) {
        return pool(query).filter((d) => matches(d, query))
          .map((d) => ({ ...d, ...(firefox ? {} : { incognito: privateHas(d.id) }) }));
      },
      async download(options) {
        record("download", options);
        if (!firefox && (options.incognito !== undefined || options.cookieStoreId !== undefined))
          throw new Error("Chromium knows no incognito or cookieStoreId option");
        const id = (nextDownload += 1);
        downloads.set(id, {
          id, url: options.url, finalUrl: options.url, filename: options.filename ?? "", state: "in_progress", paused: false,
          canResume: false, bytesReceived: 0, incognito: firefox ? Boolean(options.incognito) : false,
          cookieStoreId: options.cookieStoreId, byExtensionId: browser.runtime.id, named: firefox, startedBy: "extension",
        });
        return id;
      },
      // The user resumes a held download (Firefox: retries one paused before its bytes).
      userResumes(id) {
        const d = downloads.get(id);
        Object.assign(d, { state: "in_progress", paused: false, error: null });
        changedDownload(id);
      },
      // The user cancels a download.
      userCancels(id) {
        const d = downloads.get(id);
        if (d && d.state !== "complete") Object.assign(d, { state: "interrupted", error: "USER_CANCELED", paused: false, canResume: false });
        if (d) changedDownload(id);
      },
      // Bytes arrive for a running download; a named one that runs may finish.
      progress(id, { finish = false } = {}) {
        const d = downloads.get(id);
        if (!d || d.state !== "in_progress" || d.paused) return;
        d.bytesReceived = (d.bytesReceived ?? 0) + 1024;
        if (finish && (firefox || d.named)) Object.assign(d, { state: "complete", canResume: false });
        changedDownload(id);
      },
      onCreated: event(),
      onChanged: event(),
      onErased: event(),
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
      onCreated: event(),
      onUpdated: event(),
      onRemoved: event(),
    },
    windows: { getAll: async () => browser.windowsList.map((w) => ({ ...w })), onRemoved: event() },
    cookies: { getAll: async () => [], getAllCookieStores: async () => [] },
    action: {
      setBadgeText: async ({ text }) => record("badge", text),
      setBadgeBackgroundColor: async () => {},
      setTitle: async () => {},
    },
    shownNotifications: new Set(),
    notifications: {
      create: async (id, options) => {
        record("notify", id, options);
        browser.shownNotifications.add(id);
        return id;
      },
      clear: async (id) => {
        record("clearNotification", id);
        browser.shownNotifications.delete(id);
      },
      getAll: async () => Object.fromEntries([...browser.shownNotifications].map((id) => [id, true])),
      onClicked: event(),
      onButtonClicked: firefox ? undefined : event(),
    },
    contextMenus: { create: () => {}, removeAll: async () => {}, onClicked: event() },
    commands: { onCommand: event() },
    webRequest: { onSendHeaders: event(), onHeadersReceived: event() },
    i18n: { getMessage: (key, subs = []) => [key, ...[].concat(subs)].join(" "), getUILanguage: () => "en" },
  };
  if (firefox) browser.runtime.getBrowserInfo = async () => ({ name: "Firefox" });
  else browser.downloads.onDeterminingFilename = event();
  return browser;
}

// A download the browser has just started, as it reports it (not yet
// reported to the extension: see report() in the tests).
export function startDownload(browser, fields, { sharesId = false } = {}) {
  const item = {
    id: fields.id,
    url: fields.url,
    finalUrl: fields.url,
    referrer: "https://files.example/page",
    filename: "",
    mime: "application/zip",
    fileSize: 50 * 1024 * 1024,
    totalBytes: 50 * 1024 * 1024,
    bytesReceived: 0,
    state: "in_progress",
    paused: false,
    canResume: true,
    incognito: false,
    startTime: new Date(Date.now()).toISOString(),
    ...fields,
  };
  const shown = { ...item, named: Boolean(browser.firefox) };
  const first = browser.downloadsMap.get(item.id);
  if (sharesId && first) {
    // Chromium's API finds the normal window's first.
    if (item.incognito) browser.otherDownloads.set(item.id, shown);
    else {
      browser.otherDownloads.set(item.id, first);
      browser.downloadsMap.set(item.id, shown);
    }
  } else browser.downloadsMap.set(item.id, shown);
  return item;
}

// The browser reports a download to the background's listeners: Firefox's
// onCreated, Chromium's onDeterminingFilename (whose name comes later);
// the file name callback notes that Chromium may now finish it.
export function reportDownload(browser, item) {
  if (browser.firefox) return browser.fire("downloads.onCreated", item);
  const suggest = () => {
    const d = [browser.downloadsMap.get(item.id), browser.otherDownloads.get(item.id)]
      .find((x) => x && x.startTime === item.startTime && x.incognito === item.incognito);
    if (d) d.named = true;
    browser.calls.push(["suggest", item.id]);
  };
  return browser.fire("downloads.onDeterminingFilename", item, suggest);
}
