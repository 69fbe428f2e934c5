// Addresses fetched with a form POST (form-posts.js), against a stand-in
// browser: what a page can make the background keep of them stays within
// the budget, counted with what an earlier background stored, and what a
// private window (or a tab of unknown context) posted goes from storage
// when the last private window closes.
import assert from "node:assert/strict";
import { test } from "node:test";

import { noteTab } from "../src/background/contexts.js";
import { forgetAllPosts, forgetPrivatePosts, loadStoredPosts, notePostedForm, postedNow } from "../src/background/form-posts.js";
import { forgetAllRequests } from "../src/background/sent-headers.js";
import { bindBrowser } from "../src/browser/api.js";
import { PREFIX } from "../src/browser/storage.js";
import { BUDGETS, itemSize, LONGEST_KEPT_URL } from "../src/rules/budget.js";
import { fakeBrowser } from "./fake-browser.mjs";

function freshBrowser() {
  const browser = fakeBrowser({ quick: true });
  bindBrowser(browser);
  forgetAllPosts();
  forgetAllRequests();
  for (const tab of browser.tabsList) noteTab(tab);
  return browser;
}

const storedPosts = (browser) => Object.entries(browser.storage.session.data).filter(([key]) => key.startsWith(PREFIX.post));
const bytesOf = (items) => items.reduce((sum, [key, value]) => sum + itemSize(key, value), 0);

test("posted addresses are counted from storage across restarts: the newest within the budget, the oldest gone first", async () => {
  // address length -> what binds: the count, or the bytes
  for (const length of [60, LONGEST_KEPT_URL]) {
    const browser = freshBrowser();
    const start = Date.now();
    let n = 0;
    let last = [];
    for (let background = 0; background < 3; background += 1) {
      forgetAllPosts();
      last = [];
      for (let i = 0; i < 150; i += 1) {
        n += 1;
        const url = `https://forms.example/${n}/`.padEnd(length, "x");
        await notePostedForm({ url, tabId: 1 }, start + n);
        last.push(url);
      }
      const items = storedPosts(browser);
      assert.ok(items.length <= BUDGETS.posts.count, `${items.length} after background ${background} (${length})`);
      assert.ok(bytesOf(items) <= BUDGETS.posts.bytes, `${bytesOf(items)} bytes after background ${background} (${length})`);
    }
    forgetAllPosts();
    const posted = await postedNow(start + n);
    assert.equal(posted.size, storedPosts(browser).length, "what a restarted background knows is what is stored");
    const newest = last.slice(-Math.min(last.length, 40));
    for (const url of newest) assert.ok(posted.has(url), `the newest stay (${length})`);
  }
});

test("an earlier background's addresses are read once, the stale and the too long going", async () => {
  const browser = freshBrowser();
  const area = browser.storage.session;
  const now = Date.now();
  await area.set({
    [`${PREFIX.post}https://forms.example/fresh`]: { time: now - 1000, incognito: false },
    [`${PREFIX.post}https://forms.example/old`]: now - 10 * 60 * 1000, // an earlier version kept the time alone
    [`${PREFIX.post}https://forms.example/${"x".repeat(LONGEST_KEPT_URL)}`]: { time: now, incognito: false },
  });
  let wholeReads = 0;
  const get = area.get;
  area.get = (keys) => {
    if (keys === null) wholeReads += 1;
    return get(keys);
  };
  await Promise.all([loadStoredPosts(), loadStoredPosts(), postedNow()]);
  assert.equal(wholeReads, 1);
  assert.deepEqual(storedPosts(browser).map(([key]) => key), [`${PREFIX.post}https://forms.example/fresh`]);
  assert.deepEqual([...(await postedNow())], ["https://forms.example/fresh"]);
});

test("when the last private window closes, private posts and those of unknown context go from storage too", async () => {
  const browser = freshBrowser();
  await notePostedForm({ url: "https://forms.example/private", tabId: 2 });
  await notePostedForm({ url: "https://forms.example/firefox-private", tabId: 9, incognito: true });
  await notePostedForm({ url: "https://forms.example/normal", tabId: 1 });
  forgetAllPosts(); // a restart
  await notePostedForm({ url: "https://forms.example/unknown-tab", tabId: 77 });
  forgetAllPosts(); // and another
  await forgetPrivatePosts();
  assert.deepEqual(storedPosts(browser).map(([key]) => key), [`${PREFIX.post}https://forms.example/normal`]);
  assert.deepEqual([...(await postedNow())], ["https://forms.example/normal"]);
});
