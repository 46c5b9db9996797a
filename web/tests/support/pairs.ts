// A stored sync pair for tests: a plain two-way pair of account a1, changed
// where a test needs it.
import type { SyncPair } from '../../src/stores/syncPairs.svelte';

export function syncPair(extra: Partial<SyncPair> = {}): SyncPair {
  return {
    id: 'p1',
    accountId: 'a1',
    localPath: '/home/u/Docs',
    remotePath: 'work:Docs',
    syncMode: 'bidirectional',
    deletionPolicy: 'archive',
    changeDetection: 'safe',
    isActive: true,
    maxDeletionGuard: 50,
    conflictResolution: 'newest',
    versioningEnabled: false,
    versioningMaxVersions: 5,
    createdAt: '',
    updatedAt: '',
    ...extra,
  };
}
