// Loopback helpers shared by the program and the SFTP server harnesses.
/// <reference types="node" />
import { connect, createServer } from 'node:net';

export const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

// A port free on 127.0.0.1 just now (the system picks it).
export async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => done(port));
    });
  });
}

// Whether something accepts connections on 127.0.0.1:`port`.
export function listening(port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      done(true);
    });
    socket.once('error', () => done(false));
  });
}
