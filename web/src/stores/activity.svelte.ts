// The activity feed's data. The frame asks it to refresh whenever the window
// becomes visible again; loading, paging and conflicts arrive with the
// activity feed.
import { defineStore } from './registry';

export class ActivityStore {
  // Reloads the first page of entries (replacing the list) and the open
  // conflicts.
  async refreshAfterShow(): Promise<void> {}
}

export const useActivityStore = defineStore('activity', () => new ActivityStore());
