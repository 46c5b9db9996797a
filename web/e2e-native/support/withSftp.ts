// One test file's program and loopback SFTP server: the server starts first
// so it is listening by the time a flow adds an account for it, and stops
// last, after the program, even when ending the program fails.
//
//   const { program, server } = programWithSftp();
//   it('...', async () => {
//     const sftp = server();                // started by now
//     await addSftpAccount(program, sftp, 'Name');
//   });
import { afterAll, beforeAll } from 'vitest';
import { Program } from './program';
import { SftpServer } from './sftp';

export interface ProgramWithSftp {
  program: Program;
  // The running server; only inside tests and hooks of the file.
  server: () => SftpServer;
}

// `beforeEnd` runs while the program is still up (a last screenshot, say).
export function programWithSftp(beforeEnd?: (program: Program) => Promise<void>): ProgramWithSftp {
  const program = new Program();
  let running: SftpServer | null = null;
  beforeAll(async () => {
    running = await SftpServer.start();
    await program.start();
  });
  afterAll(async () => {
    try {
      await beforeEnd?.(program);
      await program.dispose();
    } finally {
      await running?.stop();
    }
  });
  return {
    program,
    server: () => {
      if (running === null) throw new Error('the SFTP server is not running');
      return running;
    },
  };
}
