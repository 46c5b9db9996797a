import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import App from '../src/App.svelte';
import { setTransport } from '../src/lib/bridge/transport';
import { captureConsole } from './support/consoleCapture';
import { FakeTransport, settle } from './support/fakeTransport';

let fake: FakeTransport;
let target: HTMLElement;

beforeEach(() => {
  captureConsole();
  fake = new FakeTransport();
  setTransport(fake);
  target = document.createElement('div');
  document.body.append(target);
});

afterEach(() => {
  setTransport(null);
  target.remove();
});

async function render() {
  const app = mount(App, { target });
  flushSync();
  await settle();
  return app;
}

describe('App', () => {
  it('shows the native system information it asked for', async () => {
    const app = await render();
    expect(fake.calls.map((c) => c.command)).toEqual(['settings_system_info']);
    fake.calls[0].resolve({
      appName: 'Quorvane',
      appVersion: '5.7.0',
      backendVersion: '5.7.0',
      rcloneVersion: null,
      sqliteVersion: '3.40.1',
      os: 'linux',
      arch: 'x86_64',
    });
    await settle();
    flushSync();
    expect(target.textContent).toContain('3.40.1');
    expect(target.textContent).toContain('not found');
    unmount(app);
  });

  it('shows the error text when the command fails, and asks again on Refresh', async () => {
    const app = await render();
    fake.calls[0].reject('Command settings_system_info not found');
    await settle();
    flushSync();
    expect(target.querySelector('[role="alert"]')?.textContent).toBe(
      'Command settings_system_info not found',
    );

    target.querySelector('button')!.click();
    await settle();
    expect(fake.calls).toHaveLength(2);
    unmount(app);
  });

  it('shows the last event and stops listening when unmounted', async () => {
    const app = await render();
    expect(fake.activeListeners('activity:changed')).toBe(1);
    fake.emit('activity:changed', { source: 'sync' });
    flushSync();
    expect(target.textContent).toContain('activity:changed');
    expect(target.textContent).toContain('{"source":"sync"}');

    unmount(app);
    expect(fake.activeListeners()).toBe(0);
  });
});
