// Every settings tab writing its preferences through the fake native side,
// and the update banner, in the built page under its real policy.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { artefact, Harness } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

// Screenshots wait for the tab transitions to end, or they catch the body
// on its way in.
async function settled(page: import('playwright-core').Page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity),
  );
}

const UPDATE = {
  updateAvailable: true,
  platform: 'linux',
  currentVersion: '5.7.0',
  latestVersion: '5.8.0',
  releaseNotes: '<b>Bold</b> claims\n- faster scans',
  selectedAsset: { platform: 'linux', format: 'deb', url: 'https://example.invalid/q.deb', sha256: '00' },
};

it('writes each tab’s preferences', async () => {
  const opened = await harness.open({
    seed: {
      systemInfo: {
        appName: 'Quorvane',
        appVersion: '5.7.0',
        frameworkVersion: 'WebKitGTK 2.50.6',
        backendVersion: '5.7.0',
        rcloneVersion: 'rclone v1.60.1-DEV',
        sqliteVersion: '3.40.1',
        syncStateSchemaVersion: 3,
        logsSchemaVersion: 1,
        syncStateDbPath: '/d/sync-state.db',
        logsDbPath: '/d/logs.db',
        os: 'linux',
        arch: 'x86_64',
      },
      preferences: { countdowns: { watchdogHealthNextSec: 125 } },
    },
  });
  const { page } = opened;
  const stored = () => page.evaluate(() => ({ ...window.__qvFake!.state.settings }));
  const tab = async (name: string) => {
    await page.getByRole('navigation', { name: 'Settings' }).getByRole('button', { name, exact: true }).click();
    await expect.poll(() => page.locator('#settings-title').textContent()).toBe(name);
  };
  const choose = async (select: string, option: string) => {
    await page.getByRole('combobox', { name: select }).click();
    await page.getByRole('option', { name: option, exact: true }).click();
  };

  await page.getByRole('button', { name: 'Sync settings' }).click();
  await expect.poll(() => page.locator('#settings-title').textContent()).toBe('Sync');
  await page.getByRole('radio', { name: 'Cloud to this computer' }).click();
  await expect.poll(async () => (await stored()).defaultSyncMode).toBe('one_way');

  await tab('General');
  await page.getByRole('checkbox', { name: 'Minimize to tray' }).click();
  await expect.poll(async () => (await stored()).minimizeToTray).toBe('false');

  await tab('Notifications');
  await choose('All notifications', 'Off');
  await expect
    .poll(async () => {
      const s = await stored();
      return [s.notifyOnSyncStart, s.notifyOnSyncComplete, s.notifyOnSyncError, s.notifyOnConflict, s.notifyOnRecovery];
    })
    .toEqual(['off', 'off', 'off', 'off', 'off']);

  await tab('Safety');
  const days = page.getByRole('spinbutton', { name: 'Keep deleted files for' });
  await days.fill('');
  await days.press('Tab');
  await days.fill('14');
  await days.press('Tab');
  await expect.poll(async () => (await stored()).trashRetentionDays).toBe('14');

  await tab('Recovery');
  await page.getByRole('button', { name: 'Open folder' }).first().click();
  await expect
    .poll(() => page.evaluate(() => window.__qvFake!.state.preferences.opened))
    .toEqual(['/home/user/.quorvane-trash']);

  await tab('Bandwidth');
  await page.locator('[data-limit="uploadLimitKBps"] input[type="range"]').fill('256');
  await expect.poll(async () => (await stored()).uploadLimitKBps).toBe('256');
  // The hint and the slider both tell the new limit.
  await expect.poll(() => page.getByText('256 KB/s', { exact: true }).count()).toBe(2);

  await tab('Performance');
  await expect.poll(() => page.getByText('2m 5s').count()).toBe(1);
  await page.getByRole('button', { name: 'Aggressive', exact: true }).click();
  await expect
    .poll(async () => {
      const s = await stored();
      return [s.performanceProfile, s.remoteCheckIntervalMs, s.jobPollIntervalMs, s.watcherDebounceSecs, s.watchdogHealthIntervalSecs];
    })
    .toEqual(['Aggressive', '15000', '3000', '15', '300']);
  await expect
    .poll(() => page.locator('.perf-preset[aria-pressed="true"]').allInnerTexts())
    .toEqual(['Aggressive']);
  await settled(page);
  await page.screenshot({ path: artefact('settings-performance.png') });

  await tab('Logs');
  await choose('Log level', 'Debug');
  await expect.poll(async () => (await stored()).logLevel).toBe('debug');

  await tab('Advanced');
  await page.getByText(/BLAKE3 for the files on this computer/).waitFor();
  expect(await page.getByRole('radio', { name: 'xxHash' }).count()).toBe(0);

  await tab('CLI');
  await expect.poll(() => page.getByTestId('install-command').textContent()).toBe('/usr/bin/quorvane install');
  await page.getByRole('button', { name: 'Install Automatically' }).click();
  await expect.poll(() => page.getByText('CLI alias installed').count()).toBe(1);

  await tab('About');
  await expect.poll(() => page.getByText('rclone v1.60.1-DEV').count()).toBe(1);
  await expect.poll(() => page.getByText('3.40.1').count()).toBe(1);
  await settled(page);
  await page.screenshot({ path: artefact('settings-about.png') });

  expect(opened.problems).toEqual([]);
  await opened.close();
});

it('offers the update, shows its notes as text and downloads once at a time', async () => {
  const opened = await harness.open({
    seed: { updateCheck: UPDATE },
    setup: "window.__qvFake.hang('update_download_and_open', 1);",
  });
  const { page } = opened;
  const banner = page.locator('.update-banner');
  await expect.poll(() => banner.textContent()).toContain('Quorvane 5.8.0 is ready to download. You are currently on 5.7.0.');

  await page.getByRole('button', { name: 'Download update' }).click();
  const busy = page.getByRole('button', { name: 'Downloading…' });
  await expect.poll(() => busy.isDisabled()).toBe(true);
  await busy.click({ force: true });
  const downloads = () =>
    page.evaluate(() => window.__qvFake!.calls.filter((c) => c.command === 'update_download_and_open').length);
  expect(await downloads()).toBe(1);

  await page.getByRole('button', { name: 'View details' }).click();
  await expect.poll(() => page.locator('#settings-title').textContent()).toBe('General');
  const notes = page.locator('.update-card__notes-text');
  expect(await notes.textContent()).toBe(UPDATE.releaseNotes);
  expect(await notes.locator('b').count()).toBe(0);
  await settled(page);
  await page.screenshot({ path: artefact('settings-general-update.png') });

  expect(await downloads()).toBe(1);
  expect(opened.problems).toEqual([]);
  await opened.close();
});
