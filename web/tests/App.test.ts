import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../src/App.svelte';
import { UI_TIMINGS } from '../src/lib/constants';
import { setTransport } from '../src/lib/bridge/transport';
import { useAccountsStore, type Account } from '../src/stores/accounts.svelte';
import { useSettingsStore } from '../src/stores/settings.svelte';
import { captureConsole } from './support/consoleCapture';
import { drain as settle } from './support/drain';
import { FakeTransport } from './support/fakeTransport';

let fake: FakeTransport;

beforeEach(() => {
  captureConsole();
  fake = new FakeTransport();
  setTransport(fake);
});

afterEach(() => vi.useRealTimers());

function commands() {
  return fake.calls.map((c) => c.command);
}

// Answers the oldest unanswered call of that command.
const answered = new WeakSet<object>();
async function answer(command: string, value: unknown, fail = false) {
  await settle();
  const call = fake.calls.find((c) => c.command === command && !answered.has(c));
  if (!call) throw new Error(`no pending ${command} call; calls: ${commands().join(', ')}`);
  answered.add(call);
  if (fail) call.reject(value);
  else call.resolve(value);
  await settle();
  flushSync();
}

async function start(stored: Record<string, string> = {}, update: unknown = { updateAvailable: false }) {
  const view = render(App);
  await answer('settings_get_all', stored);
  await answer('update_check', update);
  return view;
}

function statusText() {
  return document.querySelector('.status-bar__status')?.textContent;
}

describe('start-up', () => {
  it('loads the settings, starts the sync listeners, then checks for updates', async () => {
    // The sidebar and feed load their own lists when they mount; the
    // start-up sequence is what is checked here.
    const sequence = () => commands().filter((c) => c === 'settings_get_all' || c === 'update_check');
    render(App);
    await settle();
    expect(sequence()).toEqual(['settings_get_all']);
    expect(fake.activeListeners()).toBe(0);

    await answer('settings_get_all', {});
    expect(fake.activeListeners('sync:progress')).toBe(1);
    // The sync store and the undo panel's last completed batch.
    expect(fake.activeListeners('sync:complete')).toBe(2);
    expect(fake.activeListeners('sync:error')).toBe(1);
    expect(sequence()).toEqual(['settings_get_all', 'update_check']);
  });

  it('sees sync events that arrive while the update check is still out', async () => {
    render(App);
    await answer('settings_get_all', {});
    fake.emit('sync:progress', {
      batchId: 'b1',
      syncPairId: 'p1',
      currentFile: 'a.txt',
      direction: 'to_remote',
      completed: 1,
      total: 2,
      speed: 2048,
    });
    flushSync();
    expect(statusText()).toBe('Syncing... 50%');
    expect(document.querySelector('.status-bar__speed')?.textContent).toBe('↑ 2.0 KB/s  ↓ 0 KB/s');
    fake.emit('sync:complete', { batchId: 'b1', filesChanged: 2 });
    flushSync();
    expect(statusText()).toBe('All synced');
  });

  it('shows a pause persisted on the native side from the first answer on', async () => {
    render(App);
    await answer('settings_get_all', { syncGlobalPaused: 'true' });
    expect(statusText()).toBe('Paused');
    expect(screen.getByRole('button', { name: 'Resume' })).toBeTruthy();
  });

  it('goes on with the defaults when the settings cannot be loaded', async () => {
    render(App);
    await answer('settings_get_all', 'Pool error: timed out waiting for connection', true);
    expect(commands()).toContain('update_check');
    await answer('update_check', 'update service unreachable', true);
    expect(statusText()).toBe('Not synced yet');
  });

  it('ends the sync listeners and the periodic checks when it unmounts', async () => {
    vi.useFakeTimers();
    const view = await start();
    expect(fake.activeListeners()).toBe(5);
    view.unmount();
    expect(fake.activeListeners()).toBe(0);
    vi.advanceTimersByTime(UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS);
    expect(commands().filter((c) => c === 'update_check')).toHaveLength(1);
  });
});

