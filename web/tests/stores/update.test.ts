import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../src/lib/bridge/transport';
import { UI_TIMINGS } from '../../src/lib/constants';
import { useUpdateStore } from '../../src/stores/update.svelte';
import { captureConsole, type LogLine } from '../support/consoleCapture';
import { FakeBackend } from '../fake-backend/backend';

const AVAILABLE = {
  updateAvailable: true,
  currentVersion: '5.7.0',
  latestVersion: '5.8.0',
  selectedAsset: { platform: 'linux', format: 'deb', url: 'https://x/q.deb', sha256: 'ab' },
};

let backend: FakeBackend;
let logs: LogLine[];

beforeEach(() => {
  vi.useFakeTimers();
  logs = captureConsole();
  backend = new FakeBackend({ updateCheck: { updateAvailable: false, currentVersion: '5.7.1' } });
  setTransport(backend);
});

afterEach(() => {
  useUpdateStore().stopAutomaticChecks();
  vi.useRealTimers();
});

const checks = () => backend.calls.filter((c) => c.command === 'update_check').length;

describe('update checks', () => {
  it('keeps one check in flight', async () => {
    const update = useUpdateStore();
    backend.delay('update_check', 1000, 1);
    const first = update.checkForUpdates('manual');
    expect(await update.checkForUpdates('manual')).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    expect(await first).toMatchObject({ updateAvailable: false });
    expect(checks()).toBe(1);
    expect(update.currentVersion).toBe('5.7.1');
  });

  it('records a failed start-up check and warns, without raising', async () => {
    const update = useUpdateStore();
    backend.fail('update_check', 'error sending request', 1);
    expect(await update.checkForUpdates('startup')).toBeNull();
    expect(update.lastError).toBe('error sending request');
    expect(update.currentVersion).toBe('5.7.0');
    const warning = logs.find((l) => l.message === 'Background update check failed');
    expect(warning?.data).toEqual({ source: 'startup', message: 'error sending request' });
  });

  it('checks every six hours until an update is known', async () => {
    const update = useUpdateStore();
    update.setAutomaticChecksEnabled(true);
    await vi.advanceTimersByTimeAsync(UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS);
    expect(checks()).toBe(1);
    backend.state.updateCheck = AVAILABLE;
    await vi.advanceTimersByTimeAsync(UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS);
    expect(checks()).toBe(2);
    expect(update.hasUpdate).toBe(true);
    await vi.advanceTimersByTimeAsync(3 * UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS);
    expect(checks()).toBe(2);
  });

  it('downloads the selected asset with the latest version', async () => {
    const update = useUpdateStore();
    expect(await update.downloadLatestVersion()).toBe(false);
    backend.state.updateCheck = AVAILABLE;
    await update.checkForUpdates();
    backend.fail('update_download_and_open', 'checksum mismatch', 1);
    await expect(update.downloadLatestVersion()).rejects.toBe('checksum mismatch');
    expect(backend.calls.at(-1)?.args).toEqual({ asset: AVAILABLE.selectedAsset, latestVersion: '5.8.0' });
  });
});

describe('errors and the timer', () => {
  it('clears the error before a manual check; a background check keeps it until it succeeds', async () => {
    const update = useUpdateStore();
    backend.fail('update_check', 'offline', 1);
    await update.checkForUpdates('startup');
    expect(update.lastError).toBe('offline');

    backend.delay('update_check', 1000, 1);
    const background = update.checkForUpdates('background');
    expect(update.lastError).toBe('offline');
    await vi.advanceTimersByTimeAsync(1000);
    await background;
    expect(update.lastError).toBeNull();

    backend.fail('update_check', 'offline again', 1);
    await update.checkForUpdates('startup');
    backend.delay('update_check', 1000, 1);
    const manual = update.checkForUpdates('manual');
    expect(update.lastError).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    await manual;
  });

  it('a failed manual check logs no warning and keeps the earlier result', async () => {
    const update = useUpdateStore();
    backend.state.updateCheck = AVAILABLE;
    await update.checkForUpdates('startup');
    backend.fail('update_check', 'timed out', 1);
    expect(await update.checkForUpdates('manual')).toBeNull();
    expect(update.hasUpdate).toBe(true);
    expect(update.lastError).toBe('timed out');
    expect(logs.some((l) => l.message === 'Background update check failed')).toBe(false);
  });

  it('starts no timer while an update is known; a check finding none starts it afresh', async () => {
    const update = useUpdateStore();
    backend.state.updateCheck = AVAILABLE;
    await update.checkForUpdates('startup');
    update.setAutomaticChecksEnabled(true);
    await vi.advanceTimersByTimeAsync(2 * UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS);
    expect(checks()).toBe(1);

    backend.state.updateCheck = { updateAvailable: false, currentVersion: '5.8.0' };
    await vi.advanceTimersByTimeAsync(UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS / 2);
    await update.checkForUpdates('manual');
    expect(checks()).toBe(2);
    // The period runs from the manual check, not from when automatic checks
    // were switched on.
    await vi.advanceTimersByTimeAsync(UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS - 1);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(3);
  });

  it('switched off, only asked checks run', async () => {
    const update = useUpdateStore();
    update.setAutomaticChecksEnabled(true);
    update.setAutomaticChecksEnabled(false);
    await update.checkForUpdates('manual');
    await vi.advanceTimersByTimeAsync(3 * UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS);
    expect(checks()).toBe(1);
  });
});

describe('the download', () => {
  it('runs once at a time: a second call joins the running one', async () => {
    const update = useUpdateStore();
    backend.state.updateCheck = AVAILABLE;
    await update.checkForUpdates();
    backend.delay('update_download_and_open', 60_000, 1);
    const first = update.downloadLatestVersion();
    const second = update.downloadLatestVersion();
    expect(update.isDownloading).toBe(true);
    // Longer than the bridge's usual time-out: the download may take that.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    expect(update.isDownloading).toBe(false);
    expect(backend.state.preferences.downloads).toHaveLength(1);

    await update.downloadLatestVersion();
    expect(backend.state.preferences.downloads).toHaveLength(2);
  });
});
