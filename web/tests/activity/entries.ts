// Activity entries for the tests, every key present as the native side sends them.
import type { ActivityEvent } from '../../src/lib/activity/types';

export function entry(over: Partial<ActivityEvent> & { id: string }): ActivityEvent {
  // `id` leads, as in the native rows; the rest of `over` overrides the defaults.
  const { id, ...rest } = over;
  return {
    id,
    timestamp: '2026-03-01T10:00:00Z',
    level: 'info',
    category: 'sync',
    accountId: null,
    syncPairId: null,
    title: 'Entry',
    detail: null,
    relatedBatchId: null,
    ...rest,
  };
}
