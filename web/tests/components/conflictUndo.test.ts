import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import ConflictResolver from '../../src/components/activity/ConflictResolver.svelte';
import UndoPanel from '../../src/components/activity/UndoPanel.svelte';
import {
  formatConflictHash,
  formatConflictSize,
  offersDiff,
} from '../../src/lib/activity/conflictFormat';
import { setTransport } from '../../src/lib/bridge/transport';
import { summaryFromEntries, useLastSyncBatch } from '../../src/lib/undo/lastBatch.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { entry } from '../activity/entries';
import { FakeBackend } from '../fake-backend/backend';
import { drain } from '../support/drain';

const conflict = {
  id: 'c1',
  relativePath: 'notes/plan.MD',
  localSize: 1536,
  localModTime: '2026-03-01T10:00:00Z',
  localHash: 'a'.repeat(58) + 'LOCAL1',
  remoteSize: 1023,
  remoteModTime: '2026-02-01T10:00:00Z',
  remoteHash: 'REMOTE',
};

describe('conflict formatting', () => {
  it.each([
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 3, '5120.0 MB'],
  ])('%i bytes read %s', (bytes, text) => expect(formatConflictSize(bytes)).toBe(text));

  it('cuts long hashes and offers a diff for text files only', () => {
    expect(formatConflictHash('0123456789abcdef'.repeat(4))).toBe('012345...abcdef');
    expect(formatConflictHash('')).toBe('');
    expect(formatConflictHash('123456789012')).toBe('123456789012');
    expect([offersDiff('notes.MD'), offersDiff('photo.jpg'), offersDiff('Makefile')]).toEqual([
      true,
      false,
      false,
    ]);
  });
});

