import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../src/lib/bridge/transport';
import { useAccountsStore } from '../../src/stores/accounts.svelte';
import { useSettingsStore } from '../../src/stores/settings.svelte';
import { needsReview, useSyncStore } from '../../src/stores/sync.svelte';
import { useSyncPairsStore } from '../../src/stores/syncPairs.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { captureConsole, type LogLine } from '../support/consoleCapture';
import { drain } from '../support/drain';
import { FakeTransport } from '../support/fakeTransport';
import { syncPair as pair } from '../support/pairs';

let fake: FakeTransport;
let logs: LogLine[];

beforeEach(() => {
  logs = captureConsole();
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => vi.useRealTimers());

const preview = (extra: Record<string, unknown> = {}) => ({
  batchId: 'b1',
  syncPairId: 'p1',
  totalCreates: 2,
  totalUpdates: 0,
  totalDeletes: 0,
  deletionGuardTriggered: false,
  ...extra,
});

// The calls that scan or run; the pairs left waiting are told apart.
const syncCalls = () => fake.calls.filter((c) => c.command !== 'sync_set_pending_pairs');

function toasts() {
  return useUiStore().toasts.map((t) => [t.level, t.title, t.detail]);
}

describe('starting a sync', () => {
  // The review of the plan has its own cases below.
  beforeEach(() => {
    useSettingsStore().settings.requireDryRunPreview = false;
  });

  it('adds the running entry before sync_execute goes out and keeps it when it is accepted', async () => {
    useSyncPairsStore().pairs = [pair()];
    const sync = useSyncStore();
    const started = sync.startSync('p1');
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ['sync_start', { pairId: 'p1', triggerSource: 'manual' }],
    ]);
    expect(sync.activeSyncs.size).toBe(0);
    fake.calls[0].resolve(preview());
    await drain();
    expect(fake.calls[1].command).toBe('sync_execute');
    expect(fake.calls[1].args).toEqual({ batchId: 'b1' });
    expect(sync.activeSyncs.get('b1')).toMatchObject({
      batchId: 'b1',
      syncPairId: 'p1',
      completed: 0,
      total: 1,
      currentFile: '',
      speed: 0,
    });
    expect(sync.globalStatus).toBe('syncing');
    fake.calls[1].resolve({ batchId: 'b1', state: 'spawned' });
    expect(await started).toMatchObject({ batchId: 'b1' });
    expect(sync.activeSyncs.has('b1')).toBe(true);
  });

  it('removes the entry when sync_execute fails and still answers the preview', async () => {
    const sync = useSyncStore();
    const started = sync.startSync('p1', 'sub/dir');
    expect(fake.calls[0].args).toEqual({ pairId: 'p1', path: 'sub/dir', triggerSource: 'manual' });
    fake.calls[0].resolve(preview());
    await drain();
    expect(sync.activeSyncs.has('b1')).toBe(true);
    fake.calls[1].reject('Empty batch');
    expect(await started).toMatchObject({ batchId: 'b1' });
    expect(sync.activeSyncs.size).toBe(0);
    expect(sync.globalStatus).toBe('idle');
    expect(logs.find((l) => l.message === 'executeSync failed')?.data).toEqual({
      batchId: 'b1',
      err: 'Empty batch',
    });
  });

  it.each([
    ['nothing to do', preview({ totalCreates: 0 })],
    ['a tripped deletion guard of an automatic scan', preview({ totalDeletes: 900, deletionGuardTriggered: true })],
  ])('runs nothing after a scan with %s', async (name, answer) => {
    const sync = useSyncStore();
    const started = sync.startSync('p1', undefined, name.includes('automatic') ? 'watcher_auto' : 'manual');
    fake.calls[0].resolve(answer);
    expect(await started).toEqual(answer);
    expect(syncCalls()).toHaveLength(1);
    expect(sync.activeSyncs.size).toBe(0);
    expect(useUiStore().toasts).toEqual([]);
  });

  it('answers null for a failed scan and says so in a notice', async () => {
    const sync = useSyncStore();
    const started = sync.startSync('p1');
    fake.calls[0].reject('Sync is paused');
    expect(await started).toBeNull();
    expect(logs.find((l) => l.message === 'startSync failed')?.data).toEqual({
      pairId: 'p1',
      path: undefined,
      triggerSource: 'manual',
      err: 'Sync is paused',
    });
    expect(toasts()).toEqual([['error', 'Sync failed', 'p1 — Syncing is paused. Resume it to sync this folder.']]);
    expect(useUiStore().toasts[0].error).toBe('Sync is paused');
  });

  it('announces the start with the folder name when the preference asks for it', async () => {
    useSettingsStore().settings.notifyOnSyncStart = 'inapp';
    useSyncPairsStore().pairs = [pair()];
    const started = useSyncStore().startSync('p1');
    fake.calls[0].resolve(preview());
    await drain();
    fake.calls[1].resolve(null);
    await started;
    expect(toasts()).toEqual([['info', 'Sync started', 'Docs']]);
  });
});

