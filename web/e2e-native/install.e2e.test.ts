// The program as installed: `cmake --install` into a temporary DESTDIR with
// the prefix /usr, so the tree is not where its prefix says, and the
// executable started from there. A desktop notification it sends reaches the
// session's notification daemon carrying the application icon from its own
// install tree.
/// <reference types="node" />
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { Program } from './support/program';

const BUILD_DIR = process.env.QV_BUILD_DIR;
const CMAKE = process.env.QV_CMAKE ?? 'cmake';

interface DunstField {
  data: string;
}
type DunstEntry = Record<string, DunstField>;

// What the session's daemon (dunst) has shown, newest first.
function shownNotifications(): DunstEntry[] {
  execFileSync('dunstctl', ['close-all']);
  const history = JSON.parse(execFileSync('dunstctl', ['history'], { encoding: 'utf8' })) as {
    data: DunstEntry[][];
  };
  return history.data.flat();
}

const destdir = mkdtempSync(join(process.env.QV_DESKTOP_ENV_ROOT ?? tmpdir(), 'qv-destdir-'));
const installedIcon = join(destdir, 'usr/share/quorvane/icons/128x128.png');
let program: Program;

beforeAll(async () => {
  if (!BUILD_DIR) throw new Error('QV_BUILD_DIR must name the build tree to install');
  execFileSync(CMAKE, ['--install', BUILD_DIR, '--prefix', '/usr'], {
    env: { ...process.env, DESTDIR: destdir },
    stdio: 'pipe',
  });
  program = new Program({ binary: join(destdir, 'usr/bin/quorvane') });
  await program.start();
});

afterAll(async () => {
  await program?.dispose();
  rmSync(destdir, { recursive: true, force: true });
});

it('sends its desktop notifications with the icon of its own install tree', async () => {
  expect(existsSync(installedIcon)).toBe(true);
  const title = `Installed ${process.pid}-${Date.now()}`;
  const sent = await program.invoke<boolean>('notify_send_linux', { title, body: 'icon check' });
  expect(sent).toBe(true);

  const shown = await program.waitFor(
    async () => shownNotifications().find((n) => n.summary?.data === title),
    'the notification in the daemon history',
  );
  expect(shown.icon_path?.data).toBe(installedIcon);
});
