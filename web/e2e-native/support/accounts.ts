// Adding an SFTP account the way a user does: the sidebar's "+", the SFTP
// card, the credentials, Connect and Done.
import { START_MS } from './deadlines';
import { byCss, byLabel, byText, type Program } from './program';
import type { SftpServer } from './sftp';

// Creating the remote starts the rclone worker first.
export const CONNECT_WAIT_MS = START_MS;

export async function addSftpAccount(
  program: Program,
  server: SftpServer,
  name: string,
): Promise<void> {
  await program.click(byLabel('Add account'));
  await program.click(byText('SFTP', 'span'));
  await program.type(byCss('#account-name'), name);
  await program.type(byCss('#sftp-host'), '127.0.0.1');
  await program.type(byCss('#sftp-port'), String(server.port));
  await program.type(byCss('#sftp-username'), server.user);
  await program.type(byCss('#sftp-password'), server.pass);
  await program.click(byText('Connect', 'button'));
  await program.waitFor(
    async () => {
      if ((await program.findAll(byText('Account added successfully!'))).length > 0) return true;
      const alert = await program.findAll(byCss('.add-modal__error'));
      if (alert.length > 0) throw new Error(await program.session.text(alert[0]));
      return false;
    },
    () => `the account added\n${program.log().slice(-3000)}`,
    CONNECT_WAIT_MS,
  );
  await program.click(byText('Done', 'button'));
  await program.waitForGone(byText('Account added successfully!'));
}

// The tick box of a folder-tree entry: "true", "false" or "mixed".
export async function tickState(program: Program, name: string): Promise<string | null> {
  return program.execute<string | null>(
    'return document.querySelector(arguments[0])?.getAttribute("aria-checked") ?? null;',
    `[aria-label=${JSON.stringify(`Sync ${name}`)}]`,
  );
}
