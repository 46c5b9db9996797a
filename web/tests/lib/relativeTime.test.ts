import { render } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dashboardRelativeTime } from '../../src/lib/dashboard';
import { formatDate } from '../../src/lib/dateFormat';
import { formatRelativeTime, relativeClockState } from '../../src/lib/relativeTime.svelte';
import RelativeTimeUser from './fixtures/RelativeTimeUser.svelte';

afterEach(() => vi.useRealTimers());

const S = 1000;
const M = 60 * S;
const H = 60 * M;

describe('relative time text', () => {
  it.each([
    [-5 * S, 'Just now'],
    [0, 'Just now'],
    [59 * S, 'Just now'],
    [60 * S, '1 min ago'],
    [59 * M + 59 * S, '59 min ago'],
    [H, '1h ago'],
    [23 * H + 59 * M, '23h ago'],
    [24 * H, '1d ago'],
    [49 * H, '2d ago'],
    [6 * 24 * H, '6d ago'],
    [7 * 24 * H, formatDate(Date.parse('2026-03-01T12:00:00Z') - 7 * 24 * H)],
  ])('%i ms ago reads %j in the sidebar, the feed and the dashboard alike', (ago, text) => {
    const now = Date.parse('2026-03-01T12:00:00Z');
    expect(formatRelativeTime(now, now - ago)).toBe(text);
    expect(dashboardRelativeTime(now, new Date(now - ago).toISOString())).toBe(text);
  });
});

describe('shared clock', () => {
  it('runs one timer while anything uses it and moves every text with it', () => {
    vi.useFakeTimers({ now: new Date('2026-03-01T12:00:00Z') });
    const then = Date.now() - 30 * S;
    const a = render(RelativeTimeUser, { time: then });
    const b = render(RelativeTimeUser, { time: then - 5 * M });
    expect(relativeClockState()).toEqual({ users: 2, running: true });
    expect(a.container.textContent).toBe('Just now');
    expect(b.container.textContent).toBe('5 min ago');
    expect(vi.getTimerCount()).toBe(1);

    vi.advanceTimersByTime(60 * S);
    a.rerender({ time: then });
    expect(a.container.textContent).toBe('1 min ago');
    expect(b.container.textContent).toBe('6 min ago');

    a.unmount();
    expect(relativeClockState()).toEqual({ users: 1, running: true });
    b.unmount();
    expect(relativeClockState()).toEqual({ users: 0, running: false });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stops while the window is hidden and catches up when it is shown', () => {
    vi.useFakeTimers({ now: new Date('2026-03-01T12:00:00Z') });
    let state: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state);
    const view = render(RelativeTimeUser, { time: Date.now() });
    state = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    expect(relativeClockState().running).toBe(false);
    vi.setSystemTime(Date.now() + 3 * H);
    state = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    expect(relativeClockState().running).toBe(true);
    view.rerender({ time: Date.parse('2026-03-01T12:00:00Z') });
    expect(view.container.textContent).toBe('3h ago');
    view.unmount();
  });
});
