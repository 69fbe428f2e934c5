// Addresses the browser fetched with a form POST: their answers cannot be
// fetched again, so their downloads stay with the browser. Kept in memory,
// and each as an item in storage.session for a background that restarts;
// what an earlier background stored is read (once a start) before one is
// noted or forgotten, so the budget (posts.js) counts them all: stale ones,
// and the oldest past the budget, go as one is noted.
import { forgetPosts, notePost, PREFIX, readPosts, sessionArea } from "../browser/storage.js";
import { itemSize } from "../rules/budget.js";
import { LONGEST_POST_URL, postIsFresh, postsToForget } from "../rules/posts.js";
import { tabContext } from "./contexts.js";

const posts = new Map(); // address -> { time, incognito, size }
let loaded = null;

const sizeOf = (url, time, incognito) => itemSize(PREFIX.post + url, { time, incognito });

async function forget(urls) {
  for (const url of urls) posts.delete(url);
  await forgetPosts(sessionArea(), urls);
}

function toForget(now) {
  return postsToForget(Object.fromEntries([...posts].map(([url, p]) => [url, p.time])), now,
    Object.fromEntries([...posts].map(([url, p]) => [url, p.size])));
}

// What an earlier background kept, read once a start (a readiness gate may
// await it as the background starts; every use here awaits it too); those
// stale, too long or past the budget go.
export function loadStoredPosts() {
  loaded ??= readPosts(sessionArea()).then(
    async (stored) => {
      const unfit = [];
      for (const [url, post] of Object.entries(stored)) {
        if (url.length > LONGEST_POST_URL || !Number.isFinite(post?.time)) unfit.push(url);
        else if (!posts.has(url)) posts.set(url, { ...post, size: sizeOf(url, post.time, post.incognito) });
      }
      await forget([...unfit, ...toForget(Date.now())]).catch(() => {});
    },
    () => {
      loaded = null; // read again by the next that needs it
    },
  );
  return loaded;
}

// A page or frame sent with a form POST (its onSendHeaders). An address longer than
// LONGEST_POST_URL is not noted: no download of it is taken either (see
// catchVerdict's caller), so nothing is lost. `incognito` is null where
// nothing tells the request's context (a tab the background does not know
// yet): such an address goes when the last private window closes.
export async function notePostedForm(details, now = Date.now()) {
  const url = String(details.url);
  if (url.length > LONGEST_POST_URL) return;
  await loadStoredPosts();
  const context = tabContext(details.tabId);
  const incognito = typeof details.incognito === "boolean" ? details.incognito : context ? Boolean(context.incognito) : null;
  posts.set(url, { time: now, incognito, size: sizeOf(url, now, incognito) });
  const gone = toForget(now);
  // A storage that refuses it (full) leaves it in memory: it is what counts.
  if (!gone.includes(url)) await notePost(sessionArea(), url, now, incognito).catch(() => {});
  await forget(gone);
}

// The addresses fetched with a form POST not long ago.
export async function postedNow(now = Date.now()) {
  await loadStoredPosts();
  const fresh = new Set();
  for (const [url, post] of posts) if (postIsFresh(post.time, now)) fresh.add(url);
  return fresh;
}

// Forgets what private windows posted (their last one closed), and what
// was posted from a context nothing told, in memory and in storage, the
// addresses an earlier background stored included.
export async function forgetPrivatePosts() {
  await loadStoredPosts();
  await forget([...posts].filter(([, post]) => post.incognito !== false).map(([url]) => url));
}

// For the tests: as a background that has just started.
export function forgetAllPosts() {
  posts.clear();
  loaded = null;
}
