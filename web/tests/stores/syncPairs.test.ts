import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { newPairFields, readWholeNumber } from '../../src/lib/pairs/pairOptions';
import { setTransport } from '../../src/lib/bridge/transport';
import { DEFAULT_SETTINGS } from '../../src/stores/settings.svelte';
import { useSyncPairsStore } from '../../src/stores/syncPairs.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { captureConsole, type LogLine } from '../support/consoleCapture';
import { FakeBackend, type FakeAccount, type FakePair } from '../fake-backend/backend';

const acct = (id: string): FakeAccount => ({
  id,
  name: id,
  provider: 'drive',
  rcloneRemoteName: id,
  status: 'idle',
  lastSyncAt: null,
  createdAt: '',
});
const pairOf = (id: string, accountId: string): FakePair => ({
  id,
  accountId,
  localPath: `/l/${id}`,
  remotePath: `${accountId}:${id}`,
  syncMode: 'bidirectional',
  updatedAt: '2026-01-01T00:00:00.000Z',
});

let backend: FakeBackend;
let logs: LogLine[];
beforeEach(() => {
  logs = captureConsole();
  backend = new FakeBackend({
    accounts: [acct('a1'), acct('a2')],
    pairs: [pairOf('p1', 'a1'), pairOf('p2', 'a2'), pairOf('p3', 'a1')],
  });
  setTransport(backend);
});
afterEach(() => vi.useRealTimers());

describe('sync pairs store', () => {
  it('narrows to one account and widens again', async () => {
    const store = useSyncPairsStore();
    await store.fetchPairs('a1');
    expect(store.pairs.map((p) => p.id)).toEqual(['p1', 'p3']);
    expect(backend.calls.at(-1)?.args).toEqual({ accountId: 'a1' });
    await store.fetchPairs();
    expect(backend.calls.at(-1)?.args).toEqual({ accountId: null });
    expect([...store.pairsByAccount.keys()]).toEqual(['a1', 'a2']);
  });

  it('shows an update at once and puts the old record back when it is refused', async () => {
    vi.useFakeTimers({ now: new Date('2026-05-05T05:05:05Z') });
    const store = useSyncPairsStore();
    await store.fetchPairs();
    backend.fail('sync_pair_update', 'SyncPair p1', 1);
    const pending = store.updatePair('p1', { syncMode: 'one_way' });
    expect(store.pairs[0]).toMatchObject({ syncMode: 'one_way', updatedAt: '2026-05-05T05:05:05.000Z' });
    await pending;
    expect(store.pairs[0]).toMatchObject({ syncMode: 'bidirectional', updatedAt: '2026-01-01T00:00:00.000Z' });
    expect(logs.find((l) => l.message === 'updatePair failed')?.data).toEqual({
      id: 'p1',
      updates: { syncMode: 'one_way' },
      err: 'SyncPair p1',
    });
    expect(useUiStore().toasts).toMatchObject([
      { level: 'error', title: 'Sync pair not changed', detail: 'The change could not be saved.', error: 'SyncPair p1' },
    ]);
    await store.updatePair('p1', { maxDeletionGuard: 7 });
    expect(backend.calls.at(-1)).toEqual({
      command: 'sync_pair_update',
      args: { id: 'p1', updates: { maxDeletionGuard: 7 } },
    });
  });

  it('creates a pair with the user defaults and leaves the list alone when it is refused', async () => {
    const store = useSyncPairsStore();
    const fields = newPairFields('a1', 'a1', 'Documents/Work', ' /home/u/Work ', {
      ...DEFAULT_SETTINGS,
      defaultSyncMode: 'one_way',
      defaultDeletionPolicy: 'add_only',
      defaultChangeDetection: 'fast',
      globalMaxDeletionGuard: 12,
    });
    const created = await store.createPair(fields);
    const sent = backend.calls.at(-1)?.args.pair as Record<string, unknown>;
    expect(sent).toMatchObject({
      accountId: 'a1',
      localPath: '/home/u/Work',
      remotePath: 'a1:Documents/Work',
      syncMode: 'one_way',
      deletionPolicy: 'add_only',
      changeDetection: 'fast',
      isActive: true,
      maxDeletionGuard: 12,
      conflictResolution: 'newest',
      versioningEnabled: false,
      versioningMaxVersions: 5,
    });
    expect(sent.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(sent.createdAt).toBe(sent.updatedAt);
    expect(created?.id).toBe(sent.id);
    expect(store.pairs).toHaveLength(1);
    // A refused pair says why in plain words, the store's text under Details.
    expect(await store.createPair(fields)).toBeNull();
    expect(store.pairs).toHaveLength(1);
    expect(useUiStore().toasts).toMatchObject([
      {
        level: 'error',
        title: 'Sync pair not saved',
        detail: 'This folder is already mapped to that cloud folder.',
        error: 'SQLite error: UNIQUE constraint failed: sync_pairs.local_path, sync_pairs.remote_path',
      },
    ]);
  });

  it.each([
    [{}, ['bidirectional', 'archive', 'safe', 50]],
    [{ defaultSyncMode: 'push', defaultDeletionPolicy: '', defaultChangeDetection: 'x', globalMaxDeletionGuard: Number.NaN }, ['bidirectional', 'archive', 'safe', 50]],
    [{ globalMaxDeletionGuard: 0 }, ['bidirectional', 'archive', 'safe', 0]],
  ])('a new pair with defaults %j', (over, expected) => {
    const f = newPairFields('a', 'r', '', '/x', { ...DEFAULT_SETTINGS, ...over });
    expect([f.syncMode, f.deletionPolicy, f.changeDetection, f.maxDeletionGuard]).toEqual(expected);
    expect(f.remotePath).toBe('r:');
  });
});

describe('committed whole numbers', () => {
  it.each([
    ['7.9', 0, 7],
    ['12abc', 0, 12],
    [' 4', 0, 4],
    ['0', 0, 0],
    ['-3', 0, null],
    ['', 0, null],
    ['abc', 0, null],
    ['0', 1, null],
    ['1', 1, 1],
  ])('%j with least %i reads %j', (text, least, value) => {
    expect(readWholeNumber(text, least)).toBe(value);
  });
});
