// The folder tree over a real remote: the real program lists an SFTP server's
// folders level by level, and ticking a sub-folder maps exactly that folder.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';
import { addSftpAccount, tickState } from './support/accounts';
import { byCss, byLabel, byText } from './support/program';
import { programWithSftp } from './support/withSftp';

interface Pair {
  remotePath: string;
  localPath: string;
  isActive: boolean;
}

const { program, server } = programWithSftp();

it('browses a real remote and ticks one of its sub-folders', async () => {
  const sftp = server();
  mkdirSync(join(sftp.root, 'Projects', 'alpha'), { recursive: true });
  mkdirSync(join(sftp.root, 'Projects', 'beta'));
  writeFileSync(join(sftp.root, 'Projects', 'alpha', 'plan.txt'), 'plan\n');
  writeFileSync(join(sftp.root, 'notes.txt'), 'top level\n');

  await addSftpAccount(program, sftp, 'Tree Server');
  await program.click(byLabel('Tree Server'));

  // The root level: a folder and a file, nothing ticked.
  await program.find(byLabel('Sync Projects'));
  await program.find(byLabel('Sync notes.txt'));
  expect(await tickState(program, 'Projects')).toBe('false');

  // The next level is listed only when the folder opens.
  expect(await program.findAll(byLabel('Sync alpha'))).toEqual([]);
  await program.click(byLabel('Expand Projects'));
  await program.find(byLabel('Sync alpha'));
  await program.find(byLabel('Sync beta'));

  await program.click(byLabel('Sync alpha'));
  await program.waitForText(byCss('.mapping__cloud'), 'Tree Server / Projects/alpha');
  const local = join(program.root, 'home', 'alpha');
  await program.type(byCss('.mapping__input'), local);
  await program.click(byText('Map & Sync', 'button'));

  // Its plan cancelled, the folder stays mapped and nothing came down.
  await program.find(byText('Review sync — alpha'));
  await program.waitForGone(byText('Map folder to local directory'));
  await program.click(byText('Cancel', 'button'));
  await program.waitForGone(byText('Review sync — alpha'));
  expect(existsSync(join(local, 'plan.txt'))).toBe(false);
  await program.waitFor(async () => (await tickState(program, 'alpha')) === 'true', 'alpha ticked');
  expect(await tickState(program, 'beta')).toBe('false');
  expect(await tickState(program, 'Projects')).toBe('mixed');
  const pairs = await program.invoke<Pair[]>('sync_pair_list', {});
  expect(pairs.map((p) => ({ remote: p.remotePath.split(':')[1], local: p.localPath, on: p.isActive })))
    .toEqual([{ remote: 'Projects/alpha', local, on: true }]);
  await program.screenshot('folder-tree');
});
