import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AppShell from '../../src/components/AppShell.svelte';
import SettingsPanel from '../../src/components/SettingsPanel.svelte';
import StatusBar from '../../src/components/StatusBar.svelte';
import StatusDot from '../../src/components/StatusDot.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { TOOLTIP_SHOW_DELAY_MS } from '../../src/lib/actions/tooltip';
import { useSyncStore, type ActiveSync } from '../../src/stores/sync.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { captureConsole } from '../support/consoleCapture';
import { FakeTransport, settle } from '../support/fakeTransport';

function running(...entries: Array<[completed: number, total: number]>) {
  const map = new Map<string, ActiveSync>();
  entries.forEach(([completed, total], i) =>
    map.set(`b${i}`, {
      batchId: `b${i}`,
      syncPairId: `p${i}`,
      completed,
      total,
      currentFile: '',
      startedAt: new Date().toISOString(),
      speed: 0,
    }),
  );
  useSyncStore().activeSyncs = map;
  flushSync();
}

describe('StatusBar', () => {
  let fake: FakeTransport;
  beforeEach(() => {
    captureConsole();
    fake = new FakeTransport();
    setTransport(fake);
  });

  it('reads "Not synced yet" with no speed and no pause button before anything ran', () => {
    const { container } = render(StatusBar);
    expect(container.querySelector('.status-bar__status')?.textContent).toBe('Not synced yet');
    expect(container.querySelector('.status-bar__speed')?.textContent).toBe('');
    expect(screen.queryByRole('button')).toBeNull();
  });

  it('sums the progress of every running sync and shows the speeds', () => {
    const { container } = render(StatusBar);
    running([1, 100], [2, 100]);
    const sync = useSyncStore();
    sync.uploadSpeedKBps = 1536;
    sync.downloadSpeedKBps = 0.5;
    flushSync();
    expect(container.querySelector('.status-bar__status')?.textContent).toBe('Syncing... 1.5%');
    expect(container.querySelector('.status-bar__speed')?.textContent).toBe('↑ 1.5 MB/s  ↓ 0 KB/s');
  });

  it('pauses all from the Pause button and then offers Resume', async () => {
    render(StatusBar);
    running([0, 10]);
    await fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    await settle();
    expect(fake.calls.map((c) => c.command)).toEqual(['sync_pause_all']);
    fake.calls[0].resolve(null);
    await settle();
    flushSync();
    expect(screen.getByText('Paused')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Resume' }).getAttribute('title')).toBe('Resume');
  });

  it('stays unpaused when pausing fails', async () => {
    render(StatusBar);
    running([0, 10]);
    await fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    await settle();
    fake.calls[0].reject('Pool error: timed out waiting for connection');
    await settle();
    flushSync();
    expect(useSyncStore().globalPaused).toBe(false);
    expect(screen.getByRole('button', { name: 'Pause' })).toBeTruthy();
  });
});

describe('StatusDot', () => {
  it('is a status labelled with its state, sized as asked', () => {
    render(StatusDot, { status: 'syncing', size: 10 });
    const dot = screen.getByRole('status', { name: 'syncing' });
    expect(dot.className).toContain('status-dot--syncing');
    expect(dot.style.width).toBe('10px');
  });
});

describe('AppShell', () => {
  afterEach(() => vi.useRealTimers());

  it('starts with the activity column closed and flips it from its toggle', async () => {
    vi.useFakeTimers();
    render(AppShell);
    const toggle = screen.getByRole('button', { name: 'Show activity' });
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    await fireEvent.click(toggle);
    expect(useUiStore().isActivityPanelOpen).toBe(true);
    expect(toggle.getAttribute('aria-label')).toBe('Hide activity');
    expect(toggle.getAttribute('aria-expanded')).toBe('true');

    await fireEvent.pointerEnter(toggle);
    vi.advanceTimersByTime(TOOLTIP_SHOW_DELAY_MS);
    expect(screen.getByRole('tooltip').textContent).toBe('Hide activity');
    await fireEvent.pointerLeave(toggle);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('opens the settings on the Sync tab from the title bar', async () => {
    render(AppShell);
    expect(screen.getByText('Quorvane')).toBeTruthy();
    expect(screen.getByText('• v5.7.0')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Sync settings' }));
    expect([useUiStore().settingsOpen, useUiStore().settingsTab]).toEqual([true, 'sync']);
  });
});

describe('SettingsPanel', () => {
  // The tab body shown once the transitions between tabs have run.
  async function shownTab() {
    await settle();
    const bodies = [...document.querySelectorAll('.settings-content__body')];
    return bodies.map((b) => b.getAttribute('data-tab')).join(',');
  }

  it('renders nothing while closed and opens on the requested tab', async () => {
    render(SettingsPanel);
    expect(screen.queryByRole('dialog')).toBeNull();
    useUiStore().openSettings('logs');
    flushSync();
    expect(screen.getByRole('dialog', { name: 'Logs' })).toBeTruthy();
    expect(await shownTab()).toBe('logs');
    await fireEvent.click(screen.getByRole('button', { name: 'Notifications' }));
    await settle();
    expect(screen.getByRole('heading').textContent).toBe('Notifications');
  });

  it('reopens on the newly requested tab and ignores requests while open', async () => {
    render(SettingsPanel);
    const ui = useUiStore();
    ui.openSettings('logs');
    flushSync();
    ui.openSettings('about');
    flushSync();
    expect(await shownTab()).toBe('logs');
    ui.closeSettings();
    flushSync();
    await settle();
    ui.openSettings('sync');
    flushSync();
    await settle();
    expect(await shownTab()).toBe('sync');
  });

  it('closes once on Escape and from its close button', async () => {
    render(SettingsPanel);
    const ui = useUiStore();
    ui.openSettings();
    flushSync();
    const close = vi.spyOn(ui, 'closeSettings');
    await fireEvent.keyDown(document, { key: 'Escape' });
    await fireEvent.keyDown(document, { key: 'Escape' });
    expect(close).toHaveBeenCalledTimes(1);
    expect(ui.settingsOpen).toBe(false);

    ui.openSettings();
    flushSync();
    await fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
    expect(ui.settingsOpen).toBe(false);
  });

  it('lists the two groups of tabs in order', () => {
    render(SettingsPanel);
    useUiStore().openSettings();
    flushSync();
    const tabs = [...document.querySelectorAll('.settings-tabs__tab')].map((b) => b.textContent?.trim());
    expect(tabs).toEqual([
      'General', 'Notifications', 'Sync', 'Safety', 'Recovery',
      'Bandwidth', 'Performance', 'Logs', 'Advanced', 'CLI', 'About',
    ]);
    const groups = [...document.querySelectorAll('.settings-tabs__group')].map((g) => g.textContent);
    expect(groups).toEqual(['Essentials', 'Advanced']);
  });
});
