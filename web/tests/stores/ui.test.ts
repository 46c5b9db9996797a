import { beforeEach, describe, expect, it } from 'vitest';
import { useSettingsStore } from '../../src/stores/settings.svelte';
import { toastCap, useUiStore, type Toast } from '../../src/stores/ui.svelte';

function titles(toasts: Toast[]) {
  return toasts.map((t) => t.title);
}

function show(n: number, from = 1) {
  const ui = useUiStore();
  for (let i = from; i < from + n; i += 1) ui.showToast({ level: 'info', title: `t${i}` });
}

describe('toast cap and summary', () => {
  beforeEach(() => {
    useSettingsStore().settings.maxActiveNotifications = 4;
  });

  it('keeps the newest toasts up to the cap and sums up the rest at the end', () => {
    show(6);
    const ui = useUiStore();
    expect(titles(ui.toasts)).toEqual(['t3', 't4', 't5', 't6', '+2 earlier']);
    const summary = ui.toasts.at(-1)!;
    expect(summary).toMatchObject({
      level: 'info',
      detail: '2 notifications were compacted',
      duration: 8000,
      isSummary: true,
    });
    expect(new Set(ui.toasts.map((t) => t.id)).size).toBe(5);
  });

  it('says "was" for one compacted notification', () => {
    show(5);
    expect(useUiStore().toasts.at(-1)).toMatchObject({
      title: '+1 earlier',
      detail: '1 notification was compacted',
    });
  });

  it('replaces the summary with a fresh one on every new toast', () => {
    show(5);
    const ui = useUiStore();
    const first = ui.toasts.at(-1)!.id;
    show(1, 6);
    expect(ui.toasts.filter((t) => t.isSummary)).toHaveLength(1);
    expect(ui.toasts.at(-1)!.id).not.toBe(first);
    expect(ui.toasts.at(-1)!.title).toBe('+2 earlier');
  });

  it('starts counting afresh after the summary is closed, not after a regular toast is', () => {
    show(6);
    const ui = useUiStore();
    ui.dismissToast(ui.toasts[0].id);
    expect(ui.overflowCount).toBe(2);
    ui.dismissToast(ui.toasts.at(-1)!.id);
    expect(ui.overflowCount).toBe(0);
    expect(ui.toasts.some((t) => t.isSummary)).toBe(false);
    show(2, 7);
    expect(titles(ui.toasts)).toEqual(['t5', 't6', 't7', 't8', '+1 earlier']);
  });

  it('ignores an id that is not on screen', () => {
    show(2);
    const ui = useUiStore();
    ui.dismissToast('nope');
    expect(ui.toasts).toHaveLength(2);
  });

  it.each([0, -3, NaN])('falls back to a cap of 5 for a preference of %s', (value) => {
    useSettingsStore().settings.maxActiveNotifications = value;
    expect(toastCap()).toBe(5);
    show(7);
    expect(titles(useUiStore().toasts)).toEqual(['t3', 't4', 't5', 't6', 't7', '+2 earlier']);
  });
});

describe('panel and activity requests', () => {
  it('opens the settings on "general" unless told otherwise and keeps the tab on close', () => {
    const ui = useUiStore();
    ui.openSettings();
    expect([ui.settingsOpen, ui.settingsTab]).toEqual([true, 'general']);
    ui.openSettings('logs');
    ui.closeSettings();
    expect([ui.settingsOpen, ui.settingsTab]).toEqual([false, 'logs']);
  });

  it('counts every request for an activity tab, the same tab twice included', () => {
    const ui = useUiStore();
    ui.showActivityTab('errors');
    ui.consumeActivityTabRequest();
    ui.showActivityTab('errors');
    expect([ui.requestedActivityTab, ui.activityTabRequestNonce]).toEqual(['errors', 2]);
  });
});
