// An SFTP account added through the dialog, a remote folder mapped to a local
// folder from the folder tree, and a sync that brings its files to disk: the
// real program against `rclone serve sftp` on 127.0.0.1.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';
import { START_MS } from './support/deadlines';
import { byCss, byLabel, byText } from './support/program';
import { addSftpAccount, tickState } from './support/accounts';
import { confirmPlans } from './support/sync';
import { programWithSftp } from './support/withSftp';

const SYNC_WAIT_MS = START_MS;

const { program, server } = programWithSftp();

it('adds an SFTP account, maps a remote folder and syncs its files to disk', async () => {
  const sftp = server();
  mkdirSync(join(sftp.root, 'Photos', '2024'), { recursive: true });
  writeFileSync(join(sftp.root, 'Photos', 'beach.txt'), 'sand and sea\n');
  writeFileSync(join(sftp.root, 'Photos', '2024', 'june.txt'), 'summer\n');
  mkdirSync(join(sftp.root, 'Other'));
  writeFileSync(join(sftp.root, 'Other', 'skip.txt'), 'not mapped\n');

  await addSftpAccount(program, sftp, "Mom's Server");

  // The new account shows its folders in the explorer.
  await program.click(byLabel("Mom's Server"));
  await program.find(byLabel('Sync Photos'));
  await program.find(byLabel('Sync Other'));
  await program.click(byLabel('Sync Photos'));

  const local = join(program.root, 'home', 'Sync', 'Photos');
  mkdirSync(local, { recursive: true });
  await program.type(byCss('.mapping__input'), local);
  await program.click(byText('Map & Sync', 'button'));
  await program.waitFor(async () => (await tickState(program, 'Photos')) === 'true', 'Photos ticked');

  // The first sync's plan waits for the user: nothing is on disk before Confirm.
  await program.find(byText('Review sync — Photos'));
  const beach = join(local, 'beach.txt');
  const june = join(local, '2024', 'june.txt');
  expect(existsSync(beach) || existsSync(june)).toBe(false);
  await program.screenshot('sync-sftp-plan');
  await confirmPlans(program, SYNC_WAIT_MS);
  await program.waitFor(
    async () => existsSync(beach) && existsSync(june),
    () => `the files on disk\n${program.log().slice(-3000)}`,
    SYNC_WAIT_MS,
  );
  expect(readFileSync(beach, 'utf8')).toBe('sand and sea\n');
  expect(readFileSync(june, 'utf8')).toBe('summer\n');
  expect(existsSync(join(local, 'skip.txt'))).toBe(false);
  expect(existsSync(join(program.root, 'home', 'Sync', 'Other'))).toBe(false);
  // The remote keeps what it had.
  expect(readFileSync(join(sftp.root, 'Other', 'skip.txt'), 'utf8')).toBe('not mapped\n');
  await program.screenshot('sync-sftp');
});
