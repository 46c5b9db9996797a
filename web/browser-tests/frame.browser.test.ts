// The frame as the built page draws it in Chromium, over the fake backend.
// Screenshots land in web/test-results/ for a person to look at.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { artefact, Harness, type OpenedPage } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

async function boxes(opened: OpenedPage) {
  return opened.page.evaluate(() => {
    const box = (selector: string) => {
      const r = document.querySelector(selector)!.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: r.height, width: r.width };
    };
    return {
      viewport: { width: innerWidth, height: innerHeight },
      title: box('.title-bar'),
      status: box('.status-bar'),
      left: box('.app-shell__left'),
      right: box('.app-shell__right'),
      scrollable: document.scrollingElement!.scrollHeight > innerHeight,
    };
  });
}

async function statusText(opened: OpenedPage) {
  return opened.page.locator('.status-bar__status').textContent();
}

describe('the frame', () => {
  it.each(['light', 'dark'] as const)('fills the window in %s colours', async (colorScheme) => {
    const opened = await harness.open({ colorScheme });
    const { page } = opened;
    await page.evaluate(() => document.fonts.ready);
    // Nothing has synced in a fresh profile.
    expect(await statusText(opened)).toBe('Not synced yet');

    const b = await boxes(opened);
    expect(b.title.top).toBe(0);
    expect(b.title.height).toBe(48);
    expect(b.status.height).toBe(40);
    expect(b.status.bottom).toBe(b.viewport.height);
    expect(b.left.width).toBe(240);
    expect(b.right.width).toBe(0);
    expect(b.scrollable).toBe(false);

    const look = await page.evaluate(() => ({
      body: getComputedStyle(document.body).backgroundColor,
      text: getComputedStyle(document.body).color,
      accent: getComputedStyle(document.documentElement).getPropertyValue('--qel-accent').trim(),
      inter: document.fonts.check('500 14px Inter'),
      secure: isSecureContext && typeof crypto.randomUUID === 'function',
    }));
    expect(look).toEqual({
      body: colorScheme === 'light' ? 'rgb(250, 249, 247)' : 'rgb(26, 26, 26)',
      text: colorScheme === 'light' ? 'rgb(44, 44, 44)' : 'rgb(232, 230, 227)',
      accent: '#5a8a7a',
      inter: true,
      secure: true,
    });

    // The activity column opens to its width and shows the toggle's new state.
    await page.getByRole('button', { name: 'Show activity' }).click();
    await page.waitForFunction(
      () => document.querySelector('.app-shell__right')!.getBoundingClientRect().width >= 320,
    );
    await page.screenshot({ path: artefact(`frame-${colorScheme}.png`) });
    expect(opened.problems).toEqual([]);
    await opened.close();
  });

  it('keeps the status bar in the window while the update banner shows', async () => {
    const opened = await harness.open({
      seed: {
        updateCheck: {
          updateAvailable: true,
          currentVersion: '5.7.0',
          latestVersion: '5.8.0',
          selectedAsset: { platform: 'linux', format: 'deb', url: 'https://example.invalid/q.deb', sha256: '00' },
        },
      },
    });
    const { page } = opened;
    await page.waitForSelector('.update-banner');
    const b = await boxes(opened);
    expect(b.status.bottom).toBe(b.viewport.height);
    expect(b.status.height).toBe(40);
    expect(b.scrollable).toBe(false);
    await page.screenshot({ path: artefact('frame-update-banner.png') });
    await page.getByRole('button', { name: 'View details' }).click();
    await expect.poll(() => page.locator('#settings-title').textContent()).toBe('General');
    expect(opened.problems).toEqual([]);
    await opened.close();
  });

  it('starts out paused when the engine restored a pause', async () => {
    const opened = await harness.open({ seed: { settings: { syncGlobalPaused: 'true' } } });
    await expect.poll(() => statusText(opened)).toBe('Paused');
    await opened.page.getByRole('button', { name: 'Resume', exact: true }).click();
    await expect.poll(() => statusText(opened)).toBe('Not synced yet');
    const stored = await opened.page.evaluate(() => window.__qvFake!.state.settings.syncGlobalPaused);
    expect(stored).toBe('false');
    await opened.close();
  });

  it('follows a sync that reports in while the update check still runs', async () => {
    const opened = await harness.open({ setup: "window.__qvFake.delay('update_check', 5000);" });
    const { page } = opened;
    await page.waitForFunction(() => window.__qvFake!.listenerCount('sync:progress') === 1);
    const checked = await page.evaluate(() =>
      window.__qvFake!.calls.filter((c) => c.command === 'update_check').length,
    );
    expect(checked).toBe(1);
    await page.evaluate(() =>
      window.__qvFake!.emit('sync:progress', {
        batchId: 'b1',
        syncPairId: 'p1',
        currentFile: 'report.pdf',
        direction: 'to_local',
        completed: 3,
        total: 200,
        speed: 1536 * 1024,
      }),
    );
    await expect.poll(() => statusText(opened)).toBe('Syncing... 1.5%');
    expect(await page.locator('.status-bar__speed').textContent()).toBe('↑ 0 KB/s  ↓ 1.5 MB/s');
    await opened.close();
  });

  it('opens the settings panel on Sync from the title bar and closes it on Escape', async () => {
    const opened = await harness.open({ colorScheme: 'dark' });
    const { page } = opened;
    await page.getByRole('button', { name: 'Sync settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Sync' });
    await dialog.waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: artefact('settings-dark.png') });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(opened.problems).toEqual([]);
    await opened.close();
  });
});
