// Ticking a cloud folder in the tree and syncing it in the built page: the status bar
// follows the running batch and a toast reports its end.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { artefact, Harness } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const MiB = 1024 * 1024;

it('maps a folder, syncs it with progress and reports the end', async () => {
  const opened = await harness.open({
    seed: {
      accounts: [
        { id: 'a1', name: 'Work', provider: 'sftp', rcloneRemoteName: 'work', status: 'idle', lastSyncAt: null, createdAt: '2026-01-01T00:00:00Z' },
      ],
      settings: { defaultChangeDetection: 'fast', globalMaxDeletionGuard: '20' },
      syncRuns: {
        remoteFiles: { 'work:Docs': [{ name: 'a.txt', size: MiB }, { name: 'b.txt', size: 2 * MiB }], 'work:Photos': [] },
        hold: true,
      },
    },
  });
  const { page } = opened;
  await page.getByRole('button', { name: 'Work', exact: true }).click();
  await page.getByRole('checkbox', { name: 'Sync Docs' }).click();
  const dialog = page.getByRole('dialog', { name: 'Map folder to local directory' });
  await dialog.getByText('Work / Docs').waitFor();
  await dialog.getByPlaceholder('/home/user/sync/folder').fill('  /home/u/Docs ');
  await page.getByRole('button', { name: 'Map & Sync' }).click();
  await dialog.waitFor({ state: 'detached' });
  await expect
    .poll(() => page.getByRole('checkbox', { name: 'Sync Docs' }).getAttribute('aria-checked'))
    .toBe('true');
  const pair = await page.evaluate(() => window.__qvFake!.state.pairs[0]);
  expect(pair).toMatchObject({
    accountId: 'a1',
    localPath: '/home/u/Docs',
    remotePath: 'work:Docs',
    syncMode: 'bidirectional',
    changeDetection: 'fast',
    maxDeletionGuard: 20,
  });

  await page.getByRole('button', { name: 'Sync Now' }).click();
  const status = page.locator('.status-bar__status');
  await expect.poll(() => status.textContent()).toBe('Syncing... 33%');
  await expect.poll(() => page.locator('.status-bar__speed').textContent()).toContain('↓ 512 KB/s');
  await page.screenshot({ path: artefact('sync-running.png') });

  await page.evaluate(() => window.__qvFake!.releaseBatches());
  const toast = page.getByRole('status').filter({ hasText: 'Work · a.txt, b.txt — downloaded' });
  await toast.waitFor();
  expect(await toast.textContent()).toContain('SFTP');
  await expect.poll(() => status.textContent()).toBe('All synced');
  await page.screenshot({ path: artefact('sync-complete.png') });
  expect(opened.problems).toEqual([]);
  await opened.close();
});
