// The dashboard's figures, the sidebar's sync times and the status bar's
// percentage follow the sync events as they arrive.
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import AccountSidebar from '../../src/components/accounts/AccountSidebar.svelte';
import UndoPanel from '../../src/components/activity/UndoPanel.svelte';
import HomeDashboard from '../../src/components/home/HomeDashboard.svelte';
import StatusBar from '../../src/components/StatusBar.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { useLastSyncBatch } from '../../src/lib/undo/lastBatch.svelte';
import { useSyncStore } from '../../src/stores/sync.svelte';
import { captureConsole } from '../support/consoleCapture';
import { drain } from '../support/drain';
import { FakeBackend, type FakeAccount } from '../fake-backend/backend';

const account = (id: string, name: string, lastSyncAt: string | null): FakeAccount => ({
  id,
  name,
  provider: 'sftp',
  rcloneRemoteName: id,
  status: 'idle',
  lastSyncAt,
  createdAt: '2026-01-01T00:00:00Z',
});
const pair = (id: string, accountId: string, isActive = true) => ({
  id,
  accountId,
  localPath: `/home/u/${id}`,
  remotePath: `${accountId}:${id}`,
  isActive,
});

async function showPage(backend: FakeBackend) {
  captureConsole();
  setTransport(backend);
  await useSyncStore().initEventListeners();
  const bar = render(StatusBar);
  render(AccountSidebar);
  render(HomeDashboard);
  await drain();
  flushSync();
  return {
    statusBar: () => bar.container.querySelector('.status-bar__status')?.textContent,
    metric: (label: string) =>
      screen.getByText(label).parentElement!.querySelector('.home__metric-value')!.textContent,
    lastSync: (name: string) =>
      within(screen.getByRole('button', { name }).closest<HTMLElement>('.account-item')!).getByText(
        /ago|just now|Never/i,
      ).textContent,
  };
}

const progress = (batchId: string, syncPairId: string, completed: number, total: number) => ({
  batchId,
  syncPairId,
  currentFile: 'big.iso',
  direction: 'to_remote',
  completed,
  total,
  speed: 1024,
});

describe('live figures', () => {
  it('counts only the pairs with a running batch as actively syncing', async () => {
    const backend = new FakeBackend({
      accounts: [account('w', 'Work', '2026-03-01T10:00:00Z'), account('h', 'Home', null)],
      pairs: [pair('p1', 'w'), pair('p2', 'w'), pair('p3', 'h'), pair('p4', 'h', false)],
    });
    const page = await showPage(backend);
    expect(page.metric('actively syncing')).toBe('0');
    backend.emit('sync:progress', progress('b1', 'p1', 1, 4));
    backend.emit('sync:progress', progress('b1', 'p1', 2, 4));
    backend.emit('sync:progress', progress('b2', 'p3', 0, 4));
    flushSync();
    expect(page.metric('actively syncing')).toBe('2');
    backend.emit('sync:complete', { batchId: 'b1', syncPairId: 'p1', filesChanged: 1 });
    flushSync();
    expect(page.metric('actively syncing')).toBe('1');
  });

  it('moves the sidebar time on with every completed sync', async () => {
    const backend = new FakeBackend({
      accounts: [account('w', 'Work', null)],
      pairs: [pair('p1', 'w')],
    });
    const page = await showPage(backend);
    expect(page.lastSync('Work')).toBe('Never');
    for (const batchId of ['b1', 'b2']) {
      backend.emit('sync:progress', progress(batchId, 'p1', 1, 2));
      backend.emit('sync:complete', { batchId, syncPairId: 'p1', filesChanged: 1 });
      flushSync();
      expect(page.lastSync('Work')).toBe('Just now');
    }
    expect(page.statusBar()).toBe('All synced');
    expect(page.metric('last sync')).toBe('Just now');
  });

  it('never reads 100% while the batch still runs', async () => {
    const backend = new FakeBackend({ accounts: [account('w', 'Work', null)], pairs: [pair('p1', 'w')] });
    const page = await showPage(backend);
    backend.emit('sync:progress', progress('b1', 'p1', 4096, 4096));
    flushSync();
    expect(page.statusBar()).toBe('Syncing... 99%');
    backend.emit('sync:complete', { batchId: 'b1', syncPairId: 'p1', filesChanged: 1 });
    flushSync();
    expect(page.statusBar()).toBe('All synced');
  });

  it('is not balanced after an undo put files back on one side', async () => {
    const backend = new FakeBackend({
      accounts: [account('w', 'Work', '2026-03-01T10:00:00Z')],
      pairs: [pair('p1', 'w')],
      safetyExports: { undoResults: { b1: { batch_id: 'b1', operations_reversed: 2, operations_failed: 0, errors: [] } } },
    });
    const page = await showPage(backend);
    const last = useLastSyncBatch();
    await last.start();
    backend.emit('sync:complete', { batchId: 'b1', syncPairId: 'p1', filesChanged: 2 });
    await drain();
    flushSync();
    expect(screen.getByTestId('home-status').textContent).toBe('Everything is balanced');

    render(UndoPanel, { batch: last.batch });
    await fireEvent.click(screen.getByRole('button', { name: 'Undo Last Sync' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    await drain();
    flushSync();
    expect(page.statusBar()).toBe('Changes waiting to sync');
    expect(screen.getByTestId('home-status').textContent).toBe('Some changes are waiting to sync');
    // The tray hears the same.
    const told = () =>
      backend.calls.filter((c) => c.command === 'sync_set_pending_pairs').map((c) => c.args);
    expect(told()).toEqual([{ pairIds: ['p1'] }]);

    // The next sync of the pair brings the sides together again.
    backend.emit('sync:complete', { batchId: 'b2', syncPairId: 'p1', filesChanged: 2 });
    flushSync();
    expect(screen.getByTestId('home-status').textContent).toBe('Everything is balanced');
    expect(told()).toEqual([{ pairIds: ['p1'] }, { pairIds: [] }]);
  });
});
