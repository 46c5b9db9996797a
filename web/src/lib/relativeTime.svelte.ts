// "5 min ago" texts for the account rows, the activity entries and the
// dashboard, one rule for all so they agree side by side. Every user shares
// one clock and one interval timer, so a long list costs one timer.
import { onStoresReset } from '../stores/registry';
import { UI_TIMINGS } from './constants';
import { formatDate } from './dateFormat';

const MINUTE_S = 60;
const HOUR_M = 60;
const DAY_H = 24;
// Past a week a date says more than a count of days.
const WEEK_D = 7;

export function formatRelativeTime(now: number, then: number): string {
  const diffMs = now - then;
  if (!(diffMs > 0)) return 'Just now';
  const seconds = Math.trunc(diffMs / 1000);
  if (seconds < MINUTE_S) return 'Just now';
  const minutes = Math.trunc(seconds / MINUTE_S);
  if (minutes < HOUR_M) return `${minutes} min ago`;
  const hours = Math.trunc(minutes / HOUR_M);
  if (hours < DAY_H) return `${hours}h ago`;
  const days = Math.trunc(hours / DAY_H);
  if (days < WEEK_D) return `${days}d ago`;
  return formatDate(then);
}

class SharedClock {
  now = $state(Date.now());
  users = 0;
  #timer: ReturnType<typeof setInterval> | undefined;
  #watchingVisibility = false;

  #start(): void {
    if (this.#timer !== undefined) return;
    this.#timer = setInterval(() => {
      this.now = Date.now();
    }, UI_TIMINGS.RELATIVE_TIME_UPDATE_INTERVAL_MS);
  }

  #stop(): void {
    if (this.#timer === undefined) return;
    clearInterval(this.#timer);
    this.#timer = undefined;
  }

  get running(): boolean {
    return this.#timer !== undefined;
  }

  #onVisibility = (): void => {
    if (document.visibilityState === 'hidden') {
      this.#stop();
    } else if (this.users > 0) {
      this.now = Date.now();
      this.#start();
    }
  };

  join(): void {
    this.users += 1;
    if (!this.#watchingVisibility && typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', this.#onVisibility);
      this.#watchingVisibility = true;
    }
    if (this.users === 1) {
      this.now = Date.now();
      if (typeof document === 'undefined' || document.visibilityState !== 'hidden') this.#start();
    }
  }

  leave(): void {
    this.users = Math.max(0, this.users - 1);
    if (this.users === 0) this.#stop();
  }

  reset(): void {
    this.#stop();
    this.users = 0;
    if (this.#watchingVisibility) {
      document.removeEventListener('visibilitychange', this.#onVisibility);
      this.#watchingVisibility = false;
    }
  }
}

const clock = new SharedClock();
onStoresReset(() => clock.reset());

// How many components use the shared clock and whether its timer runs (tests).
export function relativeClockState(): { users: number; running: boolean } {
  return { users: clock.users, running: clock.running };
}

// For a component: a text that follows the shared clock. Must be called while
// the component sets up; leaving the component counts it out.
export function useRelativeTime(time: () => number): { readonly text: string } {
  clock.join();
  $effect(() => () => clock.leave());
  const text = $derived(formatRelativeTime(clock.now, time()));
  return {
    get text() {
      return text;
    },
  };
}
