// What the resolver shows of the two sides' hashes, and what happens after
// the user chose a side.
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import ActivityFeed from '../../src/components/activity/ActivityFeed.svelte';
import ConflictResolver from '../../src/components/activity/ConflictResolver.svelte';
import { describeHash } from '../../src/lib/activity/conflictFormat';
import { setTransport } from '../../src/lib/bridge/transport';
import { useSyncStore } from '../../src/stores/sync.svelte';
import { useSyncPairsStore } from '../../src/stores/syncPairs.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { captureConsole } from '../support/consoleCapture';
import { drain } from '../support/drain';
import { FakeBackend, type FakeSeed } from '../fake-backend/backend';

const blake3 = 'd5eb53' + '0'.repeat(52) + '04a2c1';
const conflict = {
  id: 'c1',
  syncPairId: 'p1',
  relativePath: 'docs/plan.md',
  localSize: 10,
  localModTime: '2026-03-01T10:00:00Z',
  localHash: blake3,
  remoteSize: 12,
  remoteModTime: '2026-03-01T11:00:00Z',
  remoteHash: 'sha1:7c4a8d09ca3762af61e59520943dc26494f8941b',
  detectedAt: '2026-03-01T12:00:00Z',
};

describe('hash kinds in the resolver', () => {
  it.each([
    [blake3, 'BLAKE3', 'd5eb53...04a2c1'],
    ['sha1:7C4A8D09CA3762AF61E59520943DC26494F8941B', 'SHA-1', '7C4A8D...F8941B'],
    ['md5:0cc175b9c0f1b6a831c399e269772661', 'MD5', '0cc175...772661'],
    ['quickxor:abc', 'QuickXorHash', 'abc'],
    ['whirlpool:abc', 'whirlpool', 'abc'],
    ['', '', ''],
  ])('%s is a %s hash', (hash, kind, value) => {
    expect(describeHash(hash)).toEqual({ kind, value });
  });

  it('names the kind on each side and says when they cannot be compared', () => {
    captureConsole();
    render(ConflictResolver, { conflict, open: true });
    const cells = within(screen.getByRole('rowheader', { name: 'Hash' }).closest('tr')!)
      .getAllByRole('cell')
      .map((c) => c.textContent?.replace(/\s+/g, ' ').trim());
    expect(cells).toEqual(['BLAKE3 d5eb53...04a2c1', 'SHA-1 7c4a8d...f8941b']);
    expect(screen.getByText(/different kinds of hash/)).toBeTruthy();
  });

  it('adds no note when both sides have the same kind', () => {
    captureConsole();
    render(ConflictResolver, {
      conflict: { ...conflict, localHash: 'md5:aa', remoteHash: 'md5:bb' },
      open: true,
    });
    expect(screen.queryByText(/different kinds of hash/)).toBeNull();
  });
});

async function resolveFromFeed(backend: FakeBackend, button: 'Keep Local' | 'Keep Remote') {
  captureConsole();
  setTransport(backend);
  await useSyncPairsStore().fetchPairs();
  render(ActivityFeed);
  await drain();
  await fireEvent.click(screen.getByRole('tab', { name: 'Conflicts' }));
  await drain();
  await fireEvent.click(screen.getByRole('button', { name: 'docs/plan.md' }));
  await fireEvent.click(screen.getByRole('button', { name: button }));
  await drain();
  return {
    commands: () => backend.calls.map((c) => c.command).filter((c) => c.startsWith('sync_')),
    toasts: () => useUiStore().toasts.map((t) => [t.title, t.detail]),
  };
}

const seed = (paused: boolean): FakeSeed => ({
  accounts: [],
  pairs: [{ id: 'p1', accountId: 'w', localPath: '/home/u/docs', remotePath: 'w:docs', isActive: true }],
  conflicts: [conflict],
  settings: { syncGlobalPaused: String(paused) },
});

describe('after a side is chosen', () => {
  it('syncs the pair at once to apply the choice', async () => {
    const page = await resolveFromFeed(new FakeBackend(seed(false)), 'Keep Local');
    expect(page.commands()).toEqual([
      'sync_pair_list',
      'sync_list_conflicts',
      'sync_resolve_conflict',
      'sync_list_conflicts',
      'sync_start',
    ]);
    expect(page.toasts()).toContainEqual([
      'Keeping the local copy of docs/plan.md',
      'Syncing the folder now to apply it.',
    ]);
  });

  it('says the choice waits for the next sync while syncing is paused', async () => {
    const backend = new FakeBackend(seed(true));
    useSyncStore().restorePersistedPause(true);
    const page = await resolveFromFeed(backend, 'Keep Remote');
    expect(page.commands()).not.toContain('sync_start');
    expect(page.toasts()).toContainEqual([
      'Keeping the remote copy of docs/plan.md',
      'It is applied at the next sync.',
    ]);
  });
});
