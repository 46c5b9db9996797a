// Every screen in both themes through axe-core: no serious or critical
// finding (contrast included), over the fake backend.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { seriousFindings } from './support/axe';
import { Harness, type OpenedPage } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const BATCH = 'b7f3c2a9-0000-4000-8000-000000000001';

const seed = {
  accounts: [
    { id: 'a1', name: 'Work', provider: 'dropbox', rcloneRemoteName: 'work', status: 'idle', lastSyncAt: '2026-03-01T11:00:00Z', createdAt: '2026-01-01T00:00:00Z' },
    { id: 'a2', name: 'Home server', provider: 'sftp', rcloneRemoteName: 'home-server', status: 'auth_required', lastSyncAt: null, createdAt: '2026-01-01T00:00:00Z' },
  ],
  pairs: [
    { id: 'p1', accountId: 'a1', localPath: '/home/u/Docs', remotePath: 'work:Docs', syncMode: 'bidirectional', deletionPolicy: 'archive', changeDetection: 'fast', isActive: true, maxDeletionGuard: 50, conflictResolution: 'newest', versioningEnabled: false, versioningMaxVersions: 5, createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z' },
  ],
  conflicts: [
    { id: 'c1', syncPairId: 'p1', relativePath: 'Docs/plan.md', localSize: 2048, localModTime: '2026-03-01T10:00:00Z', localHash: 'L', remoteSize: 10, remoteModTime: '2026-03-01T11:00:00Z', remoteHash: 'R', detectedAt: '2026-03-01T12:00:00Z' },
  ],
  activity: [
    { id: 's1', timestamp: '2026-03-01T12:00:00Z', level: 'info', category: 'sync', accountId: 'a1', syncPairId: 'p1', title: 'Sync Applied: 3 change(s)', detail: 'Local side: +0 created, ~0 updated, -1 deleted, r0 renamed\nRemote side: +2 created, ~0 updated, -0 deleted, r0 renamed', relatedBatchId: BATCH },
    { id: 's2', timestamp: '2026-03-01T11:00:00Z', level: 'error', category: 'account', accountId: 'a2', syncPairId: null, title: 'Account check failed', detail: 'Provider: sftp', relatedBatchId: null },
  ],
  syncRuns: { remoteFiles: { 'work:Docs': [], 'work:Photos': [] } },
};

// Findings of every screen, keyed by screen, checked once at the end so one
// run names them all.
async function scan(opened: OpenedPage, screen: string, found: Record<string, string[]>) {
  // Transitions end first: half-faded text is not what a reader meets.
  await opened.page.evaluate(() =>
    document.getAnimations().forEach((a) => {
      if (Number.isFinite(a.effect?.getComputedTiming().endTime)) a.finish();
    }),
  );
  const findings = await seriousFindings(opened.page);
  if (findings.length > 0) found[screen] = findings;
}

const SETTINGS_TABS = [
  'General', 'Notifications', 'Sync', 'Safety', 'Recovery',
  'Bandwidth', 'Performance', 'Logs', 'Advanced', 'CLI', 'About',
];

describe.each(['light', 'dark'] as const)('every screen in the %s theme', (colorScheme) => {
  it('has no serious or critical accessibility finding', async () => {
    const opened = await harness.open({ seed, colorScheme });
    const { page } = opened;
    page.setDefaultTimeout(8000);
    const found: Record<string, string[]> = {};

    await page.getByRole('region', { name: 'Home' }).getByText('Work').first().waitFor();
    await scan(opened, 'home', found);

    await page.getByRole('button', { name: 'Work', exact: true }).click();
    await page.getByRole('checkbox', { name: 'Sync Photos' }).waitFor();
    await scan(opened, 'folder tree', found);
    // No native button face shows in the tree, in either theme.
    const faces = await page.locator('.tree-node button:not([role="checkbox"])').evaluateAll((buttons) =>
      buttons.map((b) => {
        const style = getComputedStyle(b);
        return `${style.borderTopStyle} ${style.backgroundColor}`;
      }),
    );
    expect(new Set(faces)).toEqual(new Set(['none rgba(0, 0, 0, 0)']));

    await page.getByRole('checkbox', { name: 'Sync Photos' }).click();
    await page.getByRole('dialog', { name: 'Map folder to local directory' }).waitFor();
    await scan(opened, 'map dialog', found);
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: 'Add account' }).click();
    await page.getByRole('dialog').first().waitFor();
    await scan(opened, 'add account', found);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Show activity' }).click();
    await page.getByRole('tab', { name: 'Conflicts' }).waitFor();
    await scan(opened, 'activity', found);
    await page.getByRole('tab', { name: 'Conflicts' }).click();
    await page.getByRole('button', { name: 'Docs/plan.md' }).click();
    await page.getByRole('dialog', { name: 'Resolve Conflict' }).waitFor();
    await scan(opened, 'resolver', found);
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: 'Sync settings', exact: true }).click();
    for (const tab of SETTINGS_TABS) {
      await page.getByRole('navigation', { name: 'Settings' }).getByRole('button', { name: tab, exact: true }).click();
      await page.getByRole('dialog', { name: tab, exact: true }).waitFor();
      await page.locator(`.settings-content__body[data-tab]`).last().waitFor();
      await scan(opened, `settings ${tab}`, found);
    }
    expect(found).toEqual({});
    expect(opened.problems).toEqual([]);
    await opened.close();
  });
});
