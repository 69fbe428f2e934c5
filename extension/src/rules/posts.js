// Addresses the browser fetched with a form POST: their answers cannot be
// fetched again, so their downloads stay with the browser. How long and how
// many are remembered. Pure.

export const POST_MEMORY_MS = 2 * 60 * 1000;
// At most this many addresses are remembered (the newest), and none longer
// than this: a page cannot grow what the extension keeps without bound.
export const MAX_POSTS = 200;
export const LONGEST_POST_URL = 8 * 1024;

// Whether a POST made at `time` is still remembered at `now`.
export function postIsFresh(time, now) {
  return now - time < POST_MEMORY_MS;
}

// Which of the remembered addresses ({ url: time }) to forget at `now`: the
// stale ones, and the oldest beyond MAX_POSTS.
export function postsToForget(times, now) {
  const entries = Object.entries(times ?? {});
  const stale = entries.filter(([, time]) => !postIsFresh(time, now)).map(([url]) => url);
  const fresh = entries.filter(([, time]) => postIsFresh(time, now)).sort((a, b) => b[1] - a[1]);
  return [...stale, ...fresh.slice(MAX_POSTS).map(([url]) => url)];
}
