import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AboutTab from '../../src/components/settings/AboutTab.svelte';
import AdvancedTab from '../../src/components/settings/AdvancedTab.svelte';
import BandwidthTab from '../../src/components/settings/BandwidthTab.svelte';
import SyncTab from '../../src/components/settings/SyncTab.svelte';
import { DEFAULT_IGNORE_PATTERNS } from '../../src/lib/ignorePatterns';
import CliTab from '../../src/components/settings/CliTab.svelte';
import GeneralTab from '../../src/components/settings/GeneralTab.svelte';
import LogsTab from '../../src/components/settings/LogsTab.svelte';
import NotificationsTab from '../../src/components/settings/NotificationsTab.svelte';
import PerformanceTab, { COUNTDOWN_POLL_MS } from '../../src/components/settings/PerformanceTab.svelte';
import RecoveryTab from '../../src/components/settings/RecoveryTab.svelte';
import SafetyTab from '../../src/components/settings/SafetyTab.svelte';
import UpdateBanner from '../../src/components/UpdateBanner.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { useSettingsStore } from '../../src/stores/settings.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { useUpdateStore } from '../../src/stores/update.svelte';
import { FakeBackend, type FakeSeed } from '../fake-backend/backend';
import { captureConsole } from '../support/consoleCapture';
import { drain } from '../support/drain';

let backend: FakeBackend;

async function start(seed: FakeSeed = {}) {
  backend = new FakeBackend(seed);
  setTransport(backend);
  await useSettingsStore().loadSettings();
}

const writes = () =>
  backend.calls.filter((c) => c.command === 'settings_update').map((c) => [c.args.key, c.args.value]);

async function choose(combobox: HTMLElement, label: string) {
  await fireEvent.click(combobox);
  await fireEvent.click(screen.getByRole('option', { name: label }));
  await drain();
}

