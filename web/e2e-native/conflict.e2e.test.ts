// A real conflict on a real pair, decided from the page, and an undo of the
// sync that applied the decision: the real program against an SFTP server on
// 127.0.0.1.
import { existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';
import { addSftpAccount, tickState } from './support/accounts';
import { FLOW_MS, START_MS } from './support/deadlines';
import { byCss, byLabel, byText } from './support/program';
import { confirmPlans } from './support/sync';
import { programWithSftp } from './support/withSftp';

const SYNC_WAIT_MS = START_MS;
const LOCAL_EDIT = 'local edit\n';
const REMOTE_EDIT = 'the remote edit\n';
const CONFLICT = byCss('.activity-feed__conflict-path');
const SYNC_NOW = byText('Sync Now', 'button');

const { program, server } = programWithSftp(async (p) => {
  await p.screenshot('conflict-end').catch(() => undefined);
});

const read = (path: string) => (existsSync(path) ? readFileSync(path, 'utf8') : null);

// Sync Now stays busy until every running batch has ended: a click before
// that would start nothing.
async function syncIdle(): Promise<void> {
  await program.waitFor(
    async () => {
      const [id] = await program.findAll(SYNC_NOW);
      return id !== undefined && (await program.execute<boolean>('return !arguments[0].disabled;', program.element(id)));
    },
    'Sync Now ready',
    SYNC_WAIT_MS,
  );
}

async function syncNow(): Promise<void> {
  await syncIdle();
  await program.click(SYNC_NOW);
  await confirmPlans(program, SYNC_WAIT_MS);
}

async function waitForContent(path: string, content: string | null, what: string) {
  await program.waitFor(
    async () => read(path) === content,
    () => `${what} (${path}: ${JSON.stringify(read(path))})\n${program.log().slice(-3000)}`,
    SYNC_WAIT_MS,
  );
}

it('resolves a real conflict from the page, and an undo deletes nothing on the remote', async () => {
  const sftp = server();
  const remoteDir = join(sftp.root, 'Docs');
  mkdirSync(remoteDir);
  writeFileSync(join(remoteDir, 'doc.txt'), 'first\n');

  await addSftpAccount(program, sftp, 'Conflict Server');
  await program.click(byLabel('Conflict Server'));
  await program.click(byLabel('Sync Docs'));
  const local = join(program.root, 'home', 'Docs');
  await program.type(byCss('.mapping__input'), local);
  await program.click(byText('Map & Sync', 'button'));
  await program.waitFor(async () => (await tickState(program, 'Docs')) === 'true', 'Docs ticked');
  // Map & Sync's plan: the first sync brings the file down.
  await program.find(byText('Review sync — Docs'));
  await confirmPlans(program, SYNC_WAIT_MS);

  // Conflicts are left to the user; replaced files keep a version, so an
  // undo can bring them back.
  await program.click(byLabel('Sync Settings'));
  await program.click(byText('Ask me', 'span'));
  await program.click(byText('File Versioning', 'span'));
  await program.waitFor(async () => {
    const [pair] = await program.invoke<{ conflictResolution: string; versioningEnabled: boolean }[]>(
      'sync_pair_list',
      {},
    );
    return pair?.conflictResolution === 'manual' && pair.versioningEnabled;
  }, 'the pair asking on conflicts and keeping versions');
  await program.click(byText('Close', 'button'));

  await syncNow();
  await waitForContent(join(local, 'doc.txt'), 'first\n', 'the first sync');
  await syncIdle();

  // Both sides change the file.
  writeFileSync(join(local, 'doc.txt'), LOCAL_EDIT);
  writeFileSync(join(remoteDir, 'doc.txt'), REMOTE_EDIT);
  const later = new Date(Date.now() + 60_000);
  utimesSync(join(remoteDir, 'doc.txt'), later, later);
  await syncNow();

  if ((await program.findAll(byLabel('Show activity'))).length > 0) {
    await program.click(byLabel('Show activity'));
  }
  await program.click(byText('Conflicts', 'button'));
  let listed: unknown = null;
  await program.waitFor(
    async () => {
      listed = await program.invoke('sync_list_conflicts', {});
      const paths = await program.execute<string[]>(
        "return [...document.querySelectorAll('.activity-feed__conflict-path')].map((e) => e.textContent.trim());",
      );
      if (paths.includes('doc.txt')) return true;
      // The list follows the scan's events; a click on the tab fetches it again.
      await program.click(byText('Conflicts', 'button'));
      return false;
    },
    () => `the conflict listed (native list: ${JSON.stringify(listed)})\n${program.log().slice(-1500)}`,
    SYNC_WAIT_MS,
  );
  // Nothing was decided for the user.
  expect(read(join(local, 'doc.txt'))).toBe(LOCAL_EDIT);
  expect(read(join(remoteDir, 'doc.txt'))).toBe(REMOTE_EDIT);

  await program.click(CONFLICT);
  // Each column is its own side.
  expect(await program.textOf(byCss('td[data-side="local"]'))).toBe(`${LOCAL_EDIT.length} B`);
  expect(await program.textOf(byCss('td[data-side="remote"]'))).toBe(`${REMOTE_EDIT.length} B`);
  await program.screenshot('conflict-resolver');
  // The choice is applied at once, by a sync whose plan is shown first; that
  // sync also brings a new remote file.
  writeFileSync(join(remoteDir, 'extra.txt'), 'extra\n');
  await program.click(byText('Keep Remote', 'button'));
  await program.waitForGone(byCss('td[data-side="local"]'));
  await program.find(byText('Review sync — Docs'));
  await confirmPlans(program, SYNC_WAIT_MS);
  await waitForContent(join(local, 'doc.txt'), REMOTE_EDIT, 'the remote side kept');
  await waitForContent(join(local, 'extra.txt'), 'extra\n', 'the new remote file');
  await syncIdle();
  expect(read(join(remoteDir, 'doc.txt'))).toBe(REMOTE_EDIT);

  // Undo that sync: the local edit comes back, the downloaded file goes.
  await program.click(byLabel('Sync settings'));
  await program.click(byText('Safety', 'span'));
  // The tab body slides in: a click during the slide can miss, so click
  // until the confirmation is up.
  await program.waitFor(async () => {
    if ((await program.findAll(byText('Confirm Undo'))).length > 0) return true;
    await program.session.click(await program.find(byText('Undo Last Sync', 'button')));
    return false;
  }, 'the undo confirmation');
  await program.click(byText('Undo', 'button'));
  const result = await program.textOf(byCss('.undo-panel__result'));
  expect(result).toBe('2 reversed, 0 failed');
  expect(read(join(local, 'doc.txt'))).toBe(LOCAL_EDIT);
  expect(existsSync(join(local, 'extra.txt'))).toBe(false);
  await program.click(byLabel('Close settings'));

  // The next sync deletes nothing on the remote: the undone download is not
  // taken for a local deletion.
  const pairs = await program.invoke<{ id: string }[]>('sync_pair_list', {});
  const preview = await program.invoke<{ totalDeletes: number }>('sync_start', {
    pairId: pairs[0].id,
    triggerSource: 'manual',
  });
  expect(preview.totalDeletes).toBe(0);
  await syncNow();
  await waitForContent(join(local, 'extra.txt'), 'extra\n', 'the remote file downloaded again');
  expect(read(join(remoteDir, 'extra.txt'))).toBe('extra\n');
  expect(existsSync(join(remoteDir, 'doc.txt'))).toBe(true);
}, FLOW_MS);
