import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ToastStack from '../../src/components/ToastStack.svelte';
import QelToast from '../../src/components/ui/QelToast.svelte';
import { useSettingsStore } from '../../src/stores/settings.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('QelToast', () => {
  it.each([
    { duration: undefined, after: 5000 },
    { duration: 1200, after: 1200 },
  ])('asks to be dismissed after $after ms', ({ duration, after }) => {
    const ondismiss = vi.fn();
    render(QelToast, { title: 'Saved', duration, ondismiss });
    vi.advanceTimersByTime(after - 1);
    expect(ondismiss).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(ondismiss).toHaveBeenCalledTimes(1);
  });

  it.each([0, -1])('stays until closed with a duration of %i', async (duration) => {
    const ondismiss = vi.fn();
    render(QelToast, { title: 'Sticky', level: 'error', duration, ondismiss });
    vi.advanceTimersByTime(600_000);
    expect(ondismiss).not.toHaveBeenCalled();
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(ondismiss).toHaveBeenCalledTimes(1);
  });

  it('clears its timer when it leaves the screen', () => {
    const ondismiss = vi.fn();
    const { unmount } = render(QelToast, { title: 'Gone', ondismiss });
    unmount();
    vi.advanceTimersByTime(10_000);
    expect(ondismiss).not.toHaveBeenCalled();
  });

  it('shows title and detail as text', () => {
    render(QelToast, { title: '<b>a.txt</b>', detail: '<img src=x onerror=alert(1)>' });
    expect(screen.getByText('<b>a.txt</b>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
  });
});

describe('the toast stack', () => {
  it('lives in the body and removes toasts as they time out', () => {
    const { container } = render(ToastStack);
    const ui = useUiStore();
    ui.showToast({ level: 'info', title: 'One' });
    ui.showToast({ level: 'error', title: 'Two', duration: 0 });
    flushSync();
    const stack = document.body.querySelector('.toast-stack')!;
    expect(container.contains(stack)).toBe(false);
    expect(stack.getAttribute('aria-live')).toBe('polite');
    expect(screen.getAllByText(/One|Two/).map((n) => n.textContent)).toEqual(['One', 'Two']);
    vi.advanceTimersByTime(5000);
    flushSync();
    expect(ui.toasts.map((t) => t.title)).toEqual(['Two']);
  });

  it('gives the summary 8 s, restarted by every newer toast', () => {
    useSettingsStore().settings.maxActiveNotifications = 1;
    render(ToastStack);
    const ui = useUiStore();
    ui.showToast({ level: 'info', title: 'a', duration: 0 });
    ui.showToast({ level: 'info', title: 'b', duration: 0 });
    flushSync();
    vi.advanceTimersByTime(6000);
    ui.showToast({ level: 'info', title: 'c', duration: 0 });
    flushSync();
    vi.advanceTimersByTime(6000);
    flushSync();
    expect(ui.toasts.map((t) => t.title)).toEqual(['c', '+2 earlier']);
    vi.advanceTimersByTime(2000);
    flushSync();
    expect(ui.toasts.map((t) => t.title)).toEqual(['c']);
    expect(ui.overflowCount).toBe(0);
  });
});
