// Addresses the browser fetched with a form POST: their answers cannot be
// fetched again, so their downloads stay with the browser. Kept in memory,
// and each as an item in storage.session for a background that restarts
// (read once a start); stale ones, and the oldest beyond the cap, go as one
// is noted.
import { forgetPosts, notePost, readPosts, sessionArea } from "../browser/storage.js";
import { LONGEST_POST_URL, postIsFresh, postsToForget } from "../rules/posts.js";
import { tabContext } from "./contexts.js";

const posts = new Map(); // address -> { time, incognito }
let loaded = null;

function loadStored() {
  loaded ??= readPosts(sessionArea()).then(
    (stored) => {
      for (const [url, post] of Object.entries(stored)) if (!posts.has(url)) posts.set(url, post);
    },
    () => {},
  );
  return loaded;
}

async function forget(urls) {
  for (const url of urls) posts.delete(url);
  await forgetPosts(sessionArea(), urls);
}

// A page or frame sent with a form POST (its onSendHeaders). An address longer than
// LONGEST_POST_URL is not noted: no download of it is taken either (see
// catchVerdict's caller), so nothing is lost.
export async function notePostedForm(details, now = Date.now()) {
  const url = String(details.url);
  if (url.length > LONGEST_POST_URL) return;
  const incognito = typeof details.incognito === "boolean" ? details.incognito : Boolean(tabContext(details.tabId)?.incognito);
  posts.set(url, { time: now, incognito });
  const times = Object.fromEntries([...posts].map(([u, p]) => [u, p.time]));
  await notePost(sessionArea(), url, now, incognito);
  await forget(postsToForget(times, now));
}

// The addresses fetched with a form POST not long ago.
export async function postedNow(now = Date.now()) {
  await loadStored();
  const fresh = new Set();
  for (const [url, post] of posts) if (postIsFresh(post.time, now)) fresh.add(url);
  return fresh;
}

// Forgets what private windows posted (their last one closed).
export async function forgetPrivatePosts() {
  await forget([...posts].filter(([, post]) => post.incognito).map(([url]) => url));
}
