import { beforeEach, describe, expect, it } from 'vitest';
import type { ActivityEvent } from '../../src/lib/activity/types';
import { setTransport } from '../../src/lib/bridge/transport';
import { useActivityStore } from '../../src/stores/activity.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { entry } from '../activity/entries';
import { FakeBackend } from '../fake-backend/backend';
import { captureConsole, type LogLine } from '../support/consoleCapture';

// n entries, e0 the newest, one second apart.
function log(n: number): ActivityEvent[] {
  const base = Date.parse('2026-03-01T12:00:00Z');
  return Array.from({ length: n }, (_, i) =>
    entry({ id: `e${i}`, timestamp: new Date(base - i * 1000).toISOString(), level: i % 3 === 0 ? 'error' : i % 3 === 1 ? 'warning' : 'info' }),
  );
}

let backend: FakeBackend;
let logs: LogLine[];

function seed(activity: ActivityEvent[], conflicts: Record<string, unknown>[] = []) {
  backend = new FakeBackend({ activity, conflicts: conflicts as never });
  setTransport(backend);
}

beforeEach(() => {
  logs = captureConsole();
  seed([]);
});

describe('paging', () => {
  it.each([
    // entries in the log, pages asked for, then: held, offset, hasMore, queries sent
    [0, 1, 0, 0, false, 1],
    [99, 1, 99, 99, false, 1],
    [100, 1, 100, 100, true, 1],
    [100, 2, 100, 100, false, 2],
    [250, 3, 250, 250, false, 3],
    [301, 3, 300, 300, false, 3],
    [301, 5, 300, 300, false, 3],
  ])('a log of %i entries read in %i pages holds %i', async (size, pages, held, offset, hasMore, queries) => {
    seed(log(size));
    const store = useActivityStore();
    await store.fetchEvents();
    for (let i = 1; i < pages; i += 1) await store.loadMoreEvents();
    expect(store.events.length).toBe(held);
    expect(store.offset).toBe(offset);
    expect(store.hasMore).toBe(hasMore);
    expect(store.events[0]?.id).toBe(size > 0 ? 'e0' : undefined);
    expect(Object.isFrozen(store.events[0] ?? {})).toBe(size > 0);
    // Once nothing more is offered, asking for more sends nothing.
    expect(backend.calls.filter((c) => c.command === 'logs_query').map((c) => c.args.limit)).toEqual(
      Array(queries).fill(100),
    );
  });

  it('skips entries it already holds and starts over on a reset', async () => {
    seed(log(150));
    const store = useActivityStore();
    await store.fetchEvents();
    // Two new entries arrive at the top: the next page overlaps the first.
    backend.state.activity.push(...log(2).map((e, i) => ({ ...e, id: `new${i}`, timestamp: `2027-01-0${i + 1}T00:00:00Z` })));
    await store.loadMoreEvents();
    expect(store.events.length).toBe(150);
    expect(new Set(store.events.map((e) => e.id)).size).toBe(150);
    await store.fetchEvents(true);
    expect(store.events[0].id).toBe('new1');
    expect(store.offset).toBe(100);
    expect(store.hasMore).toBe(true);
  });

  it('keeps its list and says so when a page fails', async () => {
    seed(log(120));
    const store = useActivityStore();
    await store.fetchEvents();
    backend.fail('logs_query', 'SQLite error: disk I/O error', 1);
    await store.loadMoreEvents();
    expect(store.events.length).toBe(100);
    expect(store.isLoadingMore).toBe(false);
    expect(useUiStore().toasts.map((t) => [t.title, t.detail, t.error])).toEqual([
      ["Couldn't load activity", 'The activity feed may be out of date.', 'SQLite error: disk I/O error'],
    ]);
    expect(logs.some((l) => l.message === 'fetchEvents failed')).toBe(true);
  });

  it('filters errors only, leaving warnings out', async () => {
    seed(log(6));
    const store = useActivityStore();
    await store.fetchEvents();
    store.setFilter('error');
    expect(store.filteredEvents.map((e) => e.id)).toEqual(['e0', 'e3']);
  });

  it('reads the whole log for an export, past the feed list', async () => {
    seed(log(1001));
    const store = useActivityStore();
    await store.fetchEvents();
    const all = await store.fetchAllEvents();
    expect(all.length).toBe(1001);
    expect(all[1000].id).toBe('e1000');
    expect(store.events.length).toBe(100);
    expect(backend.calls.filter((c) => c.args.limit === 500).map((c) => c.args.offset)).toEqual([0, 500, 1000]);
  });
});

describe('deleting, clearing and conflicts', () => {
  it('deletes one entry, clears all, and keeps the list when either fails', async () => {
    seed(log(3));
    const store = useActivityStore();
    await store.fetchEvents();
    backend.fail('logs_delete', 'SQLite error: busy', 1);
    await expect(store.deleteEvent('e1')).rejects.toBe('SQLite error: busy');
    expect(store.events.length).toBe(3);
    await store.deleteEvent('e1');
    expect(store.events.map((e) => e.id)).toEqual(['e0', 'e2']);
    backend.fail('logs_clear', 'SQLite error: busy', 1);
    await expect(store.clearEvents()).rejects.toBe('SQLite error: busy');
    expect(store.events.length).toBe(2);
    await store.clearEvents();
    expect(store.events).toEqual([]);
    expect(store.hasMore).toBe(false);
    expect(backend.state.activity).toEqual([]);
  });

  it('resolves a conflict and reloads the rest', async () => {
    seed([], [
      { id: 'c1', relativePath: 'a.txt', detectedAt: '2026-03-01T10:00:00Z' },
      { id: 'c2', relativePath: 'b.txt', detectedAt: '2026-03-01T09:00:00Z' },
    ]);
    const store = useActivityStore();
    await store.fetchConflicts();
    await store.resolveConflict('c1', 'keep_remote');
    expect(store.unresolvedConflicts.map((c) => c.id)).toEqual(['c2']);
    expect(backend.state.conflicts.find((c) => c.id === 'c1')?.resolution).toBe('keep_remote');
    expect(logs.some((l) => l.message === 'Conflict c1 resolved with keep_remote')).toBe(true);

    await expect(store.resolveConflict('c9', 'keep_local')).rejects.toBe('Conflict c9');
    expect(logs.some((l) => l.message === 'Failed to resolve conflict c9')).toBe(true);
    expect(store.unresolvedConflicts.map((c) => c.id)).toEqual(['c2']);
  });
});
