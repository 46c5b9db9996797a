// The main road with the keyboard alone: add an account, map a folder, sync,
// resolve a conflict and undo the last sync, over the fake backend. Only the
// backend's side (a conflict found, the undo's answer) is set up by script.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { Harness } from './support/harness';
import type { Page } from 'playwright-core';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

// What a screen reader would call the focused element, near enough.
const focusedName = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return '';
    const label = el.getAttribute('aria-label') ?? (el as HTMLInputElement).labels?.[0]?.textContent;
    return (label ?? el.textContent ?? '').replace(/\s+/g, ' ').trim();
  });

// Tabs forward until the focused element's name matches; fails after a
// screenful of stops, so a control Tab never reaches fails the walk.
async function tabTo(page: Page, name: string | RegExp) {
  const matches = (text: string) => (typeof name === 'string' ? text === name : name.test(text));
  const seen: string[] = [];
  for (let i = 0; i < 60; i += 1) {
    const current = await focusedName(page);
    if (matches(current)) return;
    seen.push(current);
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${String(name)}; passed ${seen.join(' | ')}`);
}

it('adds an account, maps a folder, syncs, resolves a conflict and undoes, keyboard only', async () => {
  const opened = await harness.open({
    seed: {
      syncRuns: { remoteFiles: { 'work:Docs': [{ name: 'a.txt', size: 10 }], 'work:Photos': [] } },
      conflicts: [
        { id: 'c1', syncPairId: 'p1', relativePath: 'Docs/plan.md', localSize: 2048, localModTime: '2026-03-01T10:00:00Z', localHash: 'L', remoteSize: 10, remoteModTime: '2026-03-01T11:00:00Z', remoteHash: 'R', detectedAt: '2026-03-01T12:00:00Z' },
      ],
    },
  });
  const { page } = opened;
  page.setDefaultTimeout(8000);
  // Every batch the backend runs can be undone, reversing one operation.
  await page.evaluate(() => {
    const f = window.__qvFake!;
    const emit = f.emit.bind(f);
    f.emit = (event: string, payload: unknown) => {
      const batchId = (payload as { batchId?: string } | null)?.batchId;
      if (event === 'sync:complete' && batchId) {
        f.state.safetyExports.undoResults[batchId] = { batch_id: batchId, operations_reversed: 1, operations_failed: 0, errors: [] };
      }
      return emit(event, payload);
    };
  });
  await page.getByText('No accounts yet. Add one to get started.').waitFor();

  // Add an account.
  await tabTo(page, 'Add account');
  await page.keyboard.press('Enter');
  const addDialog = page.getByRole('dialog', { name: 'Add Account' });
  await addDialog.waitFor();
  expect(await addDialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
  await tabTo(page, /Google Drive Google Workspace/);
  await page.keyboard.press('Enter');
  await tabTo(page, /Account name|Name/);
  await page.keyboard.type('Work');
  await tabTo(page, 'Connect');
  await page.keyboard.press('Enter');
  await page.getByText('Account added successfully!').waitFor();
  await tabTo(page, 'Done');
  await page.keyboard.press('Enter');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  expect(await focusedName(page)).toBe('Add account');

  // Map a folder and sync it.
  await tabTo(page, 'Work');
  await page.keyboard.press('Enter');
  await page.getByRole('checkbox', { name: 'Sync Docs' }).waitFor();
  await tabTo(page, 'Sync Docs');
  await page.keyboard.press('Space');
  const mapping = page.getByRole('dialog', { name: 'Map folder to local directory' });
  await mapping.waitFor();
  await tabTo(page, /^Local directory/);
  await page.keyboard.press('Control+A');
  await page.keyboard.type('/home/u/Docs');
  await tabTo(page, 'Map & Sync');
  await page.keyboard.press('Enter');
  await mapping.waitFor({ state: 'detached' });
  await expect.poll(() => page.evaluate(() => window.__qvFake!.state.pairs.map((p) => p.localPath))).toEqual(['/home/u/Docs']);
  // The first sync's plan is shown before it runs (the default); confirm it
  // by keyboard.
  const review = page.getByRole('dialog', { name: /^Review sync/ });
  await review.waitFor();
  await tabTo(page, 'Confirm');
  await page.keyboard.press('Enter');
  await review.waitFor({ state: 'detached' });
  await expect
    .poll(() => page.evaluate(() => Object.keys(window.__qvFake!.state.safetyExports.undoResults).length))
    .toBeGreaterThan(0);

  // Resolve the conflict.
  await tabTo(page, 'Show activity');
  await page.keyboard.press('Enter');
  await tabTo(page, /^Conflicts/);
  await page.keyboard.press('Enter');
  await tabTo(page, 'Docs/plan.md');
  await page.keyboard.press('Enter');
  const resolver = page.getByRole('dialog', { name: 'Resolve Conflict' });
  await resolver.waitFor();
  await tabTo(page, 'Keep Local');
  await page.keyboard.press('Enter');
  await resolver.waitFor({ state: 'detached' });
  expect(await page.evaluate(() => window.__qvFake!.state.conflicts.map((c) => c.resolution))).toEqual(['keep_local']);

  // Undo the last sync from the Safety tab.
  await tabTo(page, 'Sync settings');
  await page.keyboard.press('Enter');
  await page.getByRole('dialog', { name: 'Sync', exact: true }).waitFor();
  await tabTo(page, 'Safety');
  await page.keyboard.press('Enter');
  await tabTo(page, 'Undo Last Sync');
  await page.keyboard.press('Enter');
  await page.getByRole('dialog', { name: 'Confirm Undo' }).waitFor();
  expect(await focusedName(page)).toBe('Cancel');
  await tabTo(page, 'Undo');
  await page.keyboard.press('Enter');
  await page.getByText(/1 operation reversed/).first().waitFor();
  expect(await page.evaluate(() => window.__qvFake!.state.safetyExports.undone.length)).toBe(1);

  // Escape walks back out one layer at a time.
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  expect(opened.problems).toEqual([]);
  await opened.close();
});
