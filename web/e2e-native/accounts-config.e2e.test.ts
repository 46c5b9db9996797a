// The real program with an rclone configuration file rclone cannot read: the
// accounts list says so with the file's path, the real native text is behind
// Details, and the file is left as it was.
/// <reference types="node" />
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { byCss, byText, Program } from './support/program';

const GARBAGE = 'this is not\n[[[ a configuration\n';
const NOTICE = byCss('.account-sidebar .config-notice');

const program = new Program();
beforeAll(() => program.start());
afterAll(() => program.dispose());

it('says in the accounts list that the rclone configuration file could not be read', async () => {
  // The first start made the file; it is damaged while the program is down.
  await program.stop();
  const config = join(program.dataDir, 'rclone', 'rclone.conf');
  mkdirSync(dirname(config), { recursive: true });
  writeFileSync(config, GARBAGE);
  await program.start();

  const summary = `The rclone configuration file could not be read: ${config}`;
  await program.waitFor(
    async () => (await program.textOf(NOTICE)).includes(summary),
    `the accounts list reading "${summary}"`,
  );
  expect(await program.textOf(NOTICE)).toContain('Quorvane has not changed the file');
  await program.click(byText('Details', 'button'));
  await program.waitFor(
    async () => (await program.textOf(byCss('.config-notice pre'))).includes('could not parse line'),
    "rclone's own words behind Details",
  );
  await program.screenshot('accounts-config-unreadable');
  expect(readFileSync(config, 'utf8')).toBe(GARBAGE);
});
