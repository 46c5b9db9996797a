import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import AccountSidebar from '../../src/components/accounts/AccountSidebar.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { useAccountsStore } from '../../src/stores/accounts.svelte';
import { useSyncStore } from '../../src/stores/sync.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { drain } from '../support/drain';
import { FakeBackend, type FakeAccount } from '../fake-backend/backend';

const acct = (id: string, name: string, provider: string, status = 'idle'): FakeAccount => ({
  id,
  name,
  provider,
  rcloneRemoteName: id,
  status,
  lastSyncAt: null,
  createdAt: '',
});

let backend: FakeBackend;
beforeEach(() => {
  backend = new FakeBackend({
    accounts: [acct('a1', 'Work', 'drive'), acct('a2', 'Photos', 'nextcloud', 'error')],
  });
  setTransport(backend);
});

async function shown() {
  render(AccountSidebar);
  await drain();
}

async function menuOf(name: string) {
  await fireEvent.contextMenu(screen.getByRole('button', { name }));
  return screen.getByRole('menu');
}

const sent = () =>
  backend.calls.filter((c) => c.command !== 'account_list' && c.command !== 'account_config_problem');

describe('account sidebar', () => {
  it('shows the empty text with no accounts', async () => {
    backend.state.accounts = [];
    await shown();
    expect(screen.getByText('No accounts yet. Add one to get started.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Add account' }));
    expect(useUiStore().activeModal).toBe('add-account');
  });

  it('groups rows by provider, shows a letter for an unknown provider, and selects', async () => {
    await shown();
    expect(screen.getByRole('group', { name: 'Google Drive' })).toBeTruthy();
    const other = screen.getByRole('group', { name: 'nextcloud' });
    expect(within(other).getByText('P')).toBeTruthy();
    expect(screen.getAllByText('Never')).toHaveLength(2);
    await fireEvent.click(screen.getByRole('button', { name: 'Work' }));
    expect(useAccountsStore().selectedAccountId).toBe('a1');
  });

  it('renames on Enter and sends nothing for the same name, blanks or Escape', async () => {
    await shown();
    for (const [text, key] of [['Work', 'Enter'], ['   ', 'Enter'], ['Else', 'Escape']]) {
      await fireEvent.click(within(await menuOf('Work')).getByRole('menuitem', { name: 'Rename' }));
      const input = screen.getByRole('textbox', { name: 'Account name' });
      await fireEvent.input(input, { target: { value: text } });
      await fireEvent.keyDown(input, { key });
    }
    expect(sent()).toEqual([]);
    await fireEvent.click(within(await menuOf('Work')).getByRole('menuitem', { name: 'Rename' }));
    const input = screen.getByRole('textbox', { name: 'Account name' });
    await fireEvent.input(input, { target: { value: ' Office ' } });
    await fireEvent.blur(input);
    await drain();
    expect(sent()).toEqual([{ command: 'account_rename', args: { id: 'a1', newName: 'Office' } }]);
    expect(screen.getByRole('button', { name: 'Office' })).toBeTruthy();
  });

  it('offers Resume for an idle account while everything is paused, for that account only', async () => {
    await shown();
    useSyncStore().globalPaused = true;
    await drain();
    await fireEvent.click(within(await menuOf('Work')).getByRole('menuitem', { name: 'Resume' }));
    await drain();
    expect(sent()).toEqual([{ command: 'account_resume', args: { id: 'a1' } }]);
    expect(useSyncStore().globalPaused).toBe(true);
  });

  it('removes an account only after its confirmation', async () => {
    await shown();
    useAccountsStore().selectAccount('a1');
    await fireEvent.click(within(await menuOf('Work')).getByRole('menuitem', { name: 'Remove' }));
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent!.replace(/\s+/g, ' ')).toContain('This will remove Work and all its sync pairs. Local files will not be deleted.');
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(sent()).toEqual([]);
    await fireEvent.click(within(await menuOf('Work')).getByRole('menuitem', { name: 'Remove' }));
    await fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Remove' }));
    await drain();
    expect(sent()).toEqual([{ command: 'account_remove', args: { id: 'a1' } }]);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Work' })).toBeNull();
    expect(useAccountsStore().selectedAccountId).toBeNull();
  });

  it('opens the row menu from its button or the context-menu key and walks it with the keyboard', async () => {
    await shown();
    const menuButton = screen.getAllByRole('button', { name: 'Account actions' })[0];
    expect(menuButton.getAttribute('aria-haspopup')).toBe('menu');
    await fireEvent.click(menuButton);
    const menu = screen.getByRole('menu', { name: 'Work' });
    expect(menuButton.getAttribute('aria-expanded')).toBe('true');
    const items = within(menu).getAllByRole('menuitem').map((i) => i.textContent?.trim());
    expect(items).toEqual(['Rename', 'Pause', 'Remove']);
    const focused = () => document.activeElement?.textContent?.trim();
    expect(focused()).toBe('Rename');
    for (const [key, expected] of [
      ['ArrowDown', 'Pause'], ['ArrowDown', 'Remove'], ['ArrowDown', 'Rename'],
      ['ArrowUp', 'Remove'], ['Home', 'Rename'], ['End', 'Remove'],
    ]) {
      await fireEvent.keyDown(document.activeElement!, { key });
      expect(focused()).toBe(expected);
    }
    await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(menuButton);

    // The context-menu key on the row opens the same menu; Enter runs an entry.
    const row = screen.getByRole('button', { name: 'Work' });
    row.focus();
    await fireEvent.keyDown(row, { key: 'ContextMenu' });
    expect(focused()).toBe('Rename');
    await fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    await fireEvent.click(document.activeElement!);
    await drain();
    expect(sent()).toEqual([{ command: 'account_pause', args: { id: 'a1' } }]);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it("names an rclone configuration file that could not be read, with the original text behind Details", async () => {
    const path = '/home/u/.local/share/com.quorvane.client/rclone/rclone.conf';
    const detail = `The rclone configuration file could not be read: ${path}: Failed to load config file: could not parse line: permission denied`;
    backend.state.rcloneConfigProblem = { path, unreadable: true, detail };
    await shown();
    const notice = screen.getByRole('alert');
    // Said as it is, even where the original text looks like another failure.
    expect(notice.textContent).toContain(`The rclone configuration file could not be read: ${path}`);
    expect(notice.textContent).toContain('Quorvane has not changed the file');
    expect(within(notice).queryByText(detail)).toBeNull();
    await fireEvent.click(within(notice).getByRole('button', { name: 'Details' }));
    expect(within(notice).getByText(detail)).toBeTruthy();
    // The accounts stored in Quorvane are still listed.
    expect(screen.getByRole('button', { name: 'Work' })).toBeTruthy();
  });

  it('says nothing of the configuration when start-up found it fine, or the question failed', async () => {
    await shown();
    expect(screen.queryByRole('alert')).toBeNull();
    backend.fail('account_config_problem', 'boom');
    useAccountsStore().configProblem = null;
    await useAccountsStore().fetchConfigProblem();
    expect(useAccountsStore().configProblem).toBeNull();
  });
});
