// The fake backend answers every contract fixture the way the fixture says
// the native side does.
/// <reference types="node" />
import { readdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { FakeBackend, type FakeSeed } from './backend';

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: string;
}

interface Call {
  command: string;
  args: Record<string, unknown>;
  reply: Envelope;
}

interface Case extends Call {
  name: string;
  seed?: FakeSeed;
  events?: Array<{ event: string; payload: unknown }>;
  then?: Call[];
}

const dir = resolve(import.meta.dirname, '../../contract');
const files = readdirSync(dir).filter((f) => f.endsWith('.json'));

async function envelope(backend: FakeBackend, call: Call): Promise<Envelope> {
  try {
    const value = await backend.invoke(call.command, call.args);
    return { ok: true, value: value ?? null };
  } catch (error) {
    return { ok: false, error: error as string };
  }
}

describe('contract fixtures', () => {
  it('are there', () => {
    expect(files.length).toBeGreaterThan(0);
  });

  for (const file of files) {
    const { area, cases } = JSON.parse(readFileSync(resolve(dir, file), 'utf8')) as {
      area: string;
      cases: Case[];
    };
    describe(area, () => {
      it.each(cases.map((c) => [c.name, c] as const))('%s', async (_name, c) => {
        const backend = new FakeBackend(c.seed);
        expect(await envelope(backend, c)).toEqual(c.reply);
        if (c.events) expect(backend.emitted).toEqual(c.events);
        for (const next of c.then ?? []) {
          expect(await envelope(backend, next), next.command).toEqual(next.reply);
        }
      });
    });
  }
});
