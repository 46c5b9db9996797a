// The feed's groups: sync batches, runs of local changes and single entries.
import { describeActivityEvent } from './describe';
import { entryTime, type ActivityEvent } from './types';

export type FeedGroupKind = 'sync' | 'file_change' | 'single';

export interface FeedGroup {
  key: string;
  kind: FeedGroupKind;
  label: string;
  events: ActivityEvent[];
  newestTime: number;
}

// Local changes further apart than this start a new run.
export const FILE_CHANGE_RUN_GAP_MINUTES = 5;

function newest(events: ActivityEvent[]): number {
  return events.reduce((max, e) => Math.max(max, entryTime(e)), -Infinity);
}

function single(event: ActivityEvent, title: string): FeedGroup {
  return {
    key: `single-${event.id}`,
    kind: 'single',
    label: title,
    events: [event],
    newestTime: entryTime(event),
  };
}

export function groupActivity(events: readonly ActivityEvent[]): FeedGroup[] {
  if (events.length === 0) return [];
  const groups: FeedGroup[] = [];

  const batches = new Map<string, ActivityEvent[]>();
  for (const e of events) {
    if (!e.relatedBatchId) continue;
    const list = batches.get(e.relatedBatchId);
    if (list) list.push(e);
    else batches.set(e.relatedBatchId, [e]);
  }
  const grouped = new Set<ActivityEvent>();
  for (const [batchId, list] of batches) {
    if (list.length < 2) continue;
    for (const e of list) grouped.add(e);
    groups.push({
      key: `batch-${batchId}`,
      kind: 'sync',
      label: `Sync batch · ${list.length} events`,
      events: list,
      newestTime: newest(list),
    });
  }

  let run: ActivityEvent[] = [];
  const closeRun = () => {
    if (run.length === 1) {
      // A run of one keeps the entry's own stored title.
      groups.push(single(run[0], run[0].title));
    } else if (run.length > 1) {
      groups.push({
        key: `filegroup-${run[0].id}`,
        kind: 'file_change',
        label: `${run.length} local changes`,
        events: run,
        newestTime: newest(run),
      });
    }
    run = [];
  };
  for (const e of events) {
    if (grouped.has(e)) continue;
    if (e.category === 'file_change') {
      if (run.length > 0) {
        const gap = Math.abs(entryTime(e) - entryTime(run[run.length - 1])) / 60_000;
        if (gap > FILE_CHANGE_RUN_GAP_MINUTES) closeRun();
      }
      run.push(e);
    } else {
      closeRun();
      groups.push(single(e, describeActivityEvent(e).title));
    }
  }
  closeRun();

  // Array.prototype.sort is stable: equal times keep the order made above.
  return groups.sort((a, b) => b.newestTime - a.newestTime);
}
