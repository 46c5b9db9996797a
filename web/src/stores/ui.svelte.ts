import { defineStore } from './registry';
import { useSettingsStore } from './settings.svelte';

export type ToastLevel = 'info' | 'warning' | 'error';

export interface Toast {
  id: string;
  level: ToastLevel;
  title: string;
  detail?: string;
  // The text of the failure as the native side wrote it, behind "Details".
  error?: string;
  // Milliseconds on screen; absent means 5000, 0 or less stays until closed.
  duration?: number;
  // Set only on the summary of toasts pushed off the list.
  isSummary?: boolean;
}

export const DEFAULT_TOAST_CAP = 5;
export const SUMMARY_TOAST_DURATION_MS = 8000;

// How many regular toasts may be on screen: the maxActiveNotifications
// preference when it reads as a number above 0, else 5.
export function toastCap(): number {
  try {
    const value = useSettingsStore().settings.maxActiveNotifications;
    return typeof value === 'number' && value > 0 ? value : DEFAULT_TOAST_CAP;
  } catch {
    return DEFAULT_TOAST_CAP;
  }
}

export function summaryTitle(count: number): string {
  return `+${count} earlier`;
}

export function summaryDetail(count: number): string {
  return `${count} notification${count === 1 ? ' was' : 's were'} compacted`;
}

export class UiStore {
  settingsOpen = $state(false);
  settingsTab = $state('general');
  activeModal = $state<string | null>(null);
  isActivityPanelOpen = $state(false);
  toasts = $state<Toast[]>([]);
  overflowCount = $state(0);
  requestedActivityTab = $state<string | null>(null);
  activityTabRequestNonce = $state(0);

  openSettings(tab = 'general'): void {
    this.settingsTab = tab;
    this.settingsOpen = true;
  }

  closeSettings(): void {
    this.settingsOpen = false;
  }

  openModal(name: string): void {
    this.activeModal = name;
  }

  closeModal(): void {
    this.activeModal = null;
  }

  openActivityPanel(): void {
    this.isActivityPanelOpen = true;
  }

  toggleActivityPanel(): void {
    this.isActivityPanelOpen = !this.isActivityPanelOpen;
  }

  // The nonce makes a second request for the same tab a new request.
  showActivityTab(tab: string): void {
    this.requestedActivityTab = tab;
    this.activityTabRequestNonce += 1;
  }

  consumeActivityTabRequest(): void {
    this.requestedActivityTab = null;
  }

  // Adds a toast; past the cap the oldest ones go and a summary at the end
  // of the list counts them. Each new toast replaces the summary with a
  // fresh one, which restarts its life.
  showToast(toast: Omit<Toast, 'id'>): void {
    const cap = toastCap();
    const list = this.toasts.filter((t) => !t.isSummary);
    while (list.length > 0 && list.length >= cap) {
      list.shift();
      this.overflowCount += 1;
    }
    list.push({ ...toast, id: crypto.randomUUID() });
    if (this.overflowCount > 0) {
      list.push({
        id: crypto.randomUUID(),
        level: 'info',
        title: summaryTitle(this.overflowCount),
        detail: summaryDetail(this.overflowCount),
        duration: SUMMARY_TOAST_DURATION_MS,
        isSummary: true,
      });
    }
    this.toasts = list;
  }

  // Closing the summary starts the count afresh; closing or timing out a
  // regular toast leaves it.
  dismissToast(id: string): void {
    const toast = this.toasts.find((t) => t.id === id);
    if (!toast) return;
    if (toast.isSummary) this.overflowCount = 0;
    this.toasts = this.toasts.filter((t) => t.id !== id);
  }
}

export const useUiStore = defineStore('ui', () => new UiStore());
