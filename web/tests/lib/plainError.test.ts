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
  ])('%s', (raw, summary) => {
    expect(plainError(raw, FALLBACK)).toEqual({ summary, detail: raw });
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
