import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../src/lib/bridge/transport';
import { deliverNotification, sendTestNotice, showErrorToast } from '../../src/lib/notices';
import { useUiStore } from '../../src/stores/ui.svelte';
import { captureConsole, type LogLine } from '../support/consoleCapture';
import { FakeTransport, settle } from '../support/fakeTransport';

let fake: FakeTransport;
let logs: LogLine[];

beforeEach(() => {
  logs = captureConsole();
  fake = new FakeTransport();
  setTransport(fake);
});

describe('deliverNotification', () => {
  it.each([
    { channel: 'off', toast: false },
    { channel: 'inapp', toast: true },
    { channel: 'system', toast: false },
    { channel: 'both', toast: true },
    { channel: 'loud', toast: false },
  ])('on channel $channel shows a toast: $toast, and sends nothing native', async (c) => {
    await deliverNotification(c.channel, 'warning', 'Sync conflict', 'a.txt — 1 file needs resolution');
    const toasts = useUiStore().toasts;
    expect(toasts.length).toBe(c.toast ? 1 : 0);
    if (c.toast) {
      expect(toasts[0]).toMatchObject({ level: 'warning', title: 'Sync conflict' });
      expect(toasts[0].duration).toBeUndefined();
    }
    expect(fake.calls).toEqual([]);
  });

  it('sends the test notice as a toast and through notify-send, logging availability once', async () => {
    for (let i = 0; i < 2; i += 1) {
      const done = sendTestNotice();
      await settle();
      fake.calls[i].resolve(true);
      await done;
    }
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual(
      Array(2).fill([
        'notify_send_linux',
        {
          title: 'Notifications are working',
          body: 'In-app and system notifications are set up correctly.',
        },
      ]),
    );
    expect(useUiStore().toasts.map((t) => [t.level, t.title])).toEqual(
      Array(2).fill(['info', 'Notifications are working']),
    );
    expect(logs.filter((l) => l.message === 'Linux notify-send fallback is available')).toHaveLength(1);
  });

  it('swallows a failing notify-send with a warning', async () => {
    const done = deliverNotification('system', 'info', 'T', undefined, { isTest: true });
    await settle();
    expect(fake.calls[0].args).toEqual({ title: 'T', body: '' });
    fake.calls[0].reject('notify-send exited with status 1');
    await expect(done).resolves.toBeUndefined();
    const warning = logs.find((l) => l.message === 'Linux notify-send fallback failed');
    expect(warning).toMatchObject({ level: 'warn', scope: 'notifications' });
    expect(warning?.data).toEqual({ title: 'T', error: 'notify-send exited with status 1' });
  });

  it('shows an error toast with its detail', () => {
    showErrorToast('Could not load folders', 'Command sync_folder_tree not found');
    expect(useUiStore().toasts[0]).toMatchObject({
      level: 'error',
      title: 'Could not load folders',
      detail: 'Command sync_folder_tree not found',
    });
  });
});