describe('reviewing a manual sync', () => {
  const deletes = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ relativePath: `f${i}`, direction: 'to_remote' }));

  it.each([
    // show, threshold, deletes, conflicts, asked
    [true, 0, 0, 0, true],
    [true, 3, 2, 0, false],
    [true, 3, 3, 0, true],
    [true, 3, 0, 1, true],
    [false, 0, 5, 1, false],
  ])('preview %s, auto-confirm below %i, %i deletions, %i conflicts: asked %s', (show, below, d, c, asked) => {
    const plan = preview({ totalDeletes: d, conflicts: deletes(c) });
    expect(needsReview(plan, show, below)).toBe(asked);
  });

  it('runs the plan only on Confirm', async () => {
    const sync = useSyncStore();
    const started = sync.startSync('p1');
    fake.calls[0].resolve(preview());
    await drain();
    expect(sync.review).toMatchObject({ kind: 'preview', pairId: 'p1' });
    expect(fake.calls).toHaveLength(1);
    sync.answerReview(true);
    await drain();
    expect(sync.review).toBeNull();
    expect(fake.calls[1].args).toEqual({ batchId: 'b1' });
    fake.calls[1].resolve(null);
    await started;

    const again = sync.startSync('p1');
    fake.calls[2].resolve(preview({ batchId: 'b2' }));
    await drain();
    sync.answerReview(false);
    expect(await again).toMatchObject({ batchId: 'b2' });
    expect(syncCalls()).toHaveLength(3);
  });

  it('lets deletions past the guard only with the count the user saw', async () => {
    useSettingsStore().settings.requireDryRunPreview = false;
    const sync = useSyncStore();
    const started = sync.startSync('p1');
    fake.calls[0].resolve(preview({ totalCreates: 0, totalDeletes: 60, deletionGuardTriggered: true }));
    await drain();
    expect(sync.review).toMatchObject({ kind: 'guard' });
    sync.answerReview(true);
    await drain();
    expect(fake.calls[1].args).toEqual({ pairId: 'p1', triggerSource: 'manual', confirmDeletions: 60 });
    // The rescan found more: the user is asked again, about the new count.
    fake.calls[1].resolve(preview({ totalCreates: 0, totalDeletes: 61, deletionGuardTriggered: true }));
    await drain();
    expect(sync.review?.preview.totalDeletes).toBe(61);
    sync.answerReview(true);
    await drain();
    fake.calls[2].resolve(preview({ batchId: 'b3', totalCreates: 0, totalDeletes: 61 }));
    await drain();
    expect(fake.calls[3].args).toEqual({ batchId: 'b3', confirmDeletions: 61 });
    fake.calls[3].resolve(null);
    await started;
  });
});

describe('the pairs waiting to sync', () => {
  // The tray shows the same status as the window; only the page knows these.
  const told = () =>
    fake.calls.filter((c) => c.command === 'sync_set_pending_pairs').map((c) => c.args.pairIds);

  it('tells the native side each change: a declined plan, an undo, a completed run', async () => {
    const sync = useSyncStore();
    await sync.initEventListeners();
    const started = sync.startSync('p1');
    fake.calls[0].resolve(preview());
    await drain();
    sync.answerReview(false);
    await started;
    expect(told()).toEqual([['p1']]);

    sync.markPending('p2');
    sync.markPending('p2');
    expect(told()).toEqual([['p1'], ['p1', 'p2']]);

    fake.emit('sync:complete', { batchId: 'b9', syncPairId: 'p1', filesChanged: 1 });
    fake.emit('sync:complete', { batchId: 'b8', syncPairId: 'p3', filesChanged: 1 });
    expect(told()).toEqual([['p1'], ['p1', 'p2'], ['p2']]);
  });

  it('tells it of a deletion guard left unconfirmed, and keeps going when the call fails', async () => {
    useSettingsStore().settings.requireDryRunPreview = false;
    const sync = useSyncStore();
    const started = sync.startSync('p1');
    fake.calls[0].resolve(preview({ totalDeletes: 60, deletionGuardTriggered: true }));
    await drain();
    sync.answerReview(false);
    await started;
    expect(told()).toEqual([['p1']]);
    fake.calls.find((c) => c.command === 'sync_set_pending_pairs')?.reject('no tray');
    await drain();
    expect(sync.pendingPairs).toEqual(new Set(['p1']));
    expect(logs.some((l) => l.level === 'warn' && JSON.stringify(l.data).includes('no tray'))).toBe(true);
  });
});

