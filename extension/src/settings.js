// The user's switches and filters (storage.sync, so they follow the user's
// browser profile), and the state a hand-over needs across a restart of the
// background worker (storage.session: gone when the browser ends).
import { api } from "./api.js";
import { normaliseSettings } from "./filters.js";

export async function loadSettings() {
  return normaliseSettings(await api.storage.sync.get(null));
}

export async function saveSettings(changes) {
  const next = normaliseSettings({ ...(await loadSettings()), ...changes });
  await api.storage.sync.set(next);
  return next;
}

// Addresses the browser fetched with a form POST in the last minutes: the
// answer to a POST cannot be fetched again, so such a download stays.
const POST_MEMORY_MS = 2 * 60 * 1000;
const POST_MEMORY_SIZE = 50;

export async function rememberPost(url, now = Date.now()) {
  const { posted = [] } = await api.storage.session.get("posted");
  const fresh = posted.filter((p) => now - p.time < POST_MEMORY_MS && p.url !== url);
  fresh.push({ url, time: now });
  await api.storage.session.set({ posted: fresh.slice(-POST_MEMORY_SIZE) });
}

export async function postedUrls(now = Date.now()) {
  const { posted = [] } = await api.storage.session.get("posted");
  return new Set(posted.filter((p) => now - p.time < POST_MEMORY_MS).map((p) => p.url));
}

// Downloads paused for a hand-over that has not ended yet.
export async function markPending(id, url) {
  const { pending = {} } = await api.storage.session.get("pending");
  pending[id] = { url, time: Date.now() };
  await api.storage.session.set({ pending });
}

export async function clearPending(id) {
  const { pending = {} } = await api.storage.session.get("pending");
  delete pending[id];
  await api.storage.session.set({ pending });
}

export async function pendingDownloads() {
  const { pending = {} } = await api.storage.session.get("pending");
  return pending;
}
