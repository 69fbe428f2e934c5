// The settings in force: the user's switches and filters, with every value
// an organisation set in their place. The background reads them once and
// again only when they change (see background/main.js), not for every
// download.
import { applyManaged, itemsToSave, normaliseSettings, settingsFromItems } from "../rules/settings.js";
import { readManagedSettings, readManagedSettingsWithin, readUserItems, writeUserItems } from "./storage.js";

// How long the settings in force wait for what the organisation set where a
// copy of its last reading can stand in meanwhile (storage.js).
export const MANAGED_WAIT_MS = 2000;

// The settings, and which of them the organisation set:
// { settings, managedKeys }.
export async function loadSettingsAndManaged() {
  const [items, managed] = await Promise.all([readUserItems(), readManagedSettings()]);
  return applyManaged(settingsFromItems(items), managed);
}

export async function loadSettings() {
  return (await loadSettingsAndManaged()).settings;
}

// The user's own values are stored as they chose them, each item that
// changed on its own; a managed value still wins when the settings are
// read, and a value the organisation set is not the user's to change.
// Resolves with { settings, managedKeys, error }: `error` says what the
// browser refused (its storage for settings is full), "" when all was saved.
export async function saveSettings(changes) {
  const [items, managed] = await Promise.all([readUserItems(), readManagedSettings()]);
  const { managedKeys } = applyManaged({}, managed);
  const own = Object.fromEntries(Object.entries(changes).filter(([key]) => !managedKeys.includes(key)));
  const wanted = normaliseSettings({ ...settingsFromItems(items), ...own });
  let error = "";
  try {
    await writeUserItems(itemsToSave(items, wanted));
  } catch (e) {
    error = String(e?.message ?? e);
  }
  settingsChanged();
  return { ...(await loadSettingsAndManaged()), error };
}

let cached = null;
const lateListeners = new Set();

// `fn` runs when the browser's managed storage, answering late, differs
// from the copy that stood in (the badge says whether catching is on).
export function onLateManagedAnswer(fn) {
  lateListeners.add(fn);
}

// The settings in force without waiting long for the browser's managed
// storage: the last reading of it stands in meanwhile, and once the
// browser answers differently the settings are read again.
async function loadSettingsSoon() {
  const [items, { managed, later }] = await Promise.all([readUserItems(), readManagedSettingsWithin(MANAGED_WAIT_MS)]);
  if (later) {
    later.then((now) => {
      if (JSON.stringify(now) === JSON.stringify(managed)) return;
      settingsChanged();
      for (const fn of lateListeners) Promise.resolve().then(fn).catch(() => {});
    });
  }
  return applyManaged(settingsFromItems(items), managed);
}

// { settings, managedKeys }, read once and again after a change.
export function cachedSettingsAndManaged() {
  if (!cached) {
    const loading = loadSettingsSoon();
    cached = loading;
    loading.catch(() => {
      if (cached === loading) cached = null;
    });
  }
  return cached;
}

export async function cachedSettings() {
  return (await cachedSettingsAndManaged()).settings;
}

export function settingsChanged() {
  cached = null;
}
