// The nested pairs the tree makes from the user's clicks, as the shared
// fixture states them; the engine's test previews the same pairs and checks
// who syncs which file.
/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { expect, it } from 'vitest';
import FolderTree from '../../src/components/folderTree/FolderTree.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { useAccountsStore } from '../../src/stores/accounts.svelte';
import { FakeBackend } from '../fake-backend/backend';
import { drain } from '../support/drain';

interface FixturePair {
  cloud: string;
  local: string;
  isActive: boolean;
}

const fixture = JSON.parse(
  readFileSync(resolve(import.meta.dirname, '../../contract/matching/nested_pairs.json'), 'utf8'),
) as {
  remote: string;
  start: FixturePair[];
  actions: Array<{ untick?: string; configure?: string }>;
  pairs: FixturePair[];
  files: { remote: string[] };
  ticks: Record<string, string>;
};

const name = (path: string) => path.split('/').pop()!;
const row = (path: string) => document.querySelector(`[data-path="${path}"]`)!;

it('turns the clicks into the pairs the engine is checked with', async () => {
  const remoteFiles: Record<string, Array<{ name: string; size: number }>> = {};
  for (const file of fixture.files.remote) {
    const folder = file.slice(0, file.lastIndexOf('/'));
    (remoteFiles[`${fixture.remote}:${folder}`] ??= []).push({ name: name(file), size: 1 });
  }
  const backend = new FakeBackend({
    accounts: [
      { id: 'a1', name: 'Cloud', provider: 'dropbox', rcloneRemoteName: fixture.remote, status: 'idle', lastSyncAt: null, createdAt: '' },
    ],
    pairs: fixture.start.map((p, i) => ({
      id: `start${i}`,
      accountId: 'a1',
      localPath: p.local,
      remotePath: `${fixture.remote}:${p.cloud}`,
      isActive: p.isActive,
      syncMode: 'bidirectional',
      deletionPolicy: 'archive',
      changeDetection: 'fast',
      maxDeletionGuard: 50,
      conflictResolution: 'newest',
      versioningEnabled: false,
      versioningMaxVersions: 5,
    })),
    syncRuns: { remoteFiles },
  });
  setTransport(backend);
  const accounts = useAccountsStore();
  await accounts.fetchAccounts();
  accounts.selectAccount('a1');
  render(FolderTree);
  await drain(300);

  const expand = async (path: string) => {
    if (row(path)?.querySelector('[aria-expanded="true"]')) return;
    await fireEvent.click(screen.getByRole('button', { name: `Expand ${name(path)}` }));
    await drain(300);
  };
  const expandTo = async (path: string) => {
    const parts = path.split('/');
    for (let i = 1; i < parts.length; i += 1) await expand(parts.slice(0, i).join('/'));
  };

  for (const action of fixture.actions) {
    if (action.untick) {
      await expandTo(action.untick);
      await fireEvent.click(screen.getByRole('checkbox', { name: `Sync ${name(action.untick)}` }));
    } else if (action.configure) {
      await expandTo(action.configure);
      await fireEvent.click(row(action.configure).querySelector('[aria-label="Sync Settings"]')!);
      await drain(300);
      await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    }
    await drain(300);
  }

  expect(
    backend.state.pairs.map((p) => ({
      cloud: String(p.remotePath).slice(fixture.remote.length + 1),
      local: p.localPath,
      isActive: p.isActive,
    })),
  ).toEqual(fixture.pairs);

  for (const folder of ['Docs', 'Docs/Old', 'Docs/Tax']) await expand(folder);
  const shown = Object.fromEntries(
    Object.keys(fixture.ticks).map((n) => [
      n,
      screen.getByRole('checkbox', { name: `Sync ${n}` }).getAttribute('aria-checked'),
    ]),
  );
  expect(shown).toEqual(fixture.ticks);
});
