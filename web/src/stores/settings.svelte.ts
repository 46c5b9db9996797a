import { errorText, invokeCommand, uiLog } from '../lib/bridge';
import { DEFAULT_IGNORE_PATTERNS } from '../lib/ignorePatterns';
import { setDebugFlagSource } from '../lib/log';
import { defineStore, onStoresReset } from './registry';

const SCOPE = 'settings-store';

// The page's defaults. The type of each default decides how a stored text is
// read back; the native side keeps its own defaults, which differ for a few
// keys.
export const DEFAULT_SETTINGS = {
  launchAtStartup: true,
  minimizeToTray: true,
  autoCheckForUpdates: true,
  autoSyncOnStartup: true,
  safetyTrashEnabled: true,
  requireDryRunPreview: true,
  pauseOnMeteredConnection: true,
  debugLogEnabled: false,
  batterySaverEnabled: true,
  syncIgnoreEnabled: true,

  globalMaxDeletionGuard: 50,
  trashRetentionDays: 30,
  autoConfirmThreshold: 0,
  uploadLimitKBps: 0,
  downloadLimitKBps: 0,
  logRetentionMB: 50,
  rcloneMemoryLimitMB: 512,
  customTransfers: 2,
  customCheckers: 4,
  customTpsLimit: 10,
  remoteCheckIntervalMs: 45000,
  jobPollIntervalMs: 8000,
  watcherDebounceSecs: 45,
  watchdogHealthIntervalSecs: 300,
  maxActiveNotifications: 4,

  language: 'en',
  defaultSyncMode: 'bidirectional',
  defaultDeletionPolicy: 'archive',
  defaultChangeDetection: 'safe',
  logLevel: 'info',
  performanceProfile: 'Balance',
  customBufferSize: '16M',
  hashAlgorithm: 'blake3',
  syncIgnorePatterns: DEFAULT_IGNORE_PATTERNS.join('\n'),
  notifyOnSyncStart: 'off',
  notifyOnSyncComplete: 'inapp',
  notifyOnSyncError: 'both',
  notifyOnConflict: 'both',
  notifyOnRecovery: 'inapp',
};

type Widen<T> = T extends boolean ? boolean : T extends number ? number : string;
export type Settings = { [K in keyof typeof DEFAULT_SETTINGS]: Widen<(typeof DEFAULT_SETTINGS)[K]> };
export type SettingKey = keyof Settings;

// Written by pausing and resuming all syncs on the native side; not a key of
// the page's table, but the page must not show "unpaused" while the engine
// is paused.
export const GLOBAL_PAUSE_KEY = 'syncGlobalPaused';

function isSettingKey(key: string): key is SettingKey {
  return Object.prototype.hasOwnProperty.call(DEFAULT_SETTINGS, key);
}

// Reads a stored text by the type of the key's default: booleans are exactly
// "true", numbers are decimal text (blank is 0, anything else unreadable is
// NaN), texts stay as they are.
export function readStoredValue<K extends SettingKey>(key: K, text: string): Settings[K] {
  const fallback = DEFAULT_SETTINGS[key];
  if (typeof fallback === 'boolean') return (text === 'true') as Settings[K];
  if (typeof fallback === 'number') return Number(text) as Settings[K];
  return text as Settings[K];
}

export function settingToText(value: boolean | number | string): string {
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  return String(value);
}

export class SettingsStore {
  settings = $state<Settings>({ ...DEFAULT_SETTINGS });
  // The pause state the native side restores at start-up, as read by the
  // last load: exactly "true" is paused, as the native reader has it.
  persistedGlobalPause = $state(false);

  async loadSettings(): Promise<void> {
    try {
      const stored = await invokeCommand<Record<string, unknown>>('settings_get_all', {}, SCOPE);
      if (stored === null || typeof stored !== 'object') return;
      for (const [key, value] of Object.entries(stored)) {
        if (typeof value !== 'string') continue;
        if (isSettingKey(key)) {
          (this.settings as Record<string, unknown>)[key] = readStoredValue(key, value);
        }
      }
      this.persistedGlobalPause = stored[GLOBAL_PAUSE_KEY] === 'true';
    } catch (error) {
      // The defaults stay and the page stays usable.
      logWarn('loadSettings failed, using defaults', error);
    }
  }

  // Shows the new value at once and stores it; a failed write is logged and
  // the value stays on screen. A number that is not finite is never sent:
  // the native readers would take "NaN" as a missing row and the screen
  // would lie about what applies.
  async updateSetting<K extends SettingKey>(key: K, value: Settings[K]): Promise<void> {
    if (typeof value === 'number' && !Number.isFinite(value)) {
      logWarn('updateSetting refused a value that is not a number', { key });
      return;
    }
    (this.settings as Record<string, unknown>)[key] = value;
    try {
      await invokeCommand('settings_update', { key, value: settingToText(value) }, SCOPE);
    } catch (error) {
      logError('updateSetting failed', { key, error: errorText(error) });
    }
  }

  // Empties the native table, then writes the two keys whose side effects
  // must follow the defaults (the launch-at-login entry and the debug log).
  // The first failure stops the sequence and reaches the caller.
  async resetAllSettings(): Promise<void> {
    try {
      await invokeCommand('settings_reset_all', {}, SCOPE);
      await invokeCommand(
        'settings_update',
        { key: 'launchAtStartup', value: settingToText(DEFAULT_SETTINGS.launchAtStartup) },
        SCOPE,
      );
      await invokeCommand(
        'settings_update',
        { key: 'debugLogEnabled', value: settingToText(DEFAULT_SETTINGS.debugLogEnabled) },
        SCOPE,
      );
      this.settings = { ...DEFAULT_SETTINGS };
    } catch (error) {
      logError('resetAllSettings failed', error);
      throw error;
    }
  }
}

function logWarn(message: string, data: unknown): void {
  uiLog.warn(SCOPE, message, data);
}
function logError(message: string, data: unknown): void {
  uiLog.error(SCOPE, message, data);
}

export const useSettingsStore = defineStore('settings', () => {
  const store = new SettingsStore();
  setDebugFlagSource(() => store.settings.debugLogEnabled);
  return store;
});

onStoresReset(() => setDebugFlagSource(() => false));
