// Scans, batch runs and remote folder listings of the fake native side.
//
// The cloud is a table of files per remote folder ("work:Documents" to the
// files in it); the local side is the set of file names each local folder
// holds. A scan of a pair plans a download of every cloud file its local
// folder lacks; running the batch emits sync:start, one sync:progress per
// file and sync:complete, the way the native batch task does, after the
// command answered. With `hold` set a running batch stops after its first
// progress event until releaseBatches() (browser tests look at the status
// bar meanwhile). `deletedRemote` names the files deleted in the cloud
// since the last sync: a scan plans deleting them locally, under the
// deletion guard (the smaller of globalMaxDeletionGuard and the pair's
// limit), which a confirmed count of deletions lets through.
import type { FakeBackend, FakeCommands, FakePair } from './backend';

export interface FakeRemoteFile {
  name: string;
  size: number;
}

export interface SyncRunSeed {
  remoteFiles?: Record<string, FakeRemoteFile[]>;
  localFiles?: Record<string, string[]>;
  deletedRemote?: Record<string, string[]>;
  hold?: boolean;
}

interface PlannedBatch {
  batchId: string;
  pair: FakePair;
  files: FakeRemoteFile[];
  deletes: string[];
}

export interface SyncRunState {
  remoteFiles: Record<string, FakeRemoteFile[]>;
  localFiles: Record<string, string[]>;
  deletedRemote: Record<string, string[]>;
  hold: boolean;
  batches: Record<string, PlannedBatch>;
}

export function syncRunState(seed: SyncRunSeed | undefined): SyncRunState {
  const copy = JSON.parse(JSON.stringify(seed ?? {})) as SyncRunSeed;
  return {
    remoteFiles: copy.remoteFiles ?? {},
    localFiles: copy.localFiles ?? {},
    deletedRemote: copy.deletedRemote ?? {},
    hold: copy.hold ?? false,
    batches: {},
  };
}

const waiting = new WeakMap<FakeBackend, Array<() => void>>();

export function releaseBatches(backend: FakeBackend): void {
  const list = waiting.get(backend) ?? [];
  waiting.set(backend, []);
  for (const go of list) go();
}

function held(backend: FakeBackend): Promise<void> {
  if (!backend.state.syncRuns.hold) return Promise.resolve();
  return new Promise((resolve) => {
    const list = waiting.get(backend) ?? [];
    list.push(resolve);
    waiting.set(backend, list);
  });
}

const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

async function runBatch(b: FakeBackend, batch: PlannedBatch): Promise<void> {
  await nextTurn();
  const { batchId, pair, files, deletes } = batch;
  b.emit('sync:start', { batchId });
  if (b.state.settings.syncGlobalPaused === 'true') {
    b.emit('sync:error', { batchId, syncPairId: pair.id, error: 'Sync is paused' });
    return;
  }
  if (b.state.activePairs.includes(pair.id)) {
    b.emit('sync:error', {
      batchId,
      syncPairId: pair.id,
      error: `Sync pair ${pair.id} is already syncing`,
    });
    return;
  }
  b.state.activePairs.push(pair.id);
  const total = files.reduce((sum, f) => sum + f.size, 0);
  const local = (b.state.syncRuns.localFiles[String(pair.localPath)] ??= []);
  let completed = 0;
  for (const [i, file] of files.entries()) {
    completed += file.size;
    b.emit('sync:progress', {
      batchId,
      currentFile: file.name,
      direction: 'to_local',
      fileCompleted: file.size,
      fileTotal: file.size,
      completed,
      total,
      speed: 512 * 1024,
    });
    local.push(file.name);
    if (i === 0) await held(b);
  }
  b.state.syncRuns.localFiles[String(pair.localPath)] = local.filter((n) => !deletes.includes(n));
  delete b.state.syncRuns.deletedRemote[String(pair.remotePath)];
  b.state.activePairs = b.state.activePairs.filter((id) => id !== pair.id);
  delete b.state.syncRuns.batches[batchId];
  const account = b.state.accounts.find((a) => a.id === pair.accountId);
  if (account) account.lastSyncAt = b.now();
  b.emit('sync:complete', {
    batchId,
    syncPairId: pair.id,
    filesChanged: files.length + deletes.length,
    provider: account?.provider ?? '',
    accountName: account?.name ?? '',
    fileNames: files.map((f) => f.name),
    action: 'downloaded',
    conflictCount: 0,
  });
  b.emit('activity:changed', { source: 'sync_execute' });
}