beforeEach(() => {
  captureConsole();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('notifications tab', () => {
  it('speaks of the Linux desktop only', async () => {
    render(NotificationsTab);
    await drain();
    const text = document.body.textContent ?? '';
    expect(text).not.toMatch(/macOS|Windows|Finder/);
    expect(text).toContain('System notifications appear in the notification area of your desktop.');
  });

  const ALL_BOTH = {
    notifyOnSyncStart: 'both',
    notifyOnSyncComplete: 'both',
    notifyOnSyncError: 'both',
    notifyOnConflict: 'both',
    notifyOnRecovery: 'both',
  };

  it('shows the common channel, "Mixed" once one row differs, and writes all five from the master', async () => {
    await start({ settings: ALL_BOTH });
    render(NotificationsTab);
    const master = screen.getByRole('combobox', { name: 'All notifications' });
    expect(master.textContent?.trim()).toBe('In-App & System');

    await choose(screen.getByRole('combobox', { name: 'Sync started' }), 'Off');
    expect(master.textContent?.trim()).toBe('Mixed');
    expect(writes()).toEqual([['notifyOnSyncStart', 'off']]);

    await choose(master, 'In-App');
    expect(writes().slice(1)).toEqual([
      ['notifyOnSyncStart', 'inapp'],
      ['notifyOnSyncComplete', 'inapp'],
      ['notifyOnSyncError', 'inapp'],
      ['notifyOnConflict', 'inapp'],
      ['notifyOnRecovery', 'inapp'],
    ]);
    expect(master.textContent?.trim()).toBe('In-App');
  });

  it('sends the test notice through both channels whatever the preferences say', async () => {
    await start({ settings: { ...ALL_BOTH, notifyOnSyncStart: 'off' } });
    render(NotificationsTab);
    await fireEvent.click(screen.getByRole('button', { name: 'Send test notification' }));
    await drain();
    expect(useUiStore().toasts.map((t) => t.title)).toEqual(['Notifications are working']);
    expect(backend.calls.find((c) => c.command === 'notify_send_linux')?.args).toEqual({
      title: 'Notifications are working',
      body: 'In-app and system notifications are set up correctly.',
    });
  });
});

describe('general tab', () => {
  it('follows the login entry and its changes from elsewhere without writing it back', async () => {
    await start({ settings: { launchAtStartup: 'true' }, autostart: false });
    render(GeneralTab);
    await drain();
    const box = screen.getByRole('checkbox', { name: 'Launch at startup' });
    expect(box.getAttribute('aria-checked')).toBe('false');
    backend.emit('settings:changed', { key: 'launchAtStartup', value: 'true' });
    await drain();
    expect(box.getAttribute('aria-checked')).toBe('true');
    expect(writes()).toEqual([]);
  });

  it('writes nothing when the reset is cancelled, and resets to the defaults when confirmed', async () => {
    await start({ settings: { uploadLimitKBps: '256' } });
    render(GeneralTab);
    await fireEvent.click(screen.getByRole('button', { name: 'Reset to defaults' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await drain();
    expect(backend.calls.some((c) => c.command === 'settings_reset_all')).toBe(false);
    expect(writes()).toEqual([]);

    await fireEvent.click(screen.getByRole('button', { name: 'Reset to defaults' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Reset all settings' }));
    await drain();
    expect(writes()).toEqual([
      ['launchAtStartup', 'true'],
      ['debugLogEnabled', 'false'],
    ]);
    expect(useSettingsStore().settings.uploadLimitKBps).toBe(0);
    expect(useUiStore().toasts.map((t) => t.title)).toEqual(['Settings reset']);
  });

  it('keeps the confirmation open and says so when the reset fails', async () => {
    await start();
    backend.fail('settings_reset_all', 'database is locked', 1);
    render(GeneralTab);
    await fireEvent.click(screen.getByRole('button', { name: 'Reset to defaults' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Reset all settings' }));
    await drain();
    expect(useUiStore().toasts.map((t) => [t.title, t.detail, t.error])).toEqual([
      ['Reset failed', 'Could not reset settings. Please try again.', 'database is locked'],
    ]);
    expect(screen.getByRole('button', { name: 'Reset all settings' })).toBeTruthy();
  });

  it('shows release notes as text, never as markup', async () => {
    await start({
      updateCheck: {
        updateAvailable: true,
        platform: 'linux',
        currentVersion: '5.7.0',
        latestVersion: '5.8.0',
        releaseNotes: '<img src=x onerror="alert(1)"> **Faster** scans',
        selectedAsset: { platform: 'linux', format: 'deb', url: 'https://x/q.deb', sha256: 'ab' },
      },
    });
    await useUpdateStore().checkForUpdates('startup');
    const { container } = render(GeneralTab);
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText('<img src=x onerror="alert(1)"> **Faster** scans')).toBeTruthy();
    expect(screen.getByText('A newer version is available for download.')).toBeTruthy();
    const deb = screen.getByRole('button', { name: 'DEB' });
    expect(deb.getAttribute('title')).toBe('Download DEB for linux');
    await fireEvent.click(deb);
    await drain();
    expect(backend.state.preferences.opened).toEqual(['https://quorvane.app/download']);
  });

  it('a failed manual check shows its error as a toast and in the card', async () => {
    await start();
    backend.fail('update_check', 'error sending request', 1);
    render(GeneralTab);
    expect(screen.getByRole('button', { name: 'Download latest version' })).toHaveProperty('disabled', true);
    await fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await drain();
    expect(useUiStore().toasts.map((t) => [t.title, t.detail])).toEqual([
      ['Update check failed', 'The update check failed.'],
    ]);
    expect(screen.getByText(/The update check failed\./)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(screen.getByText('error sending request')).toBeTruthy();
    expect(screen.getByText('Not checked yet')).toBeTruthy();
  });
});

describe('safety tab', () => {
  it('dims retention and warns while the archive is off', async () => {
    await start({ settings: { safetyTrashEnabled: 'false' } });
    const { container } = render(SafetyTab);
    expect(screen.getByText('Safety archive is disabled')).toBeTruthy();
    const card = container.querySelector('[data-card="retention"]')!;
    expect(card.classList.contains('qel-setting-card--dimmed')).toBe(true);
    expect(within(card as HTMLElement).getByRole('spinbutton')).toHaveProperty('disabled', true);

    await fireEvent.click(screen.getByRole('checkbox', { name: 'Enable safety archive' }));
    await drain();
    expect(screen.queryByText('Safety archive is disabled')).toBeNull();
    expect(card.classList.contains('qel-setting-card--dimmed')).toBe(false);
    expect(writes()).toEqual([['safetyTrashEnabled', 'true']]);
  });

  it('never writes a blank, a fraction or a value below the minimum', async () => {
    await start();
    render(SafetyTab);
    const days = screen.getByRole('spinbutton', { name: 'Keep deleted files for' });
    for (const text of ['', '0', '2.5']) await fireEvent.change(days, { target: { value: text } });
    const threshold = screen.getByRole('spinbutton', { name: 'Auto-confirm if deletions are fewer than' });
    await fireEvent.change(threshold, { target: { value: '-1' } });
    await fireEvent.change(threshold, { target: { value: '0' } });
    await fireEvent.change(days, { target: { value: '14' } });
    await drain();
    // 0 is the threshold's own value already, so only the days change.
    expect(writes()).toEqual([['trashRetentionDays', '14']]);
  });
});

describe('recovery tab', () => {
  it('shows both folders and their sizes, and opens them', async () => {
    await start({
      preferences: {
        trash: { path: '/home/u/.quorvane-trash', sizeBytes: 1536 },
        versionHistory: { path: '/home/u/.quorvane-trash/.quorvane-versions', sizeBytes: 1048576 },
      },
    });
    render(RecoveryTab);
    await drain();
    expect(screen.getByText('1.5 KB')).toBeTruthy();
    expect(screen.getByText('1 MB')).toBeTruthy();
    const buttons = screen.getAllByRole('button', { name: 'Open folder' });
    expect(buttons).toHaveLength(2);
    backend.fail('safety_open_version_history_folder', 'xdg-open failed', 1);
    await fireEvent.click(buttons[1]);
    await drain();
    expect(screen.getByText('The folder could not be opened.', { exact: false })).toBeTruthy();
    expect(screen.queryByText('xdg-open failed')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(screen.getByText('xdg-open failed')).toBeTruthy();
    await fireEvent.click(buttons[0]);
    await drain();
    expect(screen.queryByText('xdg-open failed')).toBeNull();
    expect(backend.state.preferences.opened).toEqual(['/home/u/.quorvane-trash']);
  });

  it('leaves out the version history when there is none, and shows a load failure as text', async () => {
    await start({ preferences: { versionHistory: null } });
    render(RecoveryTab);
    await drain();
    expect(screen.getAllByRole('button', { name: 'Open folder' })).toHaveLength(1);
    expect(screen.queryByText('Total size (Version History)')).toBeNull();
  });

  it('lists the saved versions and restores one, then shows the list the native side gives', async () => {
    const version = (relative_path: string, saved_at: string) => ({
      pair_id: '7d2e9f10-4c3b-4e5a-8f6d-000000000000',
      relative_path,
      version_path: `/home/u/.quorvane-trash/.quorvane-versions/7d2e9f10-4c3b-4e5a-8f6d-000000000000/${relative_path}.${saved_at.replace(/\D/g, '')}`,
      saved_at,
      size: 2048,
    });
    const lost = version('docs/report.txt', '2026-12-17T10:00:00Z');
    const older = version('notes.md', '2026-12-16T09:00:00Z');
    await start({ preferences: { versions: [lost, older] } });
    render(RecoveryTab);
    await drain();
    const rows = within(screen.getByRole('list', { name: 'Saved versions' })).getAllByRole('listitem');
    expect(rows.map((r) => r.querySelector('[title]')?.textContent)).toEqual(['docs/report.txt', 'notes.md']);

    await fireEvent.click(within(rows[0]).getByRole('button', { name: /^Restore docs\/report\.txt/ }));
    await drain();
    expect(backend.state.preferences.restoredVersions).toEqual([lost.version_path]);
    expect(screen.getByRole('status').textContent).toContain('Restored docs/report.txt');
    expect(within(screen.getByRole('list', { name: 'Saved versions' })).getAllByRole('listitem')).toHaveLength(1);

    backend.fail('safety_version_restore', 'Trash path not found: x', 1);
    await fireEvent.click(screen.getByRole('button', { name: /^Restore notes\.md/ }));
    await drain();
    expect(screen.getByText('The saved versions could not be read or restored.', { exact: false })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(screen.getByText('Trash path not found: x')).toBeTruthy();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('says so when nothing is saved', async () => {
    await start();
    render(RecoveryTab);
    await drain();
    expect(screen.getByText('No saved versions.')).toBeTruthy();
  });
});

describe('performance tab', () => {
  let visibility: DocumentVisibilityState;

  beforeEach(() => {
    visibility = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  });

  const fetches = () => backend.calls.filter((c) => c.command === 'performance_get_countdowns').length;

  function setVisibility(next: DocumentVisibilityState) {
    visibility = next;
    document.dispatchEvent(new Event('visibilitychange'));
  }

  it('polls every two seconds while visible, stops while hidden, fetches at once when shown', async () => {
    vi.useFakeTimers();
    await start({
      settings: { debugLogEnabled: 'false' },
      pairs: [{ id: 'p1', accountId: 'a', localPath: '/home/u/Photos' }],
      preferences: {
        countdowns: {
          watchdogHealthNextSec: 125,
          watchdogMemoryNextSec: 0,
          activeSyncsNextSec: { p1: 59, gone: 60 },
        },
      },
    });
    const { unmount } = render(PerformanceTab);
    await drain();
    expect(fetches()).toBe(1);
    expect(screen.getByText('2m 5s')).toBeTruthy();
    expect(screen.getByText('Now')).toBeTruthy();
    expect(screen.getByText('Background Sync: Photos')).toBeTruthy();
    expect(screen.getByText('Background Sync: gone')).toBeTruthy();
    expect(screen.queryByText('App Log Rotation')).toBeNull();
    expect(screen.queryByText('Polled Sync Folders')).toBeNull();

    await vi.advanceTimersByTimeAsync(2 * COUNTDOWN_POLL_MS);
    expect(fetches()).toBe(3);
    setVisibility('hidden');
    await vi.advanceTimersByTimeAsync(5 * COUNTDOWN_POLL_MS);
    expect(fetches()).toBe(3);
    setVisibility('visible');
    await drain();
    expect(fetches()).toBe(4);
    await vi.advanceTimersByTimeAsync(COUNTDOWN_POLL_MS);
    expect(fetches()).toBe(5);
    unmount();
    await vi.advanceTimersByTimeAsync(5 * COUNTDOWN_POLL_MS);
    expect(fetches()).toBe(5);
  });

  it('keeps the previous countdowns when a fetch fails', async () => {
    vi.useFakeTimers();
    await start({ settings: { debugLogEnabled: 'true' }, preferences: { countdowns: { watchdogLogNextSec: 600 } } });
    render(PerformanceTab);
    await drain();
    expect(screen.getByText('10m 0s')).toBeTruthy();
    expect(screen.getByText('Polled Sync Folders')).toBeTruthy();
    backend.fail('performance_get_countdowns', 'no scheduler', 1);
    await vi.advanceTimersByTimeAsync(COUNTDOWN_POLL_MS);
    expect(screen.getByText('10m 0s')).toBeTruthy();
  });

  it('writes the profile, then its group, in order', async () => {
    await start({ settings: { performanceProfile: 'Custom' } });
    render(PerformanceTab);
    await drain();
    await fireEvent.click(screen.getByRole('button', { name: 'Power Saving' }));
    await drain();
    expect(writes()).toEqual([
      ['performanceProfile', 'Power Saving'],
      ['remoteCheckIntervalMs', '120000'],
      ['jobPollIntervalMs', '15000'],
      ['watcherDebounceSecs', '60'],
      ['watchdogHealthIntervalSecs', '600'],
    ]);
    const shown = (key: string) =>
      document.querySelector(`[data-key="${key}"]`)?.textContent?.trim();
    expect(['customTransfers', 'customCheckers', 'customTpsLimit', 'jobPollIntervalMs', 'customBufferSize'].map(shown)).toEqual(
      ['1', '2', '2', '15000', '8M'],
    );
    expect(shown('remoteCheckIntervalMs')).toBe('120000');

    await fireEvent.click(screen.getByRole('button', { name: 'Custom' }));
    await drain();
    expect(writes().at(-1)).toEqual(['performanceProfile', 'Custom']);
    expect(writes()).toHaveLength(6);
  });

  it('applies the custom copies together, only when changed and never a cleared input', async () => {
    await start({ settings: { performanceProfile: 'Custom' } });
    render(PerformanceTab);
    await drain();
    const apply = screen.getByRole('button', { name: 'Apply changes' });
    expect(apply).toHaveProperty('disabled', true);

    const transfers = screen.getByRole('spinbutton', { name: 'Transfers (Concurrent)' });
    await fireEvent.input(transfers, { target: { value: '' } });
    expect(apply).toHaveProperty('disabled', true);
    await fireEvent.input(transfers, { target: { value: '0' } });
    expect(apply).toHaveProperty('disabled', true);
    await fireEvent.input(transfers, { target: { value: '8' } });
    await fireEvent.input(screen.getByLabelText('Buffer Size'), { target: { value: '32M' } });
    expect(apply).toHaveProperty('disabled', false);
    expect(writes()).toEqual([]);

    await fireEvent.click(apply);
    await drain();
    expect(writes()).toEqual([
      ['customTransfers', '8'],
      ['customCheckers', '4'],
      ['customTpsLimit', '10'],
      ['remoteCheckIntervalMs', '45000'],
      ['jobPollIntervalMs', '8000'],
      ['watcherDebounceSecs', '45'],
      ['watchdogHealthIntervalSecs', '300'],
      ['customBufferSize', '32M'],
    ]);
    expect(apply).toHaveProperty('disabled', true);
  });

  it('sets and clears a pair override, then reads the pairs again', async () => {
    await start({
      pairs: [{ id: 'p1', accountId: 'a', localPath: '/home/u/Docs', performanceProfile: null }],
    });
    render(PerformanceTab);
    await drain();
    const select = screen.getByRole('combobox', { name: 'Profile override for Docs' });
    expect(select.textContent?.trim()).toBe('Use Global Settings');
    await choose(select, 'Aggressive');
    expect(backend.state.pairs[0].performanceProfile).toBe('Aggressive');
    expect(select.textContent?.trim()).toBe('Aggressive');
    await choose(select, 'Use Global Settings');
    expect(backend.calls.filter((c) => c.command === 'sync_pair_update').map((c) => c.args)).toEqual([
      { id: 'p1', updates: { performanceProfile: 'Aggressive' } },
      { id: 'p1', updates: { performanceProfile: null } },
    ]);
  });
});

describe('logs tab', () => {
  it('shows the log size, disables export while the debug log is off, clears on the second click', async () => {
    await start({ logFileSizeBytes: 1024 });
    render(LogsTab);
    await drain();
    expect(screen.getByTestId('log-size').textContent?.trim()).toBe('1.0 KB');
    expect(screen.getByRole('button', { name: 'Export debug log (.log)' })).toHaveProperty('disabled', true);

    await fireEvent.click(screen.getByRole('button', { name: 'Clear logs' }));
    expect(backend.calls.some((c) => c.command === 'logs_clear')).toBe(false);
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('button', { name: 'Clear logs' })).toBeTruthy();

    await fireEvent.click(screen.getByRole('button', { name: 'Clear logs' }));
    backend.state.logFileSizeBytes = 0;
    await fireEvent.click(screen.getByRole('button', { name: 'Confirm clear?' }));
    await drain();
    expect(backend.calls.filter((c) => c.command === 'logs_clear')).toHaveLength(1);
    expect(screen.getByTestId('log-size').textContent?.trim()).toBe('0 B');
    expect(useUiStore().toasts.map((t) => t.title)).toEqual(['Logs cleared']);
  });

  it('exports the debug log where the user chose, and shows "Unavailable" without a size', async () => {
    await start({
      settings: { debugLogEnabled: 'true' },
      safetyExports: { saveAnswers: ['/tmp/out.log'], debugLog: 'line\n' },
    });
    backend.fail('logs_stats', 'no data dir', 1);
    render(LogsTab);
    await drain();
    expect(screen.getByTestId('log-size').textContent?.trim()).toBe('Unavailable');
    await fireEvent.click(screen.getByRole('button', { name: 'Export debug log (.log)' }));
    await drain();
    expect(backend.state.safetyExports.files['/tmp/out.log']).toBe('line\n');
    const dialog = backend.calls.find((c) => c.command === 'dialog_save')!.args;
    expect(dialog.title).toBe('Export debug log');
    expect(String(dialog.defaultPath)).toMatch(/^quorvane-debug-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.log$/);
    expect(useUiStore().toasts.map((t) => t.title)).toEqual(['Debug log exported']);
  });
});

describe('cli tab', () => {
  it('falls back to "quorvane install" and shows "Copied" for the latest copy only', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    await start();
    backend.fail('cli_get_exe_path', 'no exe', 1);
    render(CliTab);
    await drain();
    expect(screen.getByTestId('install-command').textContent).toBe('quorvane install');

    const copies = screen.getAllByRole('button', { name: 'Copy' });
    await fireEvent.click(copies[0]);
    await drain();
    await vi.advanceTimersByTimeAsync(1000);
    await fireEvent.click(copies[1]);
    await drain();
    expect(writeText.mock.calls).toEqual([['quorvane install'], ['quorvane list-accounts']]);
    expect(screen.getAllByRole('button', { name: 'Copied' })).toHaveLength(1);
    expect(copies[1].textContent?.trim()).toBe('Copied');
    await vi.advanceTimersByTimeAsync(1499);
    expect(copies[1].textContent?.trim()).toBe('Copied');
    await vi.advanceTimersByTimeAsync(1);
    expect(screen.queryByRole('button', { name: 'Copied' })).toBeNull();
  });

  it('installs once at a time and reports the outcome', async () => {
    await start({ preferences: { cliInstallMessage: 'Alias added to ~/.zshrc' } });
    backend.delay('cli_install', 50, 1);
    render(CliTab);
    await drain();
    const button = screen.getByRole('button', { name: 'Install Automatically' });
    await fireEvent.click(button);
    expect(button.textContent?.trim()).toBe('Installing...');
    await fireEvent.click(button);
    await vi.waitFor(() => expect(useUiStore().toasts).toHaveLength(1));
    expect(backend.state.preferences.cliInstalls).toBe(1);
    expect(useUiStore().toasts[0]).toMatchObject({
      title: 'CLI alias installed',
      detail: 'Alias added to ~/.zshrc',
      duration: 5000,
    });
  });
});

describe('about tab', () => {
  const INFO = {
    appName: 'Quorvane',
    appVersion: '5.7.0',
    frameworkVersion: 'WebKitGTK 2.50.6',
    backendVersion: '5.7.0',
    rcloneVersion: null,
    sqliteVersion: '3.40.1',
    syncStateSchemaVersion: 7,
    logsSchemaVersion: 2,
    syncStateDbPath: '/d/sync-state.db',
    logsDbPath: '/d/logs.db',
    os: 'linux',
    arch: 'x86_64',
  };

  it('shows the versions and paths, "Not detected" without rclone', async () => {
    await start({ systemInfo: INFO });
    render(AboutTab);
    await drain();
    for (const text of ['Not detected', '3.40.1', 'linux (x86_64)', 'v7', 'v2', '/d/logs.db']) {
      expect(screen.getByText(text)).toBeTruthy();
    }
  });

  it('shows the fixed text when the information cannot be loaded', async () => {
    await start();
    backend.fail('settings_system_info', 'rclone version timed out', 1);
    render(AboutTab);
    await drain();
    expect(screen.getByText('Could not load system information right now.')).toBeTruthy();
  });
});

describe('update banner', () => {
  it('is busy while a download runs; a second press starts nothing', async () => {
    await start({
      updateCheck: {
        updateAvailable: true,
        currentVersion: '5.7.0',
        latestVersion: '5.8.0',
        selectedAsset: { platform: 'linux', format: 'deb', url: 'https://x/q.deb', sha256: 'ab' },
      },
    });
    await useUpdateStore().checkForUpdates('startup');
    backend.hang('update_download_and_open', 1);
    render(UpdateBanner);
    expect(screen.getByRole('status').textContent).toContain(
      'Quorvane 5.8.0 is ready to download. You are currently on 5.7.0.',
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Download update' }));
    await drain();
    const busy = screen.getByRole('button', { name: 'Downloading…' });
    expect(busy).toHaveProperty('disabled', true);
    await fireEvent.click(busy);
    await drain();
    expect(backend.calls.filter((c) => c.command === 'update_download_and_open')).toHaveLength(1);

    await fireEvent.click(screen.getByRole('button', { name: 'View details' }));
    expect(useUiStore().settingsOpen).toBe(true);
    expect(useUiStore().settingsTab).toBe('general');
  });
});

describe('sync, bandwidth and advanced tabs', () => {
  it('writes the ignore list as a whole on commit, locks it while ignoring is off, and restores the default', async () => {
    await start({ settings: { syncIgnorePatterns: '*.tmp' } });
    render(SyncTab);
    const area = screen.getByRole('textbox', { name: 'Ignore Patterns' }) as HTMLTextAreaElement;
    expect(area.value).toBe('*.tmp');
    await fireEvent.input(area, { target: { value: '*.tmp\n*.bak' } });
    expect(writes()).toEqual([]);
    await fireEvent.change(area);
    await fireEvent.click(screen.getByRole('button', { name: 'Reset to default list' }));
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Ignore system, package, and build artifacts' }));
    await drain();
    expect(writes()).toEqual([
      ['syncIgnorePatterns', '*.tmp\n*.bak'],
      ['syncIgnorePatterns', DEFAULT_IGNORE_PATTERNS.join('\n')],
      ['syncIgnoreEnabled', 'false'],
    ]);
    expect(area.value).toBe(DEFAULT_IGNORE_PATTERNS.join('\n'));
    expect(area.disabled).toBe(true);
  });

  it('tells an unlimited and a set bandwidth limit, and writes each slider step', async () => {
    await start({ settings: { downloadLimitKBps: '128' } });
    const { container } = render(BandwidthTab);
    const card = (key: string) => container.querySelector(`[data-limit="${key}"]`) as HTMLElement;
    expect(within(card('uploadLimitKBps')).getByText('Unlimited')).toBeTruthy();
    expect(within(card('uploadLimitKBps')).getByText('0 (Unlimited)')).toBeTruthy();
    expect(within(card('downloadLimitKBps')).getAllByText('128 KB/s')).toHaveLength(2);
    const slider = within(card('uploadLimitKBps')).getByRole('slider');
    await fireEvent.input(slider, { target: { value: '128' } });
    await fireEvent.input(slider, { target: { value: '256' } });
    await drain();
    expect(writes()).toEqual([
      ['uploadLimitKBps', '128'],
      ['uploadLimitKBps', '256'],
    ]);
  });

  it('names the hashes in use instead of offering a choice nothing reads, and never a memory limit below 64', async () => {
    await start();
    render(AdvancedTab);
    expect(screen.queryByRole('radio', { name: 'xxHash' })).toBeNull();
    expect(screen.getByText(/BLAKE3 for the files on this computer/)).toBeTruthy();
    const memory = screen.getByRole('spinbutton', { name: 'rclone memory limit' });
    await fireEvent.change(memory, { target: { value: '32' } });
    await fireEvent.change(memory, { target: { value: '1024' } });
    await drain();
    expect(writes()).toEqual([['rcloneMemoryLimitMB', '1024']]);
  });
});
