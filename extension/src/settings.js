// The user's switches and filters (storage.sync, so they follow the user's
// browser profile), and where the state a hand-over needs across a restart
// of the background lives (storage.session: gone when the browser ends).
import { api } from "./api.js";
import { applyManaged, normaliseSettings } from "./filters.js";

// What an organisation set for the extension (Chromium's policy for it,
// Firefox's "3rdparty" policy): {} where nothing is set, or where the
// browser has no managed storage for it.
export async function managedSettings() {
  try {
    return (await api.storage.managed.get(null)) ?? {};
  } catch {
    return {};
  }
}

// The settings in force: the user's, with every value the organisation
// set in their place; and which those are.
export async function loadSettingsAndManaged() {
  const [stored, managed] = await Promise.all([api.storage.sync.get(null), managedSettings()]);
  return applyManaged(stored, managed);
}

export async function loadSettings() {
  return (await loadSettingsAndManaged()).settings;
}

// The user's own values are stored as they chose them; a managed value
// still wins when the settings are read.
export async function saveSettings(changes) {
  const own = normaliseSettings({ ...(await api.storage.sync.get(null)), ...changes });
  await api.storage.sync.set(own);
  return loadSettings();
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
