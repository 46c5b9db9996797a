import { expect, it, vi } from 'vitest';
import { FakeBackend } from './backend';

it('runs a planned batch after answering: start, progress per file, completion', async () => {
  vi.useFakeTimers();
  const backend = new FakeBackend({
    ids: ['b1'],
    now: '2026-02-01T00:00:00Z',
    accounts: [{ id: 'a1', name: 'Work', provider: 'sftp', rcloneRemoteName: 'work', status: 'idle', lastSyncAt: null, createdAt: '' }],
    pairs: [{ id: 'p1', accountId: 'a1', localPath: '/l', remotePath: 'work:Docs' }],
    syncRuns: { remoteFiles: { 'work:Docs': [{ name: 'a', size: 1 }, { name: 'b', size: 3 }] }, hold: true },
  });
  await backend.invoke('sync_start', { pairId: 'p1' });
  expect(await backend.invoke('sync_execute', { batchId: 'b1' })).toEqual({ batchId: 'b1', state: 'spawned' });
  const seen = () => backend.emitted.map((e) => e.event).filter((e) => e.startsWith('sync:') && e !== 'sync:scanning');
  expect(seen()).toEqual([]);
  await vi.advanceTimersByTimeAsync(0);
  expect(seen()).toEqual(['sync:start', 'sync:progress']);
  expect(await backend.invoke('sync_get_active_pairs', {})).toEqual(['p1']);
  backend.releaseBatches();
  await vi.advanceTimersByTimeAsync(0);
  expect(seen()).toEqual(['sync:start', 'sync:progress', 'sync:progress', 'sync:complete']);
  expect(backend.emitted.find((e) => e.event === 'sync:complete')?.payload).toEqual({
    batchId: 'b1', syncPairId: 'p1', filesChanged: 2, provider: 'sftp', accountName: 'Work', fileNames: ['a', 'b'], action: 'downloaded', conflictCount: 0,
  });
  expect(backend.state.syncRuns.localFiles['/l']).toEqual(['a', 'b']);
  expect(backend.state.accounts[0].lastSyncAt).toBe('2026-02-01T00:00:00Z');
  const again = (await backend.invoke('sync_start', { pairId: 'p1' })) as { totalCreates: number };
  expect(again.totalCreates).toBe(0);
  vi.useRealTimers();
});
