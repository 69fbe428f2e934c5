// Ordinary browsing through the background's own listeners (main.js, as the
// browser starts it, against the stand-in browser): a page and its frames,
// images, scripts, styles and fetches write nothing to storage; only an
// answer that looks like a file keeps its request's record there. The
// webRequest listeners are registered once, as the background starts, with
// types filters that leave out images, scripts, styles and fonts.
import assert from "node:assert/strict";
import { test } from "node:test";

import { fakeBrowser } from "./fake-browser.mjs";

// The events main.js registers, each keeping its listeners.
const EVENTS = {
  runtime: ["onInstalled", "onStartup", "onMessage"],
  contextMenus: ["onClicked"],
  downloads: ["onCreated", "onDeterminingFilename", "onChanged", "onErased"],
  webRequest: ["onSendHeaders", "onHeadersReceived"],
  tabs: ["onCreated", "onUpdated", "onRemoved"],
  windows: ["onRemoved"],
  commands: ["onCommand"],
  storage: ["onChanged"],
  notifications: ["onClicked", "onButtonClicked"],
};

// Firefox has no onDeterminingFilename. `registered` keeps each
// registration and removal: [event, filter, options], or [event, "removed"].
function withEvents(browser, firefox, registered = []) {
  const listeners = {};
  for (const [space, names] of Object.entries(EVENTS)) {
    browser[space] ??= {};
    for (const name of names) {
      if (firefox && name === "onDeterminingFilename") continue;
      const event = `${space}.${name}`;
      browser[space][name] = {
        addListener: (fn, filter, options) => {
          registered.push([event, filter, options]);
          (listeners[event] ??= []).push(fn);
        },
        removeListener: (fn) => {
          registered.push([event, "removed"]);
          listeners[event] = (listeners[event] ?? []).filter((f) => f !== fn);
        },
        hasListener: (fn) => (listeners[event] ?? []).includes(fn),
      };
    }
  }
  return (name, ...args) => (listeners[name] ?? []).map((fn) => fn(...args));
}

// The request types a page's sub-resources have that no work of the
// extension needs: the browser must dispatch none of them to it.
const NEVER_DISPATCHED = ["image", "imageset", "script", "stylesheet", "font", "ping", "csp_report", "beacon", "websocket"];

// Every write and removal in any storage area, counted.
function countWrites(browser) {
  const writes = [];
  for (const name of ["session", "local", "sync"]) {
    const area = browser.storage[name];
    for (const method of ["set", "remove", "clear"]) {
      const original = area[method];
      if (!original) continue;
      area[method] = (...args) => {
        writes.push([name, method, args[0]]);
        return original.apply(area, args);
      };
    }
  }
  return writes;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 50));

// One request of a page, as the browser reports it: its headers as sent,
// and its answer's headers.
let nextRequest = 1;
function request(fire, { url, type, contentType, method = "GET", tabId = 1, extra = [] }) {
  const details = { requestId: String((nextRequest += 1)), url, type, method, tabId, frameId: 0, timeStamp: Date.now() };
  fire("webRequest.onSendHeaders", {
    ...details,
    requestHeaders: [{ name: "Cookie", value: "sid=abc; theme=dark" }, { name: "User-Agent", value: "TestBrowser/1.0" }],
  });
  fire("webRequest.onHeadersReceived", {
    ...details,
    statusCode: 200,
    responseHeaders: [{ name: "Content-Type", value: contentType }, ...extra],
  });
}

// A page of 300 sub-resources: 50 frames, images, scripts, styles, fonts
// and fetches, as a news or shop page has them.
function ordinaryPage(fire, site) {
  fire("tabs.onUpdated", 1, { url: `${site}/` }, { id: 1, url: `${site}/`, title: "A page", incognito: false, windowId: 1 });
  request(fire, { url: `${site}/`, type: "main_frame", contentType: "text/html; charset=utf-8" });
  const kinds = [
    ["sub_frame", "text/html", "frame"],
    ["image", "image/webp", "img"],
    ["script", "application/javascript", "js"],
    ["stylesheet", "text/css", "css"],
    ["font", "font/woff2", "font"],
    ["xmlhttprequest", "application/json", "api"],
  ];
  for (let i = 0; i < 300; i += 1) {
    const [type, contentType, path] = kinds[i % kinds.length];
    request(fire, { url: `${site}/${path}/${i}`, type, contentType });
  }
}

for (const firefox of [false, true]) {
  test(`ordinary browsing: the webRequest listeners registered once for the types their work needs, and no storage write (${firefox ? "Firefox" : "Chromium"})`, async () => {
    const browser = fakeBrowser({ firefox });
    const registered = [];
    const fire = withEvents(browser, firefox, registered);
    globalThis.chrome = browser;
    await import(`../src/background/main.js?${firefox ? "firefox" : "chromium"}`);
    await settle(); // what a starting background writes (an earlier selection's progress cleared)
    const writes = countWrites(browser);
    const atStart = registered.length;

    // Two webRequest listeners, each for the types its work needs: none for
    // images, scripts, styles or fonts, whose requests the browser then
    // never dispatches to the background. Only Chromium is asked for
    // extraHeaders, and only where the Cookie header is read.
    const web = registered.filter(([event]) => event.startsWith("webRequest."));
    assert.deepEqual(web.map(([event]) => event).sort(), ["webRequest.onHeadersReceived", "webRequest.onSendHeaders"]);
    for (const [event, filter, options] of web) {
      assert.ok(Array.isArray(filter?.types) && filter.types.length > 0, `${event}: a types filter`);
      for (const type of NEVER_DISPATCHED) assert.ok(!filter.types.includes(type), `${event} listens to ${type}`);
      assert.equal((options ?? []).includes("extraHeaders"), !firefox && event === "webRequest.onSendHeaders", event);
    }

    ordinaryPage(fire, "https://news.example");
    ordinaryPage(fire, "https://shop.example");
    await settle();
    assert.deepEqual(writes, [], "no storage write for 602 ordinary requests");
    // Every listener was registered as the background started: none added
    // or removed while pages load (either clears the browser's caches).
    assert.deepEqual(registered.slice(atStart), [], "no listener added or removed while browsing");

    // The same listeners keep the record of an answer that looks like a
    // file, for a background that restarts before the download is reported.
    request(fire, {
      url: "https://shop.example/files/catalogue.pdf",
      type: "main_frame",
      contentType: "application/pdf",
      extra: [{ name: "Content-Disposition", value: "attachment" }],
    });
    await settle();
    assert.ok(
      writes.some(([area, method, items]) => area === "session" && method === "set" && Object.keys(items).length === 1),
      JSON.stringify(writes),
    );
  });
}
