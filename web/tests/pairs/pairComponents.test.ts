import { fireEvent, render, screen } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import FolderMappingModal from '../../src/components/pairs/FolderMappingModal.svelte';
import SyncPairConfig from '../../src/components/pairs/SyncPairConfig.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import type { SyncPair } from '../../src/stores/syncPairs.svelte';
import { captureConsole } from '../support/consoleCapture';
import { drain } from '../support/drain';
import { FakeTransport } from '../support/fakeTransport';
import { syncPair } from '../support/pairs';

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});

const pair = (extra: Partial<SyncPair> = {}): SyncPair =>
  syncPair({
    remotePath: 'work:Documents/Work',
    deletionPolicy: 'add_only',
    versioningEnabled: true,
    ...extra,
  });

describe('pair options', () => {
  it.each([
    ['work:', '/'],
    ['work:Documents/Work', 'Documents/Work'],
    ['plain', 'plain'],
  ])('shows the cloud path of %j as %j', (remotePath, shown) => {
    render(SyncPairConfig, { pair: pair({ remotePath }) });
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it('says what a one-way pair does, and hides the policy for a two-way one', async () => {
    const view = render(SyncPairConfig, { pair: pair() });
    expect(screen.queryByText('Deletion policy')).toBeNull();
    await view.rerender({ pair: pair({ syncMode: 'one_way' }) });
    expect(screen.getByText('Only changes made in the cloud come to this computer; changes made here are not uploaded.')).toBeTruthy();
    expect(screen.getByText('Files deleted in the cloud are kept locally; nothing is ever deleted.')).toBeTruthy();
    await view.rerender({ pair: pair({ syncMode: 'one_way', deletionPolicy: 'mirror' }) });
    expect(screen.getByText('Files deleted in the cloud are deleted locally.')).toBeTruthy();
  });

  it('says which way a one-way pair goes and what the deletion guard counts', () => {
    render(SyncPairConfig, { pair: pair() });
    expect(screen.getByRole('button', { name: 'Cloud to this computer' })).toBeTruthy();
    const guard = screen.getByLabelText('Deletion guard');
    expect(guard.parentElement?.textContent?.replace(/\s+/g, ' ')).toContain('files');
  });

  it('emits each choice at once, also the current one', async () => {
    const onupdate = vi.fn();
    render(SyncPairConfig, { pair: pair(), onupdate });
    await fireEvent.click(screen.getByRole('button', { name: 'Cloud to this computer' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Bidirectional' }));
    await fireEvent.click(screen.getByRole('button', { name: /Fast/ }));
    await fireEvent.click(screen.getByRole('button', { name: /Ask me/ }));
    expect(onupdate.mock.calls).toEqual([
      ['p1', { syncMode: 'one_way' }],
      ['p1', { syncMode: 'bidirectional' }],
      ['p1', { changeDetection: 'fast' }],
      ['p1', { conflictResolution: 'manual' }],
    ]);
  });

  it.each([
    ['7.9', 0, [{ maxDeletionGuard: 7 }]],
    ['-3', 0, []],
    ['', 0, []],
    ['0', 1, []],
    ['3', 1, [{ versioningMaxVersions: 3 }]],
  ])('commits %j in number field %i as %j', async (text, index, emitted) => {
    const onupdate = vi.fn();
    render(SyncPairConfig, { pair: pair(), onupdate });
    const input = screen.getAllByRole('spinbutton')[index] as HTMLInputElement;
    input.value = text;
    await fireEvent.change(input);
    expect(onupdate.mock.calls.map((c) => c[1])).toEqual(emitted);
  });

  it('changes the local folder through the picker', async () => {
    const onupdate = vi.fn();
    render(SyncPairConfig, { pair: pair(), onupdate });
    await fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    expect(fake.calls[0]).toMatchObject({
      command: 'dialog_open',
      args: { directory: true, multiple: false, title: 'Select new local directory for sync', defaultPath: '/home/u/Docs' },
    });
    fake.calls[0].resolve('/home/u/Other');
    await drain();
    expect(onupdate).toHaveBeenCalledWith('p1', { localPath: '/home/u/Other' });
  });
});

describe('mapping dialog', () => {
  it('confirms a trimmed folder, refuses blanks, and starts empty when opened again', async () => {
    const onconfirm = vi.fn();
    const view = render(FolderMappingModal, { open: true, cloudPath: 'Docs', accountName: 'Work', onconfirm });
    expect(screen.getByText('Work / Docs')).toBeTruthy();
    const input = screen.getByPlaceholderText('/home/user/sync/folder') as HTMLInputElement;
    const map = () => screen.getByRole('button', { name: 'Map & Sync' });
    await fireEvent.input(input, { target: { value: '   ' } });
    expect(map().hasAttribute('disabled')).toBe(true);
    await fireEvent.input(input, { target: { value: '  /home/u/Docs ' } });
    await fireEvent.click(map());
    expect(onconfirm).toHaveBeenCalledWith('/home/u/Docs');
    await view.rerender({ open: false, cloudPath: 'Docs', accountName: 'Work', onconfirm });
    await view.rerender({ open: true, cloudPath: 'Docs', accountName: 'Work', onconfirm });
    expect((screen.getByPlaceholderText('/home/user/sync/folder') as HTMLInputElement).value).toBe('');
  });

  it.each([
    ['/home/ana/.local/share/quorvane/sync-state.db', 'Docs/Tax', 'Work', '/home/ana/Work/Docs/Tax'],
    ['/home/ana/.local/share/quorvane/sync-state.db', '', 'Home/Office', '/home/ana/Home Office'],
    ['/srv/quorvane/sync-state.db', 'Docs', 'Work', ''],
  ])('with data at %j proposes for %j of %j the folder %j', async (dbPath, cloudPath, accountName, shown) => {
    render(FolderMappingModal, { open: true, cloudPath, accountName });
    const info = fake.calls.find((c) => c.command === 'settings_system_info')!;
    info.resolve({ syncStateDbPath: dbPath });
    await drain();
    expect((screen.getByPlaceholderText('/home/user/sync/folder') as HTMLInputElement).value).toBe(shown);
  });

  it('keeps what the user typed before the proposal arrives', async () => {
    render(FolderMappingModal, { open: true, cloudPath: 'Docs', accountName: 'Work' });
    const input = screen.getByPlaceholderText('/home/user/sync/folder') as HTMLInputElement;
    await fireEvent.input(input, { target: { value: '/data/docs' } });
    fake.calls.find((c) => c.command === 'settings_system_info')!.resolve({ syncStateDbPath: '/home/ana/.local/share/q/s.db' });
    await drain();
    expect(input.value).toBe('/data/docs');
  });

  it('takes a folder from the picker and keeps the field when the picker fails', async () => {
    const lines = captureConsole();
    render(FolderMappingModal, { open: true, cloudPath: 'Docs', accountName: 'Work' });
    const input = screen.getByPlaceholderText('/home/user/sync/folder') as HTMLInputElement;
    await fireEvent.click(screen.getByRole('button', { name: 'Browse' }));
    const picker = () => fake.calls.filter((c) => c.command !== 'settings_system_info');
    expect(picker()[0].args).toEqual({ directory: true, multiple: false, title: 'Select local directory for sync' });
    picker()[0].resolve('/picked');
    await drain();
    expect(input.value).toBe('/picked');
    await fireEvent.click(screen.getByRole('button', { name: 'Browse' }));
    picker()[1].reject('no display');
    await drain();
    expect(input.value).toBe('/picked');
    expect(lines.filter((l) => l.level === 'error').map((l) => [l.scope, l.message, l.data])).toEqual([
      ['folder-picker', 'Failed to open directory picker', 'no display'],
    ]);
  });
});
