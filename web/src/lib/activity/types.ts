// Activity entries and conflicts as the native side sends them.

export interface ActivityEvent {
  readonly id: string;
  readonly timestamp: string;
  readonly level: string;
  readonly category: string;
  readonly accountId: string | null;
  readonly syncPairId: string | null;
  readonly title: string;
  readonly detail: string | null;
  readonly relatedBatchId: string | null;
}

export interface Conflict {
  id: string;
  syncPairId?: string;
  relativePath: string;
  localSize: number;
  localModTime: string;
  localHash: string;
  remoteSize: number;
  remoteModTime: string;
  remoteHash: string;
  detectedAt?: string;
}

export type ConflictResolution = 'keep_local' | 'keep_remote';

// An entry's time in milliseconds, parsed once per entry object: the feed
// asks for it on every regrouping.
const times = new WeakMap<object, number>();

export function entryTime(event: ActivityEvent): number {
  let time = times.get(event);
  if (time === undefined) {
    const parsed = Date.parse(event.timestamp);
    // An unreadable time sorts as the oldest rather than breaking the order.
    time = Number.isNaN(parsed) ? 0 : parsed;
    times.set(event, time);
  }
  return time;
}
