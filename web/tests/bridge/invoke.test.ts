import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  DEFAULT_INVOKE_TIMEOUT_MS,
  InvokeTimeoutError,
  invokeCommand,
} from '../../src/lib/bridge/invoke';
import { setTransport, type BridgeTransport } from '../../src/lib/bridge/transport';
import { setDebugFlagSource } from '../../src/lib/log';
import { captureConsole, type LogLine } from '../support/consoleCapture';
import { FakeTransport, settle } from '../support/fakeTransport';

type Outcome = { ok: true; value: unknown } | { ok: false; reason: unknown };

function outcomeOf(promise: Promise<unknown>): Promise<Outcome> {
  return promise.then(
    (value) => ({ ok: true, value }),
    (reason) => ({ ok: false, reason }),
  );
}

let fake: FakeTransport;
let logs: LogLine[];
let debug: boolean;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeTransport();
  setTransport(fake);
  logs = captureConsole();
  debug = true;
  setDebugFlagSource(() => debug);
});

afterEach(() => {
  setTransport(null);
  setDebugFlagSource(() => false);
  vi.useRealTimers();
});

describe('invokeCommand time-out race', () => {
  const cases = [
    {
      name: 'an answer after 29 s beats the default 30 s time-out',
      options: undefined,
      answerAfterMs: 29_000,
      expectMessage: null,
    },
    {
      name: 'an answer after 31 s loses against the default time-out',
      options: undefined,
      answerAfterMs: 31_000,
      expectMessage: "'sync_pair_list' did not respond within 30s",
    },
    {
      name: 'a null timeoutMs means the default',
      options: { timeoutMs: null },
      answerAfterMs: 31_000,
      expectMessage: "'sync_pair_list' did not respond within 30s",
    },
    {
      name: 'fractional seconds print as a plain number',
      options: { timeoutMs: 2_500 },
      answerAfterMs: 2_600,
      expectMessage: "'sync_pair_list' did not respond within 2.5s",
    },
    {
      name: 'a short custom time-out that is met',
      options: { timeoutMs: 2_500 },
      answerAfterMs: 2_400,
      expectMessage: null,
    },
    {
      name: 'time-out 0 waits as long as the native side takes',
      options: { timeoutMs: 0 },
      answerAfterMs: 10 * 60_000,
      expectMessage: null,
    },
    {
      name: 'a negative time-out counts as none',
      options: { timeoutMs: -5 },
      answerAfterMs: 10 * 60_000,
      expectMessage: null,
    },
  ];

  it.each(cases)('$name', async ({ options, answerAfterMs, expectMessage }) => {
    const result = outcomeOf(
      invokeCommand('sync_pair_list', { accountId: null }, 'sync-pairs-store', options),
    );
    await vi.advanceTimersByTimeAsync(answerAfterMs);
    fake.calls[0].resolve(['late or not']);
    const outcome = await result;

    if (expectMessage === null) {
      expect(outcome).toEqual({ ok: true, value: ['late or not'] });
    } else {
      expect(outcome.ok).toBe(false);
      const reason = (outcome as { reason: unknown }).reason;
      expect(reason).toBeInstanceOf(InvokeTimeoutError);
      expect((reason as Error).name).toBe('InvokeTimeoutError');
      expect((reason as Error).message).toBe(expectMessage);
      // The late answer changes nothing: no success line after the error.
      await settle();
      expect(logs.map((l) => l.message)).toEqual(['invoke:start', 'invoke:error']);
      expect(logs[1].data).toEqual({ command: 'sync_pair_list', error: expectMessage });
    }
    expect(vi.getTimerCount()).toBe(0);
  });

  it('starts no timer at all for time-out 0', async () => {
    const result = invokeCommand('sync_start', { pairId: 'p' }, 'sync-store', { timeoutMs: 0 });
    await settle();
    expect(vi.getTimerCount()).toBe(0);
    fake.calls[0].resolve({ batchId: 'b' });
    await expect(result).resolves.toEqual({ batchId: 'b' });
  });

  it('clears its timer when the command fails before the time-out', async () => {
    const result = outcomeOf(invokeCommand('account_list', {}, 'accounts-store'));
    await settle();
    expect(vi.getTimerCount()).toBe(1);
    fake.calls[0].reject('database is locked');
    expect(await result).toEqual({ ok: false, reason: 'database is locked' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a late failure after the time-out is neither logged nor unhandled', async () => {
    const result = outcomeOf(invokeCommand('logs_stats', {}, 'logs-tab'));
    await vi.advanceTimersByTimeAsync(DEFAULT_INVOKE_TIMEOUT_MS);
    fake.calls[0].reject('too late');
    await settle();
    const outcome = await result;
    expect(outcome.ok).toBe(false);
    expect((outcome as { reason: unknown }).reason).toBeInstanceOf(InvokeTimeoutError);
    expect(logs.filter((l) => l.level === 'error')).toHaveLength(1);
  });

  it('calls in flight answer independently and in any order', async () => {
    const first = invokeCommand('account_list', {}, 'accounts-store');
    const second = invokeCommand('settings_get_all', {}, 'settings-store');
    await settle();
    fake.calls[1].resolve({ language: 'en' });
    fake.calls[0].resolve([]);
    await expect(second).resolves.toEqual({ language: 'en' });
    await expect(first).resolves.toEqual([]);
  });
});

describe('invokeCommand failures', () => {
  const errorObject = new Error('remote not found');
  const cases = [
    { name: 'a plain text error', reason: 'Command nope not found', logged: 'Command nope not found' },
    { name: 'an error object', reason: errorObject, logged: 'remote not found' },
    { name: 'a structured value', reason: { code: 7 }, logged: '{"code":7}' },
  ];

  it.each(cases)('re-throws $name unchanged and logs its text', async ({ reason, logged }) => {
    const result = outcomeOf(invokeCommand('account_remove', { id: 'a1' }, 'accounts-store'));
    await settle();
    fake.calls[0].reject(reason);
    const outcome = await result;
    expect(outcome.ok).toBe(false);
    expect((outcome as { reason: unknown }).reason).toBe(reason);
    const errors = logs.filter((l) => l.level === 'error');
    expect(errors).toHaveLength(1);
    expect(errors[0].scope).toBe('accounts-store');
    expect(errors[0].message).toBe('invoke:error');
    expect(errors[0].data).toEqual({ command: 'account_remove', error: logged });
  });

  it('treats a transport that throws synchronously like a rejection', async () => {
    const broken: BridgeTransport = {
      invoke: () => {
        throw new TypeError('postMessage is not a function');
      },
      listen: () => () => {},
    };
    setTransport(broken);
    await expect(invokeCommand('account_list', {}, 'accounts-store')).rejects.toThrow(
      'postMessage is not a function',
    );
    expect(logs.at(-1)?.data).toEqual({
      command: 'account_list',
      error: 'postMessage is not a function',
    });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('fails with a text outside the desktop window', async () => {
    setTransport(null);
    await expect(invokeCommand('account_list', {}, 'accounts-store')).rejects.toBe(
      'The native command bridge is not available',
    );
  });
});

describe('invokeCommand arguments and logging', () => {
  it('sends providerParams unchanged but never logs them', async () => {
    const args = {
      provider: 's3',
      name: 'Work',
      rcloneRemoteName: 'work',
      providerParams: { access_key_id: 'AKIA-secret', secret_access_key: 'hunter2' },
    };
    const result = invokeCommand('account_add', args, 'accounts-store', { timeoutMs: 0 });
    await settle();
    expect(fake.calls[0].args).toBe(args);
    fake.calls[0].resolve({ id: 'a1' });
    await result;

    const start = logs.find((l) => l.message === 'invoke:start');
    expect(start?.data).toEqual({
      command: 'account_add',
      args: { provider: 's3', name: 'Work', rcloneRemoteName: 'work' },
    });
    expect(JSON.stringify(logs.map((l) => l.data))).not.toContain('hunter2');
    // The caller's object is not altered by the redaction.
    expect(args.providerParams.secret_access_key).toBe('hunter2');
  });

  it('leaves out a null providerParams too', async () => {
    const result = invokeCommand(
      'account_add',
      { provider: 'drive', providerParams: null },
      'accounts-store',
      { timeoutMs: 0 },
    );
    await settle();
    fake.calls[0].resolve(null);
    await result;
    expect(logs[0].data).toEqual({ command: 'account_add', args: { provider: 'drive' } });
  });

  it('sends an empty object when a command takes no arguments', async () => {
    const result = invokeCommand('settings_get_all', undefined, 'settings-store');
    await settle();
    expect(fake.calls[0].args).toEqual({});
    fake.calls[0].resolve({});
    await result;
  });

  it('writes start and success lines only while the debug log is on', async () => {
    const run = async () => {
      const result = invokeCommand('logs_clear', {}, 'logs-tab');
      await settle();
      fake.calls.at(-1)!.resolve(null);
      await result;
    };
    await run();
    expect(logs.map((l) => [l.level, l.scope, l.message])).toEqual([
      ['debug', 'logs-tab', 'invoke:start'],
      ['debug', 'logs-tab', 'invoke:success'],
    ]);
    expect(logs[1].data).toEqual({ command: 'logs_clear' });

    logs.length = 0;
    debug = false;
    await run();
    expect(logs).toEqual([]);

    const failing = outcomeOf(invokeCommand('logs_clear', {}, 'logs-tab'));
    await settle();
    fake.calls.at(-1)!.reject('disk full');
    await failing;
    expect(logs.map((l) => l.message)).toEqual(['invoke:error']);
  });
});