describe('automatic update checks', () => {
  it('follow the preference, also when it changes later', async () => {
    vi.useFakeTimers();
    await start({ autoCheckForUpdates: 'false' });
    vi.advanceTimersByTime(UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS);
    expect(commands().filter((c) => c === 'update_check')).toHaveLength(1);

    useSettingsStore().settings.autoCheckForUpdates = true;
    flushSync();
    vi.advanceTimersByTime(UI_TIMINGS.UPDATE_CHECK_INTERVAL_MS);
    expect(commands().filter((c) => c === 'update_check')).toHaveLength(2);
  });

  it('show the banner above the shell when an update is available', async () => {
    await start({}, {
      updateAvailable: true,
      currentVersion: '5.7.0',
      latestVersion: '5.8.0',
      selectedAsset: { platform: 'linux', format: 'deb', url: 'https://x/y.deb', sha256: 'ab' },
    });
    const banner = document.querySelector('.update-banner')!;
    expect(banner.querySelector('.update-banner__message')?.textContent).toBe(
      'Quorvane 5.8.0 is ready to download. You are currently on 5.7.0.',
    );
    expect(banner.nextElementSibling?.classList.contains('app-shell')).toBe(true);
  });
});

describe('window events', () => {
  it('suppresses the context menu from the first frame, before settings or the update check answer', async () => {
    render(App);
    const menu = () => fireEvent(document.body, new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    expect(await menu()).toBe(false);
    await answer('settings_get_all', {});
    expect(await menu()).toBe(false);
  });

  it('suppresses the context menu unless the debug log is on', async () => {
    await start();
    const menu = () => fireEvent(document.body, new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    expect(await menu()).toBe(false);
    useSettingsStore().settings.debugLogEnabled = true;
    expect(await menu()).toBe(true);
  });

  it('stops animations while hidden and reconciles running syncs when shown again', async () => {
    let visibility: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    await start();
    fake.emit('sync:progress', { batchId: 'b1', syncPairId: 'p1', completed: 0, total: 3 });

    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    expect(document.documentElement.classList.contains('is-hidden')).toBe(true);
    expect(commands()).not.toContain('sync_get_active_pairs');

    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    expect(document.documentElement.classList.contains('is-hidden')).toBe(false);
    await settle();
    expect(commands().filter((c) => c === 'sync_get_active_pairs')).toHaveLength(1);
  });
});

describe('centre view', () => {
  const account = (id: string, name: string): Account => ({
    id,
    name,
    provider: 'drive',
    rcloneRemoteName: name.toLowerCase(),
    status: 'idle',
    lastSyncAt: null,
    createdAt: '2026-01-01T00:00:00Z',
  });

  function hint() {
    return document.querySelector('.center-header__hint')?.textContent;
  }

  it('switches to the explorer when another account is chosen, not when the same one is', async () => {
    await start();
    const accounts = useAccountsStore();
    expect(hint()).toBe('Dashboard overview');
    expect(screen.getByRole('button', { name: 'Explorer' })).toHaveProperty('disabled', true);

    accounts.accounts = [account('a1', 'Work'), account('a2', 'Home drive')];
    accounts.selectAccount('a1');
    flushSync();
    expect(hint()).toBe('Browsing Work');

    await fireEvent.click(screen.getByRole('button', { name: 'Home' }));
    accounts.selectAccount('a1');
    flushSync();
    expect(hint()).toBe('Dashboard overview');

    accounts.selectAccount('a2');
    flushSync();
    expect(hint()).toBe('Browsing Home drive');

    accounts.accounts = [account('a1', 'Work')];
    flushSync();
    expect(hint()).toBe('Select an account to browse folders');
    expect(screen.getByRole('button', { name: 'Explorer' })).toHaveProperty('disabled', true);
  });
});
