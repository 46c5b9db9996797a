// The folder tree and the home dashboard in the built page over the fake
// native side: expanding, ticking into the mapping dialog, leaving a folder
// out, stopping an inner pair, the root cap, and the dashboard's lines.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { artefact, Harness } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const account = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  id,
  name,
  provider: 'dropbox',
  rcloneRemoteName: name.toLowerCase(),
  status: 'idle',
  lastSyncAt: null,
  createdAt: '2026-01-01T00:00:00Z',
  ...extra,
});

const pair = (id: string, cloud: string, localPath: string, isActive = true) => ({
  id,
  accountId: 'a1',
  localPath,
  remotePath: `work:${cloud}`,
  syncMode: 'bidirectional',
  deletionPolicy: 'archive',
  changeDetection: 'fast',
  isActive,
  maxDeletionGuard: 50,
  conflictResolution: 'newest',
  versioningEnabled: false,
  versioningMaxVersions: 5,
  createdAt: '2026-01-01T00:00:00Z',
  updatedAt: '2026-01-01T00:00:00Z',
});

it('expands, ticks into the mapping dialog, leaves a folder out and stops an inner pair', async () => {
  const opened = await harness.open({
    seed: {
      accounts: [account('a1', 'Work')],
      pairs: [pair('p-docs', 'Docs', '/home/u/Docs'), pair('p-tax', 'Docs/Tax', '/srv/tax')],
      syncRuns: {
        remoteFiles: {
          'work:Docs': [{ name: 'notes.txt', size: 2048 }],
          'work:Docs/Old': [{ name: 'a.txt', size: 1 }],
          'work:Docs/Tax': [],
          'work:Photos': [],
        },
      },
    },
  });
  const { page } = opened;
  const box = (name: string) => page.getByRole('checkbox', { name: `Sync ${name}` });
  const state = (name: string) => box(name).getAttribute('aria-checked');

  await page.getByRole('button', { name: 'Work', exact: true }).click();
  await box('Docs').waitFor();
  expect(await state('Docs')).toBe('true');
  await page.getByRole('button', { name: 'Expand Docs' }).click();
  await box('Old').waitFor();
  expect(await page.getByText('2.0 KB').count()).toBe(1);

  // An unsynced folder asks for its local directory.
  await box('Photos').click();
  const mapping = page.getByRole('dialog', { name: 'Map folder to local directory' });
  await mapping.getByText('Work / Photos').waitFor();
  await mapping.getByRole('button', { name: 'Cancel' }).click();
  await mapping.waitFor({ state: 'detached' });

  // A folder synced through its parent is left out without a question.
  await box('Old').click();
  await expect.poll(() => state('Old')).toBe('false');
  expect(await state('Docs')).toBe('mixed');
  const left = await page.evaluate(() =>
    window.__qvFake!.state.pairs.find((p) => p.remotePath === 'work:Docs/Old'),
  );
  expect(left).toMatchObject({ isActive: false, localPath: '/home/u/Docs/Old' });

  // A folder with its own pair inside another asks first, then is switched off.
  await box('Tax').click();
  const confirm = page.getByRole('dialog', { name: 'Stop syncing this folder?' });
  await confirm.getByText('Local files will be kept. The folder will no longer sync with the cloud.').waitFor();
  await page.screenshot({ path: artefact('folder-tree-stop.png') });
  await confirm.getByRole('button', { name: 'Stop Syncing' }).click();
  await confirm.waitFor({ state: 'detached' });
  await expect.poll(() => state('Tax')).toBe('false');
  const tax = await page.evaluate(() => window.__qvFake!.state.pairs.find((p) => p.id === 'p-tax'));
  expect(tax?.isActive).toBe(false);
  await page.screenshot({ path: artefact('folder-tree.png') });
  expect(opened.problems).toEqual([]);
  await opened.close();
});

it('shows the first 2,000 root entries of a larger root and says so', async () => {
  const files = Array.from({ length: 2345 }, (_, i) => ({ name: `f${i}.txt`, size: 10 }));
  const opened = await harness.open({
    seed: { accounts: [account('a1', 'Work')], syncRuns: { remoteFiles: { 'work:': files } } },
  });
  const { page } = opened;
  // Drawing 2,000 rows keeps the page busy for a while, long enough for a
  // toast to come and go: every toast shown is recorded as it appears.
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __toasts: string[] }).__toasts = seen;
    new MutationObserver(() => {
      for (const t of document.querySelectorAll('.qel-toast')) {
        const text = t.textContent ?? '';
        if (!seen.includes(text)) seen.push(text);
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.getByRole('button', { name: 'Work', exact: true }).click();
  await page.locator('[data-path="f1999.txt"]').waitFor();
  expect(await page.locator('[data-path]').count()).toBe(2000);
  const toasts = await page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts);
  expect(toasts).toHaveLength(1);
  expect(toasts[0]).toContain('Large folder truncated');
  expect(toasts[0]).toContain(
    'Showing the first 2,000 of 2,345 items in "work". Syncing still includes everything.',
  );
  expect(opened.problems).toEqual([]);
  await opened.close();
});

it('greets with how things stand and leads to the open conflict', async () => {
  const now = Date.now();
  const opened = await harness.open({
    seed: {
      accounts: [
        account('a1', 'Work', { lastSyncAt: new Date(now - 90 * 60_000).toISOString() }),
        account('a2', 'Private', { status: 'auth_required' }),
      ],
      pairs: [
        pair('p1', 'A', '/home/u/A'),
        pair('p2', 'B', '/home/u/B', false),
        pair('p3', 'C', '/home/u/C', false),
      ],
      conflicts: [
        {
          id: 'c1',
          syncPairId: 'p1',
          relativePath: 'report.docx',
          localSize: 10,
          localModTime: '2026-01-01T00:00:00Z',
          localHash: 'x',
          remoteSize: 12,
          remoteModTime: '2026-01-01T00:00:00Z',
          remoteHash: 'y',
          detectedAt: '2026-01-01T00:00:00Z',
        },
      ],
    },
  });
  const { page } = opened;
  const home = page.getByRole('region', { name: 'Home' });
  await home.getByText('A sync conflict needs your decision').waitFor();
  const alert = home.getByRole('alert');
  expect(await alert.textContent()).toContain('1 sync conflict needs resolution');
  const rows = home.getByRole('region', { name: 'Account sync summaries' }).getByRole('listitem');
  await expect.poll(() => rows.count()).toBe(2);
  expect(await rows.nth(0).textContent()).toContain('Work');
  expect(await rows.nth(0).textContent()).toMatch(/1\s*\/ 3 folders/);
  expect(await rows.nth(0).textContent()).toContain('1h ago');
  expect(await rows.nth(1).textContent()).toContain('Needs auth');
  expect(await home.getByText('33% active').count()).toBe(1);
  await page.screenshot({ path: artefact('home-dashboard.png') });

  await alert.getByRole('button', { name: 'Review' }).click();
  await expect
    .poll(() => page.getByRole('tab', { name: 'Conflicts' }).getAttribute('aria-selected'))
    .toBe('true');

  // Resolved elsewhere and refreshed: the line speaks of the account needing a look.
  await page.evaluate(() => {
    window.__qvFake!.state.conflicts = [];
  });
  await page.keyboard.press('Escape');
  await home.getByRole('button', { name: 'Refresh' }).click();
  await home.getByText('A few things need a gentle look').waitFor();
  expect(await home.getByRole('alert').count()).toBe(0);
  expect(opened.problems).toEqual([]);
  await opened.close();
});
