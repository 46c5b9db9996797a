// The one status the status bar, the dashboard and the account rows share.
import { render, screen, within } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import AccountSidebar from '../../src/components/accounts/AccountSidebar.svelte';
import HomeDashboard from '../../src/components/home/HomeDashboard.svelte';
import StatusBar from '../../src/components/StatusBar.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { deriveStatus, type StatusInputs } from '../../src/lib/overallStatus';
import { useActivityStore } from '../../src/stores/activity.svelte';
import { useSyncStore } from '../../src/stores/sync.svelte';
import { useSyncPairsStore } from '../../src/stores/syncPairs.svelte';
import { captureConsole } from '../support/consoleCapture';
import { drain } from '../support/drain';
import { FakeBackend, type FakeAccount, type FakeSeed } from '../fake-backend/backend';

const quiet: StatusInputs = {
  syncing: 0,
  conflicts: 0,
  errors: 0,
  paused: false,
  pending: 0,
  everSynced: true,
};

describe('deriving the status', () => {
  it.each<[string, Partial<StatusInputs>, string, string]>([
    ['nothing ran yet', { everSynced: false }, 'unsynced', 'Not synced yet'],
    ['all done', {}, 'synced', 'All synced'],
    ['a pair syncs while a conflict waits', { syncing: 2, conflicts: 1 }, 'syncing', 'Syncing'],
    ['one conflict', { conflicts: 1, errors: 3 }, 'conflicts', '1 conflict to review'],
    ['conflicts before anything completed', { conflicts: 2, everSynced: false }, 'conflicts', '2 conflicts to review'],
    ['errors while paused', { errors: 2, paused: true }, 'errors', '2 errors'],
    ['paused while a run ends', { syncing: 1, paused: true }, 'paused', 'Paused'],
    ['one error', { errors: 1 }, 'errors', '1 error'],
    ['paused with changes waiting', { paused: true, pending: 1 }, 'paused', 'Paused'],
    ['sides left different', { pending: 1 }, 'pending', 'Changes waiting to sync'],
  ])('%s', (_, change, kind, text) => {
    expect(deriveStatus({ ...quiet, ...change })).toMatchObject({ kind, text });
  });
});

const account = (id: string, lastSyncAt: string | null, status = 'idle'): FakeAccount => ({
  id,
  name: id === 'w' ? 'Work' : 'Home',
  provider: 'sftp',
  rcloneRemoteName: id,
  status,
  lastSyncAt,
  createdAt: '2026-01-01T00:00:00Z',
});
const pair = (id: string, accountId: string) => ({
  id,
  accountId,
  localPath: `/home/u/${id}`,
  remotePath: `${accountId}:${id}`,
  isActive: true,
});
const conflict = { id: 'c1', syncPairId: 'pw', relativePath: 'a.txt', localHash: 'x', remoteHash: 'y' };

async function showPage(seed: FakeSeed) {
  captureConsole();
  const backend = new FakeBackend(seed);
  setTransport(backend);
  await useSyncStore().initEventListeners();
  const bar = render(StatusBar);
  render(AccountSidebar);
  render(HomeDashboard);
  await drain();
  flushSync();
  const statusBar = () => bar.container.querySelector('.status-bar__status')?.textContent;
  const row = (id: string) => document.querySelector<HTMLElement>(`[data-account="${id}"]`)!;
  const sidebarRow = (name: string) =>
    screen.getByRole('button', { name }).closest<HTMLElement>('.account-item')!;
  return { backend, statusBar, row, sidebarRow };
}

