// Accounts in the built page over the fake backend: adding through all three
// steps of the dialog, renaming, pausing and removing from the row's menu.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { artefact, Harness, type OpenedPage } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

async function addAccount(opened: OpenedPage, card: RegExp, name: string, fields: Record<string, string>) {
  const { page } = opened;
  await page.getByRole('button', { name: 'Add account' }).click();
  await page.getByRole('dialog', { name: 'Add Account' }).waitFor();
  await page.getByRole('button', { name: card }).click();
  await page.locator('#account-name').fill(name);
  for (const [id, value] of Object.entries(fields)) await page.locator(`#${id}`).fill(value);
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByText('Account added successfully!').waitFor();
  await page.getByRole('button', { name: 'Done' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
}

async function menuEntry(opened: OpenedPage, row: string, entry: string) {
  await opened.page.getByRole('button', { name: row, exact: true }).click({ button: 'right' });
  await opened.page.getByRole('menuitem', { name: entry }).click();
}

const fakeAccounts = (opened: OpenedPage) =>
  opened.page.evaluate(() => window.__qvFake!.state.accounts.map((a) => [a.name, a.provider, a.rcloneRemoteName, a.status]));

it('adds, renames, pauses and removes accounts', async () => {
  const opened = await harness.open({ setup: "window.__qvFake.delay('account_add', 300);" });
  const { page } = opened;
  await page.getByText('No accounts yet. Add one to get started.').waitFor();

  await page.getByRole('button', { name: 'Add account' }).click();
  await page.screenshot({ path: artefact('add-account-providers.png') });
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });

  await addAccount(opened, /SFTP/, "Mom's Drive", {
    'sftp-host': '127.0.0.1',
    'sftp-username': 'mom',
    'sftp-password': 'secret',
  });
  await addAccount(opened, /Google Drive/, 'Work', {});
  const adds = await page.evaluate(() =>
    window.__qvFake!.calls.filter((c) => c.command === 'account_add').map((c) => c.args),
  );
  expect(adds).toEqual([
    {
      provider: 'sftp',
      name: "Mom's Drive",
      rcloneRemoteName: 'moms-drive',
      providerParams: { host: '127.0.0.1', port: '22', user: 'mom', pass: 'secret' },
    },
    { provider: 'drive', name: 'Work', rcloneRemoteName: 'work', providerParams: null },
  ]);
  await page.getByRole('group', { name: 'SFTP' }).getByText("Mom's Drive").waitFor();
  await page.getByRole('group', { name: 'Google Drive' }).getByText('Work').waitFor();

  await menuEntry(opened, 'Work', 'Rename');
  const input = page.getByRole('textbox', { name: 'Account name' });
  await input.fill('Office');
  await input.press('Enter');
  await page.getByRole('button', { name: 'Office', exact: true }).waitFor();

  await menuEntry(opened, "Mom's Drive", 'Pause');
  await page.getByRole('button', { name: "Mom's Drive" }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Resume' }).waitFor();
  await page.screenshot({ path: artefact('account-menu.png') });
  await page.mouse.click(5, 300);
  await page.getByRole('menu').waitFor({ state: 'detached' });
  expect(await fakeAccounts(opened)).toEqual([
    ["Mom's Drive", 'sftp', 'moms-drive', 'paused'],
    ['Office', 'drive', 'work', 'idle'],
  ]);

  await menuEntry(opened, 'Office', 'Remove');
  const confirm = page.getByRole('alertdialog');
  await confirm.getByText('Remove account?').waitFor();
  await page.screenshot({ path: artefact('account-remove.png') });
  await confirm.getByRole('button', { name: 'Remove' }).click();
  await confirm.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Office', exact: true }).waitFor({ state: 'detached' });
  expect((await fakeAccounts(opened)).map((a) => a[0])).toEqual(["Mom's Drive"]);
  expect(opened.problems).toEqual([]);
  await opened.close();
});

it('says the accounts are loading or could not be loaded, and retries', async () => {
  const work = { id: 'a1', name: 'Work', provider: 'sftp', rcloneRemoteName: 'work', status: 'idle', lastSyncAt: null, createdAt: '2026-01-01T00:00:00Z' };
  const opened = await harness.open({
    seed: { accounts: [work] },
    // The dashboard and the sidebar each ask once at start.
    setup: "window.__qvFake.fail('account_list', 'database is locked', 2);",
  });
  const { page } = opened;
  await page.getByText('The accounts could not be loaded.').waitFor();
  expect(await page.getByText('No accounts yet. Add one to get started.').count()).toBe(0);
  await page.getByRole('button', { name: 'Retry' }).click();
  await page.getByRole('button', { name: 'Work', exact: true }).waitFor();
  expect(await page.getByText('The accounts could not be loaded.').count()).toBe(0);
  await opened.close();

  const slow = await harness.open({ seed: { accounts: [work] }, setup: "window.__qvFake.hang('account_list');" });
  await slow.page.getByText('Loading accounts…').waitFor();
  expect(await slow.page.getByText('No accounts yet. Add one to get started.').count()).toBe(0);
  await slow.close();
});

it('offers the providers the installed rclone cannot serve disabled', async () => {
  const opened = await harness.open({ seed: { unsupportedProviders: ['protondrive'] } });
  const { page } = opened;
  await page.getByRole('button', { name: 'Add account' }).click();
  const proton = page.getByRole('button', { name: /Proton Drive/ });
  await expect.poll(() => proton.isDisabled()).toBe(true);
  expect(await proton.textContent()).toContain('needs a newer rclone than the one installed');
  expect(await page.getByRole('button', { name: /Google Drive/ }).isDisabled()).toBe(false);
  expect(opened.problems).toEqual([]);
  await opened.close();
});

it('says when the rclone configuration file could not be read, and refuses a new account with it', async () => {
  const path = '/home/u/.local/share/com.quorvane.client/rclone/rclone.conf';
  const detail = `The rclone configuration file could not be read: ${path}: Failed to load config file "${path}": could not parse line: this is not`;
  const work = { id: 'a1', name: 'Work', provider: 'sftp', rcloneRemoteName: 'work', status: 'idle', lastSyncAt: null, createdAt: '2026-01-01T00:00:00Z' };
  const opened = await harness.open({ seed: { accounts: [work], rcloneConfigProblem: { path, unreadable: true, detail } } });
  const { page } = opened;
  const sidebar = page.locator('.account-sidebar');
  await sidebar.getByText(`The rclone configuration file could not be read: ${path}`).waitFor();
  await sidebar.getByRole('button', { name: 'Work', exact: true }).waitFor();
  expect(await sidebar.getByText(detail).count()).toBe(0);
  await sidebar.getByRole('button', { name: 'Details' }).click();
  await sidebar.getByText(detail).waitFor();
  await page.screenshot({ path: artefact('accounts-config-unreadable.png') });

  await page.getByRole('button', { name: 'Add account' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add Account' });
  await dialog.getByText(`The rclone configuration file could not be read: ${path}`).waitFor();
  await dialog.getByRole('button', { name: /SFTP/ }).click();
  await page.locator('#account-name').fill('Box');
  await page.locator('#sftp-host').fill('127.0.0.1');
  await page.locator('#sftp-username').fill('u');
  await page.locator('#sftp-password').fill('p');
  await page.getByRole('button', { name: 'Connect' }).click();
  const refusal = page.getByRole('dialog').getByRole('alert');
  await refusal.getByText(`The rclone configuration file could not be read: ${path}`).waitFor();
  await refusal.getByRole('button', { name: 'Details' }).click();
  await refusal.getByText(detail).waitFor();
  expect(await page.evaluate(() => window.__qvFake!.state.accounts.length)).toBe(1);
  // The refused add is logged as the failure it is; nothing else went wrong.
  expect(opened.problems.filter((p) => !p.includes('could not be read'))).toEqual([]);
  await opened.close();
});
