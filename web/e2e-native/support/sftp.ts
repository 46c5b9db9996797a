// A real SFTP server on 127.0.0.1 for flows that add an SFTP account: rclone
// serving a temporary folder, with a user and password made for the run.
//
//   const server = await SftpServer.start();
//   // add an account with host 127.0.0.1, server.port, server.user, server.pass
//   // ... files then arrive under server.root
//   await server.stop();
/// <reference types="node" />
import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { POLL_MS, START_MS } from './deadlines';
import { freePort, listening, sleep } from './loopback';

export const RCLONE = process.env.QV_RCLONE ?? '/usr/bin/rclone';

export class SftpServer {
  private constructor(
    private readonly home: string,
    readonly port: number,
    readonly user: string,
    readonly pass: string,
    private readonly process: ChildProcess,
    private readonly exited: Promise<void>,
  ) {}

  // The folder the server shows as its root.
  get root(): string {
    return join(this.home, 'root');
  }

  // What rclone wrote (for a failing flow's message).
  log(): string {
    return readFileSync(join(this.home, 'serve.log'), 'utf8');
  }

  static async start(): Promise<SftpServer> {
    const home = await mkdtemp(join(process.env.QV_DESKTOP_ENV_ROOT ?? tmpdir(), 'qv-sftp-'));
    mkdirSync(join(home, 'root'));
    // rclone's own configuration and host key stay in the temporary folder.
    writeFileSync(join(home, 'rclone.conf'), '');
    const port = await freePort();
    const log = openSync(join(home, 'serve.log'), 'w');
    const user = 'quorvane-e2e';
    const pass = randomBytes(12).toString('hex');
    let child: ChildProcess;
    try {
      child = spawn(
        RCLONE,
        [
          'serve', 'sftp', join(home, 'root'),
          '--addr', `127.0.0.1:${port}`,
          '--user', user,
          '--pass', pass,
          '--config', join(home, 'rclone.conf'),
          '--cache-dir', join(home, 'cache'),
          // Flows change the served folder directly: list it afresh every time.
          '--dir-cache-time', '0s',
        ],
        { stdio: ['ignore', log, log], env: { ...process.env, HOME: home } },
      );
    } finally {
      closeSync(log);
    }
    const exited = new Promise<void>((done) => child.once('exit', () => done()));
    const server = new SftpServer(home, port, user, pass, child, exited);
    const deadline = Date.now() + START_MS;
    while (!(await listening(port))) {
      if (child.exitCode !== null || Date.now() >= deadline) {
        const why =
          child.exitCode !== null
            ? `it exited with status ${child.exitCode}`
            : `not within ${START_MS} ms`;
        const log = server.log();
        await server.stop();
        throw new Error(`rclone serve sftp did not listen on 127.0.0.1:${port}: ${why}\n${log}`);
      }
      await sleep(POLL_MS);
    }
    return server;
  }

  async stop(): Promise<void> {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill('SIGTERM');
      await this.exited;
    }
    await rm(this.home, { recursive: true, force: true });
  }
}