describe('the status on every view', () => {
  beforeEach(() => captureConsole());

  it('does not say "All synced" before anything ran', async () => {
    const page = await showPage({ accounts: [account('w', null)], pairs: [pair('pw', 'w')] });
    expect(page.statusBar()).toBe('Not synced yet');
    expect(screen.getByTestId('home-status').textContent).toBe('Nothing has synced yet');
    expect(within(page.row('w')).getByText('Not synced yet')).toBeTruthy();
  });

  it('names the waiting conflict on the status bar, the dashboard and the account row', async () => {
    const page = await showPage({
      accounts: [account('w', '2026-03-01T10:00:00Z'), account('h', '2026-03-01T10:00:00Z', 'auth_required')],
      pairs: [pair('pw', 'w'), pair('ph', 'h')],
      conflicts: [conflict],
    });
    expect(page.statusBar()).toBe('1 conflict to review');
    expect(screen.getByTestId('home-status').textContent).toBe('A sync conflict needs your decision');
    expect(within(page.row('w')).getByText('1 conflict to review')).toBeTruthy();
    expect(within(page.row('w')).queryByText('Healthy')).toBeNull();
    expect(within(page.sidebarRow('Work')).getByRole('status').getAttribute('aria-label')).toBe('warning');
    // The other account has nothing waiting but its sign-in.
    expect(within(page.row('h')).getByText('Needs auth')).toBeTruthy();
    expect(page.statusBar()).toBe('1 conflict to review');

    useActivityStore().conflicts = [];
    flushSync();
    expect(page.statusBar()).toBe('1 error');
    expect(screen.getByTestId('home-status').textContent).toBe('A few things need a gentle look');
  });

  it('keeps following the stores after the view that first asked has gone', async () => {
    const backend = new FakeBackend({ accounts: [account('w', null)], pairs: [pair('pw', 'w')] });
    setTransport(backend);
    await useSyncStore().initEventListeners();
    const home = render(HomeDashboard);
    await drain();
    home.unmount();
    const bar = render(StatusBar);
    backend.emit('sync:progress', { batchId: 'b1', syncPairId: 'pw', completed: 1, total: 4 });
    flushSync();
    expect(bar.container.querySelector('.status-bar__status')?.textContent).toBe('Syncing... 25%');
  });

  it('shows a failed run as an error until the pair syncs again', async () => {
    const page = await showPage({
      accounts: [account('w', '2026-03-01T10:00:00Z')],
      pairs: [pair('pw', 'w')],
    });
    expect(useSyncPairsStore().pairs).toHaveLength(1);
    page.backend.emit('sync:progress', { batchId: 'b1', syncPairId: 'pw', completed: 1, total: 2 });
    flushSync();
    expect(page.statusBar()).toBe('Syncing... 50%');
    // Refusals before a run began are no failure of the pair.
    for (const error of ['Sync is paused', 'Sync pair pw is already syncing']) {
      page.backend.emit('sync:error', { batchId: 'b0', syncPairId: 'pw', error });
      flushSync();
      expect(page.statusBar()).toBe('Syncing... 50%');
    }
    page.backend.emit('sync:error', { batchId: 'b1', syncPairId: 'pw', error: 'Local folder missing' });
    flushSync();
    expect(page.statusBar()).toBe('1 error');
    expect(within(page.row('w')).getByText('1 error')).toBeTruthy();
    page.backend.emit('sync:complete', { batchId: 'b2', syncPairId: 'pw', filesChanged: 0 });
    flushSync();
    expect(page.statusBar()).toBe('All synced');
  });

  // An automatic run that finds nothing to do completes no batch: its word
  // that the pair recovered is the only one.
  it('clears a failed pair when an automatic run of it succeeds with nothing to do', async () => {
    const page = await showPage({
      accounts: [account('w', '2026-03-01T10:00:00Z')],
      pairs: [pair('pw', 'w'), pair('px', 'w')],
    });
    for (const id of ['pw', 'px']) {
      page.backend.emit('sync:error', { syncPairId: id, error: 'Local folder missing' });
    }
    flushSync();
    expect(page.statusBar()).toBe('2 errors');
    page.backend.emit('activity:changed', { source: 'auto_sync_recovered', syncPairId: 'pw' });
    flushSync();
    expect(page.statusBar()).toBe('1 error');
  });

  // The tray counts the same way (src/commands/status_feed.cpp).
  it('counts a failed pair and its account in error as one error', async () => {
    const page = await showPage({
      accounts: [account('w', '2026-03-01T10:00:00Z', 'error')],
      pairs: [pair('pw', 'w')],
    });
    expect(page.statusBar()).toBe('1 error');
    page.backend.emit('sync:error', { syncPairId: 'pw', error: 'Local folder missing' });
    flushSync();
    expect(page.statusBar()).toBe('1 error');
    expect(within(page.row('w')).getByText('1 error')).toBeTruthy();
    // A pair removed meanwhile is no error of anything the page shows.
    page.backend.emit('sync:error', { syncPairId: 'gone', error: 'Local folder missing' });
    flushSync();
    expect(page.statusBar()).toBe('1 error');
  });
});