function guardTrips(b: FakeBackend, pair: FakePair, deletes: number, confirmed: unknown): boolean {
  const global = Number(b.state.settings.globalMaxDeletionGuard ?? '50');
  const own = typeof pair.maxDeletionGuard === 'number' ? pair.maxDeletionGuard : 50;
  if (deletes <= Math.min(Number.isFinite(global) ? global : 50, own)) return false;
  return typeof confirmed !== 'number' || deletes > confirmed;
}

function remoteOf(remotePath: string): string {
  return remotePath.slice(0, remotePath.indexOf(':') + 1);
}

export const SYNC_RUN_COMMANDS: FakeCommands = {
  sync_folder_tree: {
    keys: ['remote', 'path'],
    body: (b, a) => {
      const remote = String(a.remote);
      const base = String(a.path);
      const prefix = base === '' ? '' : `${base}/`;
      const names = new Set<string>();
      for (const key of Object.keys(b.state.syncRuns.remoteFiles)) {
        if (remoteOf(key) !== remote) continue;
        const inside = key.slice(remote.length);
        if (!inside.startsWith(prefix) || inside === base) continue;
        names.add(inside.slice(prefix.length).split('/')[0]);
      }
      const folders = [...names].map((name) => ({
        Path: `${prefix}${name}`,
        Name: name,
        ID: '',
        Size: -1,
        MimeType: 'inode/directory',
        ModTime: '2026-01-01T00:00:00Z',
        IsDir: true,
        Hashes: null,
      }));
      const files = (b.state.syncRuns.remoteFiles[`${remote}${base}`] ?? []).map((f) => ({
        Path: `${prefix}${f.name}`,
        Name: f.name,
        ID: '',
        Size: f.size,
        MimeType: 'application/octet-stream',
        ModTime: '2026-01-01T00:00:00Z',
        IsDir: false,
        Hashes: null,
      }));
      return [...folders, ...files];
    },
  },
  sync_start: {
    keys: ['pairId'],
    body: (b, a) => {
      const pairId = String(a.pairId);
      const path = typeof a.path === 'string' ? a.path : null;
      if (b.state.settings.syncGlobalPaused === 'true') throw 'Sync is paused';
      const pair = b.state.pairs.find((p) => p.id === pairId);
      if (!pair) throw `Not found: SyncPair ${pairId}`;
      b.emit('sync:scanning', { syncPairId: pairId, path });
      const have = new Set(b.state.syncRuns.localFiles[String(pair.localPath)] ?? []);
      const files = (b.state.syncRuns.remoteFiles[String(pair.remotePath)] ?? []).filter(
        (f) => !have.has(f.name),
      );
      const deletes = (b.state.syncRuns.deletedRemote[String(pair.remotePath)] ?? []).filter((n) =>
        have.has(n),
      );
      const tripped = guardTrips(b, pair, deletes.length, a.confirmDeletions);
      const batchId = b.nextId();
      if (!tripped && files.length + deletes.length > 0) {
        b.state.syncRuns.batches[batchId] = { batchId, pair, files, deletes };
      }
      const remote = remoteOf(String(pair.remotePath));
      const creates = files.map((f) => ({
        relativePath: f.name,
        sourcePath: `${String(pair.remotePath)}/${f.name}`,
        size: f.size,
        modTime: '2026-01-01T00:00:00Z',
        hash: null,
        direction: 'to_local',
      }));
      b.emit('activity:changed', { source: 'sync_start' });
      return {
        batchId,
        syncPairId: pairId,
        creates,
        updates: [],
        deletes: deletes.map((name) => ({
          relativePath: name,
          sourcePath: null,
          size: 0,
          modTime: '2026-01-01T00:00:00Z',
          hash: null,
          direction: 'to_local',
        })),
        conflicts: [],
        newConflicts: [],
        totalCreates: creates.length,
        totalUpdates: 0,
        totalDeletes: deletes.length,
        totalSizeBytes: files.reduce((sum, f) => sum + f.size, 0),
        deletionGuardTriggered: tripped,
        ignoredFiles: 0,
        ignoredFolders: 0,
        remoteFs: remote,
        resolvedRemotePath: String(pair.remotePath).slice(remote.length),
        resolvedLocalPath: String(pair.localPath),
      };
    },
  },
  sync_execute: {
    keys: ['batchId'],
    body: (b, a) => {
      const batchId = String(a.batchId);
      const batch = b.state.syncRuns.batches[batchId];
      if (!batch) throw 'Empty batch';
      if (guardTrips(b, batch.pair, batch.deletes.length, a.confirmDeletions)) {
        void (async () => {
          await nextTurn();
          b.emit('sync:start', { batchId });
          b.emit('sync:error', { batchId, error: 'Deletion guard: too many deletions' });
        })();
        return { batchId, state: 'spawned' };
      }
      void runBatch(b, batch);
      return { batchId, state: 'spawned' };
    },
  },
};
