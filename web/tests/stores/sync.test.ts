import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../src/lib/bridge/transport';
import { useAccountsStore } from '../../src/stores/accounts.svelte';
import { useSyncStore } from '../../src/stores/sync.svelte';
import { captureConsole, type LogLine } from '../support/consoleCapture';
import { drain } from '../support/drain';
import { FakeBackend } from '../fake-backend/backend';

let backend: FakeBackend;
let logs: LogLine[];

beforeEach(async () => {
  logs = captureConsole();
  backend = new FakeBackend();
  setTransport(backend);
});

afterEach(() => vi.useRealTimers());

const progress = (extra: Record<string, unknown>) => ({
  batchId: 'b1',
  syncPairId: 'p1',
  currentFile: 'a.txt',
  direction: 'to_remote',
  completed: 1,
  total: 4,
  speed: 0,
  ...extra,
});

describe('following running syncs', () => {
  it('smooths the speed of each direction', async () => {
    const sync = useSyncStore();
    await sync.initEventListeners();
    backend.emit('sync:progress', progress({ speed: 2048 }));
    expect(sync.uploadSpeedKBps).toBe(2);
    backend.emit('sync:progress', progress({ speed: 0, completed: 2 }));
    expect(sync.uploadSpeedKBps).toBeCloseTo(1.3);
    expect(sync.downloadSpeedKBps).toBe(0);
    backend.emit('sync:progress', progress({ direction: 'mixed', speed: 1024, completed: 3 }));
    expect(sync.uploadSpeedKBps).toBeCloseTo(sync.downloadSpeedKBps);
  });

  it('replaces the list only when a progress event changes something', async () => {
    const sync = useSyncStore();
    await sync.initEventListeners();
    backend.emit('sync:progress', progress({}));
    const first = sync.activeSyncs;
    backend.emit('sync:progress', progress({}));
    expect(sync.activeSyncs).toBe(first);
    backend.emit('sync:progress', progress({ completed: 2 }));
    expect(sync.activeSyncs).not.toBe(first);
  });

  it('drops a batch on completion or failure and zeroes the speeds when none is left', async () => {
    const sync = useSyncStore();
    await sync.initEventListeners();
    backend.emit('sync:progress', progress({ speed: 4096 }));
    backend.emit('sync:progress', progress({ batchId: 'b2', syncPairId: 'p2' }));
    backend.emit('sync:complete', { batchId: 'b1', filesChanged: 1 });
    expect([...sync.activeSyncs.keys()]).toEqual(['b2']);
    expect(sync.uploadSpeedKBps).toBeGreaterThan(0);
    backend.emit('sync:error', { batchId: 'b2', error: 'Sync is paused' });
    expect(sync.activeSyncs.size).toBe(0);
    expect([sync.uploadSpeedKBps, sync.downloadSpeedKBps]).toEqual([0, 0]);
    expect(sync.globalStatus).toBe('idle');
  });

  it('listens once, and not at all after a teardown that came first', async () => {
    const sync = useSyncStore();
    await Promise.all([sync.initEventListeners(), sync.initEventListeners()]);
    expect(backend.listenerCount()).toBe(4);
    sync.teardown();
    expect(backend.listenerCount()).toBe(0);
    backend.emit('sync:progress', progress({}));
    expect(sync.activeSyncs.size).toBe(0);
  });

  it('prunes only entries older than 10 s whose pair no longer runs', async () => {
    vi.useFakeTimers({ now: new Date('2026-01-01T00:00:00Z') });
    backend.state.activePairs = ['p2'];
    const sync = useSyncStore();
    await sync.initEventListeners();
    backend.emit('sync:progress', progress({ batchId: 'old' }));
    backend.emit('sync:progress', progress({ batchId: 'running', syncPairId: 'p2' }));
    vi.setSystemTime(new Date('2026-01-01T00:00:09Z'));
    backend.emit('sync:progress', progress({ batchId: 'young', syncPairId: 'p3' }));
    vi.setSystemTime(new Date('2026-01-01T00:00:12Z'));
    await sync.reconcileActiveSyncs();
    expect([...sync.activeSyncs.keys()]).toEqual(['running', 'young']);
    expect(logs.filter((l) => l.message === 'Pruned stale active sync').map((l) => l.data)).toEqual([
      { batchId: 'old', syncPairId: 'p1' },
    ]);
  });
});

describe('global pause', () => {
  it('restores a persisted pause without asking the native side', () => {
    const accounts = useAccountsStore();
    accounts.accounts = [
      { id: 'a1', name: 'W', provider: 'drive', rcloneRemoteName: 'w', status: 'idle', lastSyncAt: null, createdAt: '' },
      { id: 'a2', name: 'P', provider: 'box', rcloneRemoteName: 'p', status: 'paused', lastSyncAt: null, createdAt: '' },
    ];
    const sync = useSyncStore();
    sync.restorePersistedPause(false);
    expect(accounts.accounts.map((a) => a.status)).toEqual(['idle', 'paused']);
    sync.restorePersistedPause(true);
    expect(sync.globalStatus).toBe('paused');
    expect(accounts.accounts.map((a) => a.status)).toEqual(['paused', 'paused']);
    expect(backend.calls).toEqual([]);
  });

  it('pauses and resumes through the native side', async () => {
    const sync = useSyncStore();
    await sync.pauseAll();
    expect(sync.globalPaused).toBe(true);
    expect(backend.state.settings.syncGlobalPaused).toBe('true');
    backend.fail('sync_resume_all', 'SQLite error: database is locked', 1);
    await sync.resumeAll();
    expect(sync.globalPaused).toBe(true);
    await sync.resumeAll();
    expect(sync.globalPaused).toBe(false);
    await drain();
  });
});
