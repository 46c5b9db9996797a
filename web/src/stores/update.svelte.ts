// What the last update check said, the start-up, periodic and manual
// checks, and the download of the offered package.
import { errorText, invokeCommand, uiLog } from '../lib/bridge';
import { APP_VERSION } from '../lib/appInfo';
import { UI_TIMINGS } from '../lib/constants';
import { defineStore } from './registry';

const SCOPE = 'update-store';

export type UpdateCheckSource = 'startup' | 'background' | 'manual';

export interface UpdateAsset {
  platform: string;
  format: string;
  url: string;
  sha256: string;
}

export interface UpdateCheckResult {
  updateAvailable: boolean;
  currentVersion?: string;
  latestVersion?: string | null;
  selectedAsset?: UpdateAsset | null;
  [key: string]: unknown;
}

export class UpdateStore {
  updateInfo = $state<UpdateCheckResult | null>(null);
  isChecking = $state(false);
  lastCheckedAt = $state<number | null>(null);
  lastError = $state<string | null>(null);
  automaticChecksEnabled = $state(false);
  isDownloading = $state(false);

  hasUpdate = $derived(this.updateInfo?.updateAvailable === true);
  selectedAsset = $derived(this.updateInfo?.selectedAsset ?? null);
  currentVersion = $derived(this.updateInfo?.currentVersion ?? APP_VERSION);

  #timer: ReturnType<typeof setInterval> | null = null;
  #download: Promise<boolean> | null = null;

  // Never rejects; at most one check is in flight.
  async checkForUpdates(source: UpdateCheckSource = 'manual'): Promise<UpdateCheckResult | null> {
    if (this.isChecking) return this.updateInfo;
    this.isChecking = true;
    if (source === 'manual') this.lastError = null;
    try {
      const result = await invokeCommand<UpdateCheckResult>('update_check', {}, SCOPE);
      this.updateInfo = result;
      this.lastCheckedAt = Date.now();
      this.lastError = null;
      if (result?.updateAvailable === true) this.#stopTimer();
      else if (this.automaticChecksEnabled) this.setAutomaticChecksEnabled(true);
      return result;
    } catch (error) {
      const message = errorText(error);
      this.lastError = message;
      if (source !== 'manual') {
        uiLog.warn(SCOPE, 'Background update check failed', { source, message });
      }
      return null;
    } finally {
      this.isChecking = false;
    }
  }

  // Once an update is known nothing is checked in the background any more.
  setAutomaticChecksEnabled(enabled: boolean): void {
    this.automaticChecksEnabled = enabled;
    this.#stopTimer();
    if (enabled && !this.hasUpdate) {
      this.#timer = setInterval(() => {
        void this.checkForUpdates('background');
      }, UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS);
    }
  }

  stopAutomaticChecks(): void {
    this.#stopTimer();
  }

  // One download at a time: a call while one runs joins it instead of
  // fetching the package again. The native side answers once the package is
  // downloaded, verified and opened, however long that takes, so the call
  // waits without the bridge's time-out; with one, the page would report a
  // failure (and allow another start) while the first download still runs.
  async downloadLatestVersion(): Promise<boolean> {
    if (this.#download !== null) return this.#download;
    const asset = this.selectedAsset;
    if (!asset) return false;
    this.isDownloading = true;
    const run = (async () => {
      try {
        await invokeCommand(
          'update_download_and_open',
          { asset, latestVersion: this.updateInfo?.latestVersion ?? null },
          SCOPE,
          { timeoutMs: 0 },
        );
        return true;
      } finally {
        this.isDownloading = false;
        this.#download = null;
      }
    })();
    this.#download = run;
    return run;
  }

  #stopTimer(): void {
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
  }
}

export const useUpdateStore = defineStore('update', () => new UpdateStore());
