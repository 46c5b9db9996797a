// The activity feed's data: the newest entries of the activity log a page at
// a time, the unresolved conflicts, and the actions on both. The frame asks
// it to refresh whenever the window becomes visible again.
import { errorText, invokeCommand, uiLog } from '../lib/bridge';
import type { ActivityEvent, Conflict, ConflictResolution } from '../lib/activity/types';
import { showErrorToast } from '../lib/notices';
import { defineStore } from './registry';

const SCOPE = 'activity-store';

export const ACTIVITY_PAGE_SIZE = 100;
export const ACTIVITY_EXPORT_PAGE_SIZE = 500;
// The feed keeps no more than this many entries; older ones are exported,
// not shown.
export const ACTIVITY_MAX_EVENTS = 300;

export type ActivityFilter = 'all' | 'error';

// Entries are never changed after they arrive; frozen, the page's change
// tracking leaves them as they are instead of wrapping each one.
function freeze(page: unknown): ActivityEvent[] {
  return Array.isArray(page) ? page.map((e) => Object.freeze(e as ActivityEvent)) : [];
}

export class ActivityStore {
  events = $state.raw<ActivityEvent[]>([]);
  conflicts = $state.raw<Conflict[]>([]);
  filter = $state<ActivityFilter>('all');
  offset = $state(0);
  hasMore = $state(true);
  isLoading = $state(false);
  isLoadingMore = $state(false);

  filteredEvents = $derived(
    this.filter === 'all' ? this.events : this.events.filter((e) => e.level === this.filter),
  );
  unresolvedConflicts = $derived(this.conflicts);

  async fetchEvents(reset = true): Promise<void> {
    if (!reset && (this.isLoading || this.isLoadingMore)) return;
    if (reset) {
      this.isLoading = true;
      this.offset = 0;
      this.hasMore = true;
    } else {
      if (!this.hasMore) return;
      this.isLoadingMore = true;
    }
    try {
      const page = freeze(
        await invokeCommand<unknown>(
          'logs_query',
          { limit: ACTIVITY_PAGE_SIZE, offset: this.offset },
          SCOPE,
        ),
      );
      if (reset) {
        this.events = page.slice(0, ACTIVITY_MAX_EVENTS);
      } else {
        const known = new Set(this.events.map((e) => e.id));
        const added = page.filter((e) => !known.has(e.id));
        if (added.length > 0) this.events = [...this.events, ...added].slice(0, ACTIVITY_MAX_EVENTS);
      }
      this.offset += page.length;
      this.hasMore = page.length === ACTIVITY_PAGE_SIZE && this.events.length < ACTIVITY_MAX_EVENTS;
    } catch (error) {
      uiLog.error(SCOPE, 'fetchEvents failed', { reset, error: errorText(error) });
      showErrorToast("Couldn't load activity", 'The activity feed may be out of date.', errorText(error));
    } finally {
      this.isLoading = false;
      this.isLoadingMore = false;
    }
  }

  loadMoreEvents(): Promise<void> {
    return this.fetchEvents(false);
  }

  async fetchConflicts(): Promise<void> {
    try {
      const list = await invokeCommand<unknown>('sync_list_conflicts', {}, SCOPE);
      this.conflicts = Array.isArray(list) ? (list as Conflict[]) : [];
    } catch (error) {
      uiLog.error(SCOPE, 'fetchConflicts failed', errorText(error));
    }
  }

  // The whole log, newest first, for an export; the feed's list is left alone.
  async fetchAllEvents(): Promise<ActivityEvent[]> {
    const all: ActivityEvent[] = [];
    let offset = 0;
    for (;;) {
      const page = await invokeCommand<unknown>(
        'logs_query',
        { limit: ACTIVITY_EXPORT_PAGE_SIZE, offset },
        SCOPE,
      );
      const entries = Array.isArray(page) ? (page as ActivityEvent[]) : [];
      all.push(...entries);
      if (entries.length < ACTIVITY_EXPORT_PAGE_SIZE) return all;
      offset += entries.length;
    }
  }

  async resolveConflict(id: string, resolution: ConflictResolution): Promise<void> {
    try {
      await invokeCommand('sync_resolve_conflict', { conflictId: id, resolution }, SCOPE);
    } catch (error) {
      uiLog.error(SCOPE, `Failed to resolve conflict ${id}`, errorText(error));
      throw error;
    }
    this.conflicts = this.conflicts.filter((c) => c.id !== id);
    uiLog.info(SCOPE, `Conflict ${id} resolved with ${resolution}`);
    await this.fetchConflicts();
  }

  async clearEvents(): Promise<void> {
    await invokeCommand('logs_clear', {}, SCOPE);
    this.events = [];
    this.offset = 0;
    this.hasMore = false;
  }

  async deleteEvent(id: string): Promise<void> {
    await invokeCommand('logs_delete', { id }, SCOPE);
    this.events = this.events.filter((e) => e.id !== id);
  }

  setFilter(value: ActivityFilter): void {
    this.filter = value;
  }

  // Reloads the first page of entries (replacing the list) and the open
  // conflicts.
  async refreshAfterShow(): Promise<void> {
    await Promise.all([this.fetchEvents(true), this.fetchConflicts()]);
  }
}

export const useActivityStore = defineStore('activity', () => new ActivityStore());
