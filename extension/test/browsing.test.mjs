// Ordinary browsing through the background's own listeners (main.js, as the
// browser starts it, against the stand-in browser): a page and its frames,
// images, scripts, styles and fetches write nothing to storage; only an
// answer that looks like a file keeps its request's record there.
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

// Firefox has no onDeterminingFilename.
function withEvents(browser, firefox) {
  const listeners = {};
  for (const [space, names] of Object.entries(EVENTS)) {
    browser[space] ??= {};
    for (const name of names) {
      if (firefox && name === "onDeterminingFilename") continue;
      browser[space][name] = { addListener: (fn) => (listeners[`${space}.${name}`] ??= []).push(fn) };
    }
  }
  return (name, ...args) => (listeners[name] ?? []).map((fn) => fn(...args));
}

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
  test(`an ordinary page's requests write nothing to storage (${firefox ? "Firefox" : "Chromium"})`, async () => {
    const browser = fakeBrowser({ firefox });
    const fire = withEvents(browser, firefox);
    globalThis.chrome = browser;
    await import(`../src/background/main.js?${firefox ? "firefox" : "chromium"}`);
    await settle(); // what a starting background writes (an earlier selection's progress cleared)
    const writes = countWrites(browser);

    ordinaryPage(fire, "https://news.example");
    ordinaryPage(fire, "https://shop.example");
    await settle();
    assert.deepEqual(writes, [], "no storage write for 602 ordinary requests");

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
