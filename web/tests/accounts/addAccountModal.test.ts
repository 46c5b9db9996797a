import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AddAccountModal from '../../src/components/accounts/AddAccountModal.svelte';
import { canConnect, providerParams } from '../../src/lib/accounts/credentialFields';
import { setTransport } from '../../src/lib/bridge/transport';
import { useUiStore } from '../../src/stores/ui.svelte';
import { captureConsole } from '../support/consoleCapture';
import { drain } from '../support/drain';
import { FakeTransport } from '../support/fakeTransport';

let fake: FakeTransport;
beforeEach(() => {
  captureConsole();
  fake = new FakeTransport();
  setTransport(fake);
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

const ACCOUNT = { id: 'a1', name: 'Box', provider: 'sftp', rcloneRemoteName: 'box', status: 'idle', lastSyncAt: null, createdAt: '' };

// The dialog also asks which providers rclone serves; these are the adds.
const adds = () => fake.calls.filter((c) => c.command === 'account_add');

async function openOn(provider: string) {
  render(AddAccountModal);
  useUiStore().openModal('add-account');
  await drain();
  await fireEvent.click(screen.getByRole('button', { name: new RegExp(`^(OAuth|Manual) .*${provider}`) }));
}

function type(id: string, value: string) {
  const input = document.getElementById(id) as HTMLInputElement;
  return fireEvent.input(input, { target: { value } });
}

const connectButton = () => screen.getByRole('button', { name: 'Connect' });

describe('credentials', () => {
  it.each([
    ['s3', { 's3-access-key': 'k', 's3-secret-key': 's' }, false],
    ['s3', { 's3-access-key': 'k', 's3-secret-key': 's', 's3-region': ' ' }, true],
    ['wasabi', { 's3-access-key': 'k', 's3-secret-key': 's', 's3-region': 'eu' }, true],
    ['cloudflare-r2', { 's3-access-key': 'k', 's3-secret-key': 's' }, false],
    ['cloudflare-r2', { 's3-access-key': 'k', 's3-secret-key': 's', 's3-endpoint': 'e' }, true],
    ['sftp', { 'sftp-host': 'h', 'sftp-username': 'u', 'sftp-password': 'p', 'sftp-port': '' }, true],
    ['sftp', { 'sftp-host': 'h', 'sftp-username': 'u' }, false],
    ['mega', { 'mega-username': 'e', 'mega-password': 'p' }, true],
    ['drive', {}, true],
  ])('%s with %j can connect: %s', (provider, values, expected) => {
    expect(canConnect(provider, values)).toBe(expected);
  });

  it.each([
    ['sftp', { 'sftp-host': 'h', 'sftp-port': '', 'sftp-username': 'u', 'sftp-password': ' p ' }, { host: 'h', user: 'u', pass: ' p ' }],
    ['sftp', { 'sftp-host': 'h', 'sftp-port': '22', 'sftp-username': 'u', 'sftp-password': 'p' }, { host: 'h', port: '22', user: 'u', pass: 'p' }],
    // An endpoint typed for Wasabi stays out of an Amazon S3 account.
    ['s3', { 's3-access-key': 'k', 's3-secret-key': 's', 's3-region': 'r', 's3-endpoint': 'wasabi' }, { access_key_id: 'k', secret_access_key: 's', region: 'r' }],
    ['cloudflare-r2', { 's3-access-key': 'k', 's3-secret-key': '', 's3-endpoint': 'e' }, { access_key_id: 'k', secret_access_key: '', endpoint: 'e' }],
    ['b2', { 'b2-key-id': 'i', 'b2-app-key': 'k' }, { account: 'i', key: 'k' }],
    ['azureblob', { 'azure-account': 'n', 'azure-key': 'k' }, { account: 'n', key: 'k' }],
    ['protondrive', { 'proton-username': 'u', 'proton-password': 'p' }, { username: 'u', password: 'p' }],
    ['onedrive', { 'sftp-host': 'h' }, null],
  ])('%s sends %j as %j', (provider, values, params) => {
    expect(providerParams(provider, values)).toEqual(params);
  });
});

describe('add-account dialog', () => {
  it('shows fourteen providers with their badges', async () => {
    render(AddAccountModal);
    useUiStore().openModal('add-account');
    await drain();
    const cards = screen.getAllByRole('button').filter((b) => /^(OAuth|Manual)/.test(b.textContent!.trim()));
    expect(cards).toHaveLength(14);
    expect(cards.filter((c) => c.textContent!.trim().startsWith('OAuth'))).toHaveLength(6);
    expect(screen.queryByLabelText('Bucket')).toBeNull();
  });

  it('keeps Connect off for a blank name and sends a trimmed one', async () => {
    await openOn('Google Drive');
    expect(screen.getByText('Connect Google Drive')).toBeTruthy();
    await type('account-name', '   ');
    expect(connectButton().hasAttribute('disabled')).toBe(true);
    await type('account-name', '  Work  Drive ');
    await fireEvent.click(connectButton());
    expect(adds()[0].args).toEqual({
      provider: 'drive',
      name: 'Work  Drive',
      rcloneRemoteName: 'work-drive',
      providerParams: null,
    });
    adds()[0].resolve(ACCOUNT);
    await drain();
    expect(screen.getByText('Account added successfully!')).toBeTruthy();
  });

  it('shows a failure, keeps the fields, and clears the error on the next try', async () => {
    await openOn('SFTP');
    await type('account-name', 'Box');
    await type('sftp-host', 'h');
    await type('sftp-username', 'u');
    await type('sftp-password', 'p');
    await fireEvent.click(connectButton());
    adds()[0].reject('Remote was not found after creation. Please try again.');
    await drain();
    expect(screen.getByRole('alert').textContent?.trim()).toBe('Remote was not found after creation. Please try again.');
    expect((document.getElementById('sftp-host') as HTMLInputElement).value).toBe('h');
    await fireEvent.click(connectButton());
    expect(screen.queryByRole('alert')).toBeNull();
    adds()[1].reject('');
    await drain();
    expect(screen.getByRole('alert').textContent?.trim()).toBe('Failed to add account. Check credentials and try again.');
  });

  it('does not write a Connect that ends after closing into the next dialog', async () => {
    await openOn('SFTP');
    await type('account-name', 'Box');
    await type('sftp-host', 'h');
    await type('sftp-username', 'u');
    await type('sftp-password', 'p');
    await fireEvent.click(connectButton());
    await fireEvent.keyDown(document, { key: 'Escape' });
    expect(useUiStore().activeModal).toBeNull();
    vi.advanceTimersByTime(250);
    useUiStore().openModal('add-account');
    await drain();
    adds()[0].reject('Connection refused');
    await drain();
    // The fresh dialog stays on its first step; the outcome goes to a toast.
    expect(screen.getByText('Add Account')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(useUiStore().toasts.map((t) => [t.title, t.detail, t.error])).toEqual([
      ['Account connection failed', 'The server could not be reached. Check the internet connection.', 'Connection refused'],
    ]);
  });

  it('does not turn the next dialog into a success page when a late Connect succeeds', async () => {
    await openOn('Google Drive');
    await type('account-name', 'Work');
    await fireEvent.click(connectButton());
    await fireEvent.click(document.querySelector('.qel-modal-backdrop')!);
    vi.advanceTimersByTime(250);
    useUiStore().openModal('add-account');
    await drain();
    adds()[0].resolve(ACCOUNT);
    await drain();
    expect(screen.getByText('Add Account')).toBeTruthy();
    expect(screen.queryByText('Account added successfully!')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: /SFTP/ }));
    expect(connectButton().hasAttribute('disabled')).toBe(true);
    expect(screen.queryByRole('button', { name: 'Connect' })?.getAttribute('aria-busy')).not.toBe('true');
  });

  it('keeps typed values across Back and resets 250 ms after closing', async () => {
    await openOn('Wasabi');
    await type('account-name', 'W');
    await type('s3-endpoint', 'e.example');
    await fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    await fireEvent.click(screen.getByRole('button', { name: /Wasabi/ }));
    expect((document.getElementById('s3-endpoint') as HTMLInputElement).value).toBe('e.example');
    await fireEvent.keyDown(document, { key: 'Escape' });
    vi.advanceTimersByTime(250);
    useUiStore().openModal('add-account');
    await drain();
    expect(screen.getByText('Add Account')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: /Wasabi/ }));
    expect((document.getElementById('s3-endpoint') as HTMLInputElement).value).toBe('');
  });

  it('opened again before the reset, starts fresh and keeps what the user picks', async () => {
    await openOn('Wasabi');
    await type('account-name', 'W');
    await fireEvent.keyDown(document, { key: 'Escape' });
    useUiStore().openModal('add-account');
    await drain();
    expect(screen.getByText('Add Account')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: /SFTP/ }));
    await type('account-name', 'Box');
    vi.advanceTimersByTime(250);
    await drain();
    expect(screen.getByText('Connect SFTP')).toBeTruthy();
    expect((document.getElementById('account-name') as HTMLInputElement).value).toBe('Box');
  });
});
