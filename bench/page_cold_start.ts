// How long the real program takes from its start until its page is usable,
// on a first start (fresh home folder: databases created, worker started)
// and on restarts with the same home. Prints where the time goes: before the
// page is loaded (process, GTK, web view, native start-up), loading the page,
// and from the loaded page until the frame is usable. A measurement, never a
// test: run it through bench/page-cold-start.
import { performance } from 'node:perf_hooks';
import { Program } from '../web/e2e-native/support/program';

interface Figures {
  start: string;
  // From asking the driver for a session until the page shows the frame,
  // the status bar and the account list.
  usableMs: number;
  // The page's own clock, from its navigation.
  pageLoadedMs: number;
  pageUsableMs: number;
}

// The frame is usable once the title bar, the status bar's text and the
// account list's first answer (rows or the empty text) are on screen.
const USABLE = `return (() => {
  const status = document.querySelector('.status-bar__status')?.textContent?.trim() ?? '';
  const accounts = document.querySelector('.account-sidebar .account-item, .account-sidebar__empty');
  if (!document.querySelector('.title-bar') || status === '' || !accounts) return null;
  const nav = performance.getEntriesByType('navigation')[0];
  return { loaded: nav ? nav.domContentLoadedEventEnd : -1, usable: performance.now() };
})();`;

async function measure(program: Program, start: string, restart: boolean): Promise<Figures> {
  const began = performance.now();
  if (restart) await program.restart();
  else await program.start();
  for (;;) {
    const page = await program.session.execute<{ loaded: number; usable: number } | null>(USABLE);
    if (page) {
      return {
        start,
        usableMs: performance.now() - began,
        pageLoadedMs: page.loaded,
        pageUsableMs: page.usable,
      };
    }
  }
}

async function main() {
  const runs = Number(process.argv[2] ?? '3');
  const rows: Figures[] = [];
  for (let run = 1; run <= runs; run += 1) {
    const program = new Program({ timeouts: { pageReadyMs: 120_000, sessionMs: 120_000 } });
    try {
      rows.push(await measure(program, `first start ${run}`, false));
      rows.push(await measure(program, `restart ${run}`, true));
    } finally {
      await program.dispose();
    }
  }
  const ms = (n: number) => `${Math.round(n).toLocaleString('en')} ms`.padStart(10);
  console.log(`${'start'.padEnd(16)}${'to usable'.padStart(10)}${'page loaded'.padStart(13)}${'page usable'.padStart(13)}${'before page'.padStart(13)}`);
  for (const r of rows) {
    const before = r.usableMs - r.pageUsableMs;
    console.log(`${r.start.padEnd(16)}${ms(r.usableMs)}${ms(r.pageLoadedMs).padStart(13)}${ms(r.pageUsableMs).padStart(13)}${ms(before).padStart(13)}`);
  }
}

main().catch((error: unknown) => {
  console.error(error);
  process.exit(1);
});
