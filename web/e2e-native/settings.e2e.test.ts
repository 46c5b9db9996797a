// The Bandwidth and About tabs against the real native side: a limit set on
// the page reaches the running rclone worker, and About shows the versions of
// the rclone and SQLite the program really uses.
/// <reference types="node" />
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { START_MS } from './support/deadlines';
import { byCss, byLabel, byText, Program } from './support/program';
import { RCLONE } from './support/sftp';

const UPLOAD_SLIDER = byCss('[data-limit="uploadLimitKBps"] input[type="range"]');
const RIGHT = '\uE014';
const WORKER_WAIT_MS = START_MS;

interface BwLimit {
  rate: string;
  bytesPerSecondTx: number;
  bytesPerSecondRx: number;
}

const program = new Program();
beforeAll(() => program.start());
afterAll(() => program.dispose());

// What the program's own rclone worker answers on its remote control, through
// the connection details it writes for its terminal client.
async function workerBwLimit(): Promise<BwLimit> {
  const ipc = JSON.parse(readFileSync(join(program.dataDir, '.quorvane-ipc.json'), 'utf8')) as {
    port: number;
    user: string;
    pass: string;
  };
  const auth = Buffer.from(`${ipc.user}:${ipc.pass}`).toString('base64');
  const answer = await fetch(`http://127.0.0.1:${ipc.port}/core/bwlimit`, {
    method: 'POST',
    headers: { Authorization: `Basic ${auth}`, 'Content-Type': 'application/json' },
    body: '{}',
  });
  if (!answer.ok) throw new Error(`core/bwlimit: ${answer.status}`);
  return (await answer.json()) as BwLimit;
}

async function openTab(label: string): Promise<void> {
  if ((await program.findAll(byLabel('Close settings'))).length === 0) {
    await program.click(byLabel('Sync settings'));
  }
  await program.click(byText(label, 'span'));
}

it('sends the bandwidth limit set on the page to the real rclone worker', async () => {
  await openTab('Bandwidth');
  // Four steps of 128 KB/s from "Unlimited".
  await program.type(UPLOAD_SLIDER, RIGHT.repeat(4), { clear: false });
  await program.waitForText(byCss('[data-limit="uploadLimitKBps"] strong'), '512 KB/s');
  await program.waitFor(
    async () => (await program.invoke<Record<string, string>>('settings_get_all')).uploadLimitKBps === '512',
    'the limit stored',
  );

  // No worker runs yet: the one started on demand takes the stored limit.
  // Browsing a remote starts it (no such remote here: only the start counts).
  await program.invoke('sync_folder_tree', { remote: 'nosuch:', path: '' }).catch(() => null);
  let limit = await program.waitFor(workerBwLimit, 'the worker answering', WORKER_WAIT_MS);
  expect(limit).toMatchObject({ rate: '512Ki:off', bytesPerSecondTx: 512 * 1024 });

  // A change while it runs reaches it at once.
  await program.type(UPLOAD_SLIDER, RIGHT, { clear: false });
  await program.waitForText(byCss('[data-limit="uploadLimitKBps"] strong'), '640 KB/s');
  limit = await program.waitFor(async () => {
    const now = await workerBwLimit();
    return now.bytesPerSecondTx === 640 * 1024 ? now : false;
  }, 'the new limit on the worker');
  expect(limit.rate).toBe('640Ki:off');
});

it('shows the real rclone and SQLite versions in About', async () => {
  const rclone = /^rclone (v\S+)/m.exec(execFileSync(RCLONE, ['version'], { encoding: 'utf8' }))![1];
  const sqlite = execFileSync('python3', ['-c', 'import sqlite3; print(sqlite3.sqlite_version)'], {
    encoding: 'utf8',
  }).trim();
  await openTab('About');
  const versions = await program.waitFor(async () => {
    const rows = await program.execute<Record<string, string>>(`
      const out = {};
      for (const dt of document.querySelectorAll('.about-grid dt')) out[dt.textContent.trim()] = dt.nextElementSibling?.textContent.trim();
      return out;`);
    return rows.rclone ? rows : false;
  }, 'the About tab');
  expect(versions.rclone).toContain(rclone);
  expect(versions.SQLite).toBe(sqlite);
  await program.screenshot('about');
});