describe('ConflictResolver', () => {
  it('shows the local side under Local and the remote side under Remote', () => {
    render(ConflictResolver, { conflict, open: true });
    const dialog = screen.getByRole('dialog', { name: 'Resolve Conflict' });
    const headers = within(dialog)
      .getAllByRole('columnheader')
      .map((h) => h.textContent?.trim());
    expect(headers).toEqual(['', 'Local', 'Remote']);
    const cells = (row: string) =>
      within(screen.getByRole('rowheader', { name: row }).closest('tr')!)
        .getAllByRole('cell')
        .map((c) => c.textContent);
    expect(cells('Size')).toEqual(['1.5 KB', '1023 B']);
    expect(cells('Hash').map((c) => c?.replace(/\s+/g, ' ').trim())).toEqual([
      'BLAKE3 aaaaaa...LOCAL1',
      'BLAKE3 REMOTE',
    ]);
    expect(screen.getByText('notes/plan.MD')).toBeTruthy();
  });

  it('sends the side the user chose, and nothing while a choice runs', async () => {
    const onresolve = vi.fn();
    const onclose = vi.fn();
    const view = render(ConflictResolver, { conflict, open: true, onresolve, onclose });
    await fireEvent.click(screen.getByRole('button', { name: 'Keep Local' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Keep Remote' }));
    expect(onresolve.mock.calls).toEqual([['keep_local'], ['keep_remote']]);

    await view.rerender({ conflict, open: true, onresolve, onclose, resolving: true });
    await fireEvent.click(screen.getByRole('button', { name: 'Keep Local' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Keep Remote' }));
    expect(onresolve).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('button', { name: 'Keep Local' }).getAttribute('aria-busy')).toBe('true');
  });

  it('offers the diff link for text files, which only announces it', async () => {
    render(ConflictResolver, { conflict, open: true });
    await fireEvent.click(screen.getByRole('button', { name: 'View Diff' }));
    expect(useUiStore().toasts.map((t) => [t.level, t.title, t.detail])).toEqual([
      ['info', 'Diff viewer coming in V2', undefined],
    ]);
  });
});

describe('UndoPanel', () => {
  let backend: FakeBackend;
  beforeEach(() => {
    backend = new FakeBackend({
      safetyExports: {
        undoResults: {
          'batch-1234567890': { batch_id: 'batch-1234567890', operations_reversed: 4, operations_failed: 1, errors: ['x'] },
        },
      },
    });
    setTransport(backend);
  });

  it('without a batch shows only the empty text', () => {
    render(UndoPanel, {});
    expect(screen.getByText('No recent sync batch to undo.')).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('undoes the offered batch after the confirmation', async () => {
    const batch = { batchId: 'batch-1234567890', timestamp: 'not a date', addedCount: 3, deletedCount: 1, modifiedCount: 2 };
    render(UndoPanel, { batch });
    // The batch id is for support, so it waits under Details.
    expect(screen.getByText('batch-1234567890').closest('details')).not.toBeNull();
    expect(screen.getByText('not a date')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Undo Last Sync' }));
    expect(screen.getByText(/This will restore deleted files/)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    await drain();
    expect(backend.calls.map((c) => c.command)).toEqual(['safety_undo_batch', 'logs_query']);
    expect(backend.state.safetyExports.undone).toEqual(['batch-1234567890']);
    expect(useUiStore().toasts.map((t) => [t.level, t.title, t.detail])).toEqual([
      ['warning', 'Undo complete', '4 operations reversed, 1 failed.'],
    ]);
    expect(screen.getByText('4 reversed, 1 failed')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Undo Last Sync' })).toBeNull();
  });

  it.each([
    [1, 0, '1 operation reversed, 0 failed.', '1 reversed, 0 failed'],
    [2, 1, '2 operations reversed, 1 failed.', '2 reversed, 1 failed'],
  ])('counts %i reversed operations in words that agree', async (reversed, failed, detail, line) => {
    backend.state.safetyExports.undoResults.b1 = { batch_id: 'b1', operations_reversed: reversed, operations_failed: failed, errors: [] };
    render(UndoPanel, { batch: { batchId: 'b1', timestamp: '', addedCount: 1, deletedCount: 0, modifiedCount: 0 } });
    await fireEvent.click(screen.getByRole('button', { name: 'Undo Last Sync' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    await drain();
    expect(useUiStore().toasts.map((t) => t.detail)).toEqual([detail]);
    expect(screen.getByText(line)).toBeTruthy();
  });

  it('reports a failed undo with its text', async () => {
    render(UndoPanel, { batch: { batchId: 'gone', timestamp: '', addedCount: 0, deletedCount: 0, modifiedCount: 0 } });
    await fireEvent.click(screen.getByRole('button', { name: 'Undo Last Sync' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    await drain();
    expect(useUiStore().toasts.map((t) => [t.title, t.detail, t.error])).toEqual([
      ['Undo failed', 'Nothing was put back.', 'Empty batch'],
    ]);
    expect(screen.getByRole('button', { name: 'Undo Last Sync' })).toBeTruthy();
  });
});

describe('the last completed batch', () => {
  it('follows sync:complete and reads its counts from the batch summary entry', async () => {
    const backend = new FakeBackend({
      activity: [
        entry({
          id: 'sum',
          timestamp: '2026-03-01T10:00:00Z',
          title: 'Sync Applied: 9 change(s)',
          relatedBatchId: 'b2',
          detail: 'Local side: +1 created, ~2 updated, -3 deleted, r0 renamed\nRemote side: +4 created, ~0 updated, -1 deleted, r0 renamed',
        }),
      ],
    });
    setTransport(backend);
    const last = useLastSyncBatch();
    await last.start();
    expect(last.batch).toBeNull();
    backend.emit('sync:error', { batchId: 'b1', error: 'x' });
    await drain();
    expect(last.batch).toBeNull();
    backend.emit('sync:complete', { batchId: 'b2', syncPairId: 'p2', filesChanged: 9 });
    await drain();
    expect(last.batch).toEqual({
      batchId: 'b2',
      syncPairId: 'p2',
      timestamp: '2026-03-01T10:00:00Z',
      addedCount: 5,
      deletedCount: 4,
      modifiedCount: 2,
    });
    last.stop();
    expect(backend.listenerCount('sync:complete')).toBe(0);
  });

  it('offers a batch without a summary entry with zero counts', () => {
    expect(summaryFromEntries('b', [], 'T')).toEqual({ batchId: 'b', syncPairId: null, timestamp: 'T', addedCount: 0, deletedCount: 0, modifiedCount: 0 });
  });
});
