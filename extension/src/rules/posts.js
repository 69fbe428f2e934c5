// Addresses the browser fetched with a form POST: their answers cannot be
// fetched again, so their downloads stay with the browser. How long and how
// many are remembered. Pure.
import { BUDGETS, LONGEST_KEPT_URL, overBudget } from "./budget.js";

export const POST_MEMORY_MS = 2 * 60 * 1000;
// At most this many addresses are remembered (the newest), in at most
// BUDGETS.posts.bytes, and none longer than LONGEST_POST_URL: a page cannot
// grow what the extension keeps without bound.
export const MAX_POSTS = BUDGETS.posts.count;
export const LONGEST_POST_URL = LONGEST_KEPT_URL;

// Whether a POST made at `time` is still remembered at `now`.
export function postIsFresh(time, now) {
  return now - time < POST_MEMORY_MS;
}

// Which of the remembered addresses ({ url: time }, each taking
// `sizes[url]` bytes where given) to forget at `now`: the stale ones, and
// the oldest past the budget.
export function postsToForget(times, now, sizes = {}) {
  const entries = Object.entries(times ?? {});
  const stale = entries.filter(([, time]) => !postIsFresh(time, now)).map(([url]) => url);
  const fresh = entries.filter(([, time]) => postIsFresh(time, now))
    .map(([url, time]) => ({ key: url, time, size: sizes?.[url] ?? 0 }));
  return [...stale, ...overBudget(fresh, BUDGETS.posts)];
}
