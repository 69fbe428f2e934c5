// The settings in force: the user's switches and filters, with every value
// an organisation set in their place. The background reads them once and
// again only when they change (see background/main.js), not for every
// download.
import { applyManaged, normaliseSettings } from "../rules/filters.js";
import { readManagedSettings, readUserSettings, writeUserSettings } from "./storage.js";

// The settings, and which of them the organisation set.
export async function loadSettingsAndManaged() {
  const [stored, managed] = await Promise.all([readUserSettings(), readManagedSettings()]);
  return applyManaged(stored, managed);
}

export async function loadSettings() {
  return (await loadSettingsAndManaged()).settings;
}

// The user's own values are stored as they chose them; a managed value
// still wins when the settings are read.
export async function saveSettings(changes) {
  await writeUserSettings(normaliseSettings({ ...(await readUserSettings()), ...changes }));
  settingsChanged();
  return loadSettings();
}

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
