// Error texts from the native side and the network, in words a user reads.
import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import GeneralTab from '../../src/components/settings/GeneralTab.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { plainError } from '../../src/lib/plainError';
import { useSettingsStore } from '../../src/stores/settings.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { captureConsole } from '../support/consoleCapture';
import { drain } from '../support/drain';
import { FakeBackend } from '../fake-backend/backend';

const FALLBACK = 'Something went wrong.';

describe('plain error words', () => {
  it.each([
    ['Could not reach the update service: Could not resolve host: updates.quorvane.app', 'The server could not be reached. Check the internet connection.'],
    ["Couldn't connect to server", 'The server could not be reached. Check the internet connection.'],
    ['Connection refused (os error 111)', 'The server could not be reached. Check the internet connection.'],
    ['Could not reach the update service: Timeout was reached', 'The server took too long to answer.'],
    ['SSL peer certificate or SSH remote key was not OK', 'The secure connection to the server could not be set up.'],
    ['Update service returned invalid JSON: unexpected end', 'The server sent an answer Quorvane could not read.'],
    ['Permission denied (os error 13)', 'Quorvane is not allowed to use this file or folder.'],
    ['No space left on device (os error 28)', 'The disk is full.'],
    ['Pool error: timed out waiting for connection', "Quorvane's database was busy. Try again."],
    ['database is locked', "Quorvane's database was busy. Try again."],
    ['something nobody planned for', FALLBACK],
    // What the sync commands answer and emit.
    ['Sync is paused', 'Syncing is paused. Resume it to sync this folder.'],
    [
      'Sync pair 3f1c2a9e-5b7d-4e0a-9c1f-2d8e6b4a7c10 is already syncing',
      'This folder is already syncing. Try again when that sync has finished.',
    ],
    [
      "rclone error: Connection error: Couldn't connect to server: Failed to connect to 127.0.0.1 port 5572 after 0 ms: Connection refused",
      "Quorvane's sync worker did not answer. Try again in a moment.",
    ],
    ['Job timed out after 3600s', 'The server took too long to answer.'],
    [
      'The rclone configuration file could not be read: /home/u/.local/share/com.quorvane.client/rclone/rclone.conf: Failed to load config file "/home/u/.local/share/com.quorvane.client/rclone/rclone.conf": no such file or directory',
      'The rclone configuration file could not be read: /home/u/.local/share/com.quorvane.client/rclone/rclone.conf',
    ],
    [
      'Diff error: IO error: /home/u/Docs/a.txt: No such file or directory (os error 2)',
      'A file or folder it needs is not there any more.',
    ],
    ['Not found: /home/u/Docs', 'A file or folder it needs is not there any more.'],
    [
      'Failed to verify remote: ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password], no supported methods remain',
      'The server refused the sign-in. Check the user name and password.',
    ],
    [
      'rclone error: API error: HTTP 403: {"error":"couldn\'t list directory: googleapi: Error 403: Forbidden"}',
      'The cloud account refused access. Reconnect the account.',
    ],
    [
      'SQLite error: UNIQUE constraint failed: sync_pairs.local_path, sync_pairs.remote_path',
      'This folder is already mapped to that cloud folder.',
    ],
    ['Journal error: disk I/O error', FALLBACK],
    [
      'Diff error: IO error: local folder /home/u/Docs looks unmounted or emptied; nothing was planned',
      'The folder /home/u/Docs on this computer looks unmounted or emptied, so nothing was synced.',
    ],
    [
      'Diff error: rclone error: remote folder work:Docs looks unmounted or emptied; nothing was planned',
      'The cloud folder work:Docs looks emptied, so nothing was synced.',
    ],
  ])('%s', (raw, summary) => {
    expect(plainError(raw, FALLBACK)).toEqual({ summary, detail: raw });
  });

  // The native side words cloud failures of a scan itself; those are shown
  // as they are.
  it.each([
    'Cloud authentication failed. Please re-connect your account in Settings → Accounts.',
    'Could not reach the cloud service. Check your internet connection and try again.',
    'The request timed out. Check your internet connection and try again.',
    'This sync pair is syncing now. Change its folders when the sync has finished.',
    'The local folder must be an absolute path: Docs',
    'Nothing answered at that host and port. Check the address and that the server is running.',
    'Remote was not found after creation. Please try again.',
  ])('%s', (raw) => {
    expect(plainError(raw, FALLBACK)).toEqual({ summary: raw, detail: raw });
  });
});

describe('the update check on the General tab', () => {
  it('says what failed in plain words and keeps the raw text behind Details', async () => {
    captureConsole();
    const backend = new FakeBackend();
    setTransport(backend);
    await useSettingsStore().loadSettings();
    const raw = 'Could not reach the update service: Could not resolve host: updates.quorvane.app';
    backend.fail('update_check', raw, 1);
    render(GeneralTab);
    await drain();
    await fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await drain();

    expect(screen.getByText('The server could not be reached. Check the internet connection.')).toBeTruthy();
    expect(screen.queryByText(raw)).toBeNull();
    const details = screen.getByRole('button', { name: 'Details' });
    expect(details.getAttribute('aria-expanded')).toBe('false');
    await fireEvent.click(details);
    expect(details.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByText(raw)).toBeTruthy();
    expect(useUiStore().toasts.map((t) => [t.title, t.detail])).toEqual([
      ['Update check failed', 'The server could not be reached. Check the internet connection.'],
    ]);
  });
});
