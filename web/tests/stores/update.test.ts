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
