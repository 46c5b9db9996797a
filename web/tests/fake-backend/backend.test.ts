import { afterEach, describe, expect, it, vi } from 'vitest';
import { invokeCommand, InvokeTimeoutError } from '../../src/lib/bridge/invoke';
import { setTransport } from '../../src/lib/bridge/transport';
import { captureConsole } from '../support/consoleCapture';
import { drain } from '../support/drain';
import { FakeBackend } from './backend';

afterEach(() => vi.useRealTimers());

interface Outcome {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

async function outcome(promise: Promise<unknown>): Promise<Outcome> {
  return promise.then(
    (value) => ({ ok: true, value }),
    (error: unknown) => ({ ok: false, error }),
  );
}

describe('failure switches', () => {
  it('fail the given number of calls with the text, then answer again', async () => {
    const backend = new FakeBackend().fail('settings_get_all', 'Pool error: timed out waiting for connection', 1);
    expect(await outcome(backend.invoke('settings_get_all', {}))).toEqual({
      ok: false,
      error: 'Pool error: timed out waiting for connection',
    });
    expect(await outcome(backend.invoke('settings_get_all', {}))).toEqual({ ok: true, value: {} });
  });

  it('delay an answer by the given time', async () => {
    vi.useFakeTimers();
    const backend = new FakeBackend().delay('account_list', 29_000);
    let done = false;
    void backend.invoke('account_list', {}).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(28_999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it('let a hung command run into the bridge time-out', async () => {
    vi.useFakeTimers();
    captureConsole();
    const backend = new FakeBackend().hang('update_check');
    setTransport(backend);
    const result = outcome(invokeCommand('update_check', {}, 'update-store'));
    await vi.advanceTimersByTimeAsync(30_000);
    expect((await result).error).toBeInstanceOf(InvokeTimeoutError);
  });
});

describe('events', () => {
  it('reach listeners until they unlisten, each with its own copy', async () => {
    const backend = new FakeBackend();
    const seen: unknown[] = [];
    const stop = backend.listen('sync:progress', (p) => {
      seen.push(p);
      (p as { completed: number }).completed = 99;
    });
    const payload = { batchId: 'b1', completed: 1, total: 2 };
    backend.emit('sync:progress', payload);
    stop();
    stop();
    backend.emit('sync:progress', payload);
    expect(seen).toEqual([{ batchId: 'b1', completed: 99, total: 2 }]);
    expect(payload.completed).toBe(1);
    expect(backend.listenerCount()).toBe(0);
  });

  it('are emitted by the commands that change state', async () => {
    const backend = new FakeBackend({ now: '2026-01-01T00:00:00Z', ids: ['n1'] });
    const seen: unknown[] = [];
    backend.listen('activity:changed', (p) => seen.push(p));
    const account = await backend.invoke('account_add', {
      provider: 'drive',
      name: 'Work',
      rcloneRemoteName: 'work',
      providerParams: null,
    });
    expect(account).toMatchObject({ id: 'n1', rcloneRemoteName: 'work', createdAt: '2026-01-01T00:00:00Z' });
    await backend.invoke('account_add', { provider: 'drive', name: 'Work', rcloneRemoteName: 'work' });
    expect(backend.state.accounts.map((a) => a.rcloneRemoteName)).toEqual(['work', 'work_1']);
    await drain();
    expect(seen).toEqual([{ source: 'account_add' }, { source: 'account_add' }]);
  });
});

describe('stored state', () => {
  it('is a copy of the seed, so a test cannot change another one', async () => {
    const seed = { settings: { language: 'en' } };
    const backend = new FakeBackend(seed);
    await backend.invoke('settings_update', { key: 'language', value: 'de' });
    expect(seed.settings.language).toBe('en');
    expect(backend.calls).toEqual([{ command: 'settings_update', args: { key: 'language', value: 'de' } }]);
  });

  it('refuses a pair whose account does not exist, and a second pair of the same paths', async () => {
    const backend = new FakeBackend({
      accounts: [{ id: 'a1', name: 'W', provider: 'drive', rcloneRemoteName: 'w', status: 'idle', lastSyncAt: null, createdAt: '' }],
    });
    const pair = { id: 'p1', accountId: 'a1', localPath: '/home/u/W', remotePath: 'w:Docs' };
    expect(await outcome(backend.invoke('sync_pair_create', { pair: { ...pair, accountId: 'a9' } }))).toMatchObject({ ok: false });
    expect(await outcome(backend.invoke('sync_pair_create', { pair }))).toMatchObject({
      ok: true,
      value: { id: 'p1', conflictResolution: 'newest', versioningEnabled: false },
    });
    expect(await outcome(backend.invoke('sync_pair_create', { pair: { ...pair, id: 'p2' } }))).toMatchObject({ ok: false });
  });
});
