// Ends a test run with the one line CI reads: "N passed, N failed" (with
// ", N skipped" when any were skipped). A test file that failed to load and
// an error outside any test each count as one failure, so a broken suite can
// never read as green. Tests that passed only on a retry are listed under
// "Needed a retry:". With QV_TEST_TIMES set, each test's seconds and name are
// appended to that file, one "SECS<TAB>NAME" a line (scripts/dev ranks them).
import { appendFileSync } from 'node:fs';
import type { Reporter, SerializedError, TestModule } from 'vitest/node';

export default class SummaryReporter implements Reporter {
  onTestRunEnd(
    testModules: ReadonlyArray<TestModule>,
    unhandledErrors: ReadonlyArray<SerializedError>,
  ): void {
    let passed = 0;
    let failed = 0;
    let skipped = 0;
    const retried: string[] = [];
    const times: string[] = [];
    for (const module of testModules) {
      let failedHere = 0;
      for (const test of module.children.allTests()) {
        const state = test.result().state;
        const diagnostic = test.diagnostic();
        if (diagnostic) {
          const seconds = (diagnostic.duration / 1000).toFixed(2);
          times.push(`${seconds}\t${module.relativeModuleId} > ${test.fullName}`);
          if (state === 'passed' && diagnostic.retryCount > 0) retried.push(test.fullName);
        }
        if (state === 'passed') passed += 1;
        else if (state === 'failed') failedHere += 1;
        else if (state === 'skipped') skipped += 1;
      }
      if (failedHere === 0 && (module.state() === 'failed' || module.errors().length > 0)) {
        failedHere = 1;
      }
      failed += failedHere;
    }
    failed += unhandledErrors.length;
    const timesFile = process.env.QV_TEST_TIMES;
    if (timesFile && times.length > 0) appendFileSync(timesFile, `${times.join('\n')}\n`);
    if (retried.length > 0) {
      process.stdout.write(`Needed a retry:\n${retried.map((name) => `  ${name}\n`).join('')}`);
    }
    const tail = skipped > 0 ? `, ${skipped} skipped` : '';
    process.stdout.write(`${passed} passed, ${failed} failed${tail}\n`);
  }
}
