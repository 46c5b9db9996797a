// The window, the page and the settings of the real program, against the real
// native side and its rclone worker.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { byCss, byLabel, Program } from './support/program';

const STATUS = byCss('.status-bar__status');

const program = new Program();
beforeAll(() => program.start());
afterAll(() => program.dispose());

describe('the real program in its web view', () => {
  it('opens its window on the embedded page', async () => {
    // The session is the program's own (WebKit writes 5.7.0 as "5.7").
    expect(program.capabilities).toMatchObject({ browserName: 'Quorvane', browserVersion: '5.7' });
    expect(await program.session.title()).toBe('Quorvane');
    expect(await program.session.url()).toMatch(/^quorvane:\/\/localhost\//);
    const rect = await program.session.windowRect();
    expect({ width: rect.width, height: rect.height }).toEqual({ width: 1050, height: 800 });

    expect(await program.textOf(byCss('.title-bar__name'))).toBe('Quorvane');
    expect(await program.textOf(byCss('.title-bar__version'))).toBe('• v5.7.0');
    await program.waitForText(STATUS, 'Not synced yet');
    const page = await program.execute<{ secure: boolean; bridge: boolean }>(
      "return { secure: isSecureContext, bridge: typeof window.__QUORVANE__?.invoke === 'function' };",
    );
    expect(page).toEqual({ secure: true, bridge: true });
    await program.screenshot('window');
    // The update check cannot reach its service here; nothing else may complain.
    const complaints = program
      .consoleLines()
      .filter((line) => /^CONSOLE (SECURITY )?ERROR/.test(line) && !line.includes('[update-store]'));
    expect(complaints).toEqual([]);
  });

  it('refuses an inline script injected into the page and keeps inline styles', async () => {
    const outcome = await program.execute<{ ran: boolean; color: string }>(`
      window.__qvViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__qvViolations.push(e.effectiveDirective || e.violatedDirective);
      });
      window.__qvInlineRan = false;
      const script = document.createElement('script');
      script.textContent = 'window.__qvInlineRan = true;';
      document.body.appendChild(script);
      const styled = document.createElement('div');
      styled.setAttribute('style', 'color: rgb(1, 2, 3)');
      document.body.appendChild(styled);
      const color = getComputedStyle(styled).color;
      styled.remove();
      script.remove();
      return { ran: window.__qvInlineRan, color };`);
    expect(outcome).toEqual({ ran: false, color: 'rgb(1, 2, 3)' });
    const violations = await program.waitFor(async () => {
      const seen = await program.execute<string[]>('return window.__qvViolations;');
      return seen.length > 0 ? seen : false;
    }, 'the policy violation report');
    expect(violations[0]).toMatch(/^script-src/);
    await program.waitFor(
      async () => program.consoleLines().some((l) => l.startsWith('CONSOLE SECURITY ERROR Refused to execute a script')),
      "the web view's report of the refused script",
    );
  });

  it('loads the settings from the real store and keeps a change across restarts', async () => {
    // The store answers through the real command; a pause stored now is what
    // the next start restores.
    const stored = await program.invoke<Record<string, string>>('settings_get_all');
    expect(stored.syncGlobalPaused ?? 'false').toBe('false');
    await program.invoke('sync_pause_all');

    await program.restart();
    await program.waitForText(STATUS, 'Paused');
    await program.click(byLabel('Resume'));
    await program.waitForText(STATUS, 'Not synced yet');
    await program.screenshot('resumed');

    await program.restart();
    await program.waitForText(STATUS, 'Not synced yet');
    await program.waitForGone(byLabel('Resume'));
    const after = await program.invoke<Record<string, string>>('settings_get_all');
    expect(after.syncGlobalPaused).toBe('false');
  });
});
