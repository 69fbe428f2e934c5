// The user's switches and filters (storage.sync, so they follow the user's
// browser profile), and where the state a hand-over needs across a restart
// of the background lives (storage.session: gone when the browser ends).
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

// The background reads the settings once and again only when they change
// (see background.js), not for every download.
let cached = null;

export function cachedSettings() {
  if (!cached) {
    cached = loadSettings();
    cached.catch(() => {
      cached = null;
    });
  }
  return cached;
}

export function settingsChanged() {
  cached = null;
}

// Where a record of something seen in a private window may be kept: never
// beyond the browser's session.
export function areaFor(incognito) {
  return incognito ? api.storage.session : api.storage.local;
}