describe('sync notices', () => {
  async function listening() {
    const sync = useSyncStore();
    await sync.initEventListeners();
    return sync;
  }

  it('titles a completion with the provider and fills the account from the store', async () => {
    useAccountsStore().accounts = [
      { id: 'a1', name: 'Work', provider: 'drive', rcloneRemoteName: 'work', status: 'idle', lastSyncAt: null, createdAt: '' },
    ];
    useSyncPairsStore().pairs = [pair()];
    await listening();
    fake.emit('sync:progress', { batchId: 'b1', syncPairId: 'p1', completed: 1, total: 2, speed: 0 });
    fake.emit('sync:complete', { batchId: 'b1', filesChanged: 5, fileNames: ['a', 'b', 'c'] });
    await drain();
    expect(toasts()).toEqual([['info', 'Google Drive', 'Work · a, b +3 more — synced']]);
  });

  it('labels a batch of an unknown pair with its pair id, else the batch id', async () => {
    await listening();
    fake.emit('sync:progress', { batchId: 'b1', syncPairId: 'p9', completed: 1, total: 2 });
    fake.emit('sync:complete', { batchId: 'b1', filesChanged: 0 });
    fake.emit('sync:complete', { batchId: 'b2', filesChanged: 1, provider: 'nextcloud' });
    await drain();
    expect(toasts()).toEqual([
      ['info', 'Quorvane', 'p9 — already up to date'],
      ['info', 'nextcloud', 'b2 — 1 file synced'],
    ]);
  });

  it('reports conflicts in the page only, even with conflict notices off', async () => {
    useSettingsStore().settings.notifyOnConflict = 'off';
    useSyncPairsStore().pairs = [pair()];
    const sync = await listening();
    fake.emit('sync:progress', { batchId: 'b1', syncPairId: 'p1', completed: 1, total: 2 });
    fake.emit('sync:complete', { batchId: 'b1', filesChanged: 3, conflictCount: 2 });
    await drain();
    expect(toasts()).toEqual([['warning', 'Sync conflict', 'Docs — 2 files need resolution']]);
    expect(sync.activeSyncs.size).toBe(0);
  });

  it('reports a failed batch with its error', async () => {
    useSyncPairsStore().pairs = [pair()];
    const sync = await listening();
    fake.emit('sync:progress', { batchId: 'b1', syncPairId: 'p1', completed: 1, total: 2, speed: 2048, direction: 'to_local' });
    fake.emit('sync:error', { batchId: 'b1', error: 'Sync pair p1 is already syncing' });
    await drain();
    expect(toasts()).toEqual([
      ['error', 'Sync failed', 'Docs — This folder is already syncing. Try again when that sync has finished.'],
    ]);
    expect(useUiStore().toasts[0].error).toBe('Sync pair p1 is already syncing');
    expect([sync.activeSyncs.size, sync.downloadSpeedKBps]).toEqual([0, 0]);
    expect(logs.some((l) => l.message === 'sync:error event')).toBe(true);
  });

  it('names the pair of an automatic run that failed before it had a batch', async () => {
    useSyncPairsStore().pairs = [pair()];
    await listening();
    // The native side words an automatic run's cloud failure itself.
    fake.emit('sync:error', {
      syncPairId: 'p1',
      error: 'Could not reach the cloud service. Check your internet connection and try again.',
    });
    await drain();
    expect(toasts()).toEqual([
      ['error', 'Sync failed', 'Docs — Could not reach the cloud service. Check your internet connection and try again.'],
    ]);
    expect(useUiStore().toasts[0].error).toBeUndefined();
  });

  it('raises nothing on a channel switched off', async () => {
    useSettingsStore().settings.notifyOnSyncComplete = 'off';
    await listening();
    fake.emit('sync:complete', { batchId: 'b1', filesChanged: 2 });
    await drain();
    expect(toasts()).toEqual([]);
  });
});
