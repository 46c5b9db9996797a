import { fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet, flushSync, tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AccountSidebar from '../../src/components/accounts/AccountSidebar.svelte';
import SettingsPanel from '../../src/components/SettingsPanel.svelte';
import QelModal from '../../src/components/ui/QelModal.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { useUiStore } from '../../src/stores/ui.svelte';
import { FakeBackend } from '../fake-backend/backend';
import { drain } from '../support/drain';

// Three buttons as a dialog's body, so focus has somewhere to go.
const buttons = createRawSnippet(() => ({
  render: () => '<div><button>One</button><button>Two</button><button>Three</button></div>',
}));

let opener: HTMLButtonElement;
beforeEach(() => {
  opener = document.createElement('button');
  opener.textContent = 'Opener';
  document.body.appendChild(opener);
  opener.focus();
});
afterEach(() => opener.remove());

const focused = () => (document.activeElement as HTMLElement | null)?.textContent?.trim();

describe('every modal layer', () => {
  it('takes focus, keeps Tab inside, and gives focus back when it closes', async () => {
    const { rerender } = render(QelModal, { open: true, title: 'Pick', children: buttons });
    await tick();
    const dialog = screen.getByRole('dialog', { name: 'Pick' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(focused()).toBe('One');

    for (const [shift, expected] of [
      [false, 'Two'], [false, 'Three'], [false, 'One'], [true, 'Three'], [true, 'Two'],
    ] as const) {
      await fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: shift });
      expect(focused()).toBe(expected);
    }

    await rerender({ open: false, title: 'Pick', children: buttons });
    flushSync();
    expect(document.activeElement).toBe(opener);
  });

  it('takes focus back into the dialog when its focused control goes away', async () => {
    render(QelModal, { open: true, title: 'Steps', children: buttons });
    await tick();
    expect(focused()).toBe('One');
    // A step of the dialog replaces the control that had focus.
    document.activeElement!.remove();
    await tick();
    expect(focused()).toBe('Two');
  });

  it('focuses the dialog itself when it holds no control', async () => {
    render(QelModal, { open: true, title: 'Nothing here' });
    await tick();
    expect(document.activeElement).toBe(screen.getByRole('dialog', { name: 'Nothing here' }));
    await fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByRole('dialog', { name: 'Nothing here' }));
  });

  it('closes only the topmost layer on Escape: a dialog over the settings panel first', async () => {
    render(SettingsPanel);
    const ui = useUiStore();
    ui.openSettings();
    await tick();
    const panel = screen.getByRole('dialog', { name: 'General' });
    expect(panel.getAttribute('aria-modal')).toBe('true');
    expect(panel.contains(document.activeElement)).toBe(true);

    const onclose = vi.fn();
    const inner = render(QelModal, { open: true, title: 'Inner', onclose, children: buttons });
    await tick();
    await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(ui.settingsOpen).toBe(true);

    await inner.rerender({ open: false, title: 'Inner', onclose, children: buttons });
    flushSync();
    expect(panel.contains(document.activeElement)).toBe(true);
    await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(ui.settingsOpen).toBe(false);
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it('lets the remove-account confirmation take focus and close on Escape', async () => {
    setTransport(
      new FakeBackend({
        accounts: [
          { id: 'a1', name: 'Work', provider: 'drive', rcloneRemoteName: 'a1', status: 'idle', lastSyncAt: null, createdAt: '' },
        ],
      }),
    );
    render(AccountSidebar);
    await drain();
    const row = screen.getByRole('button', { name: 'Work' });
    row.focus();
    await fireEvent.contextMenu(row);
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Remove' }));
    await tick();
    const confirm = screen.getByRole('alertdialog', { name: 'Remove account?' });
    expect(confirm.getAttribute('aria-modal')).toBe('true');
    expect(focused()).toBe('Cancel');

    await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    flushSync();
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(document.activeElement).toBe(row);
  });
});
