// The real program in its web view, driven through WebKitWebDriver. Not part
// of `npm run test:ci`: it needs the built executable, a display, a session
// bus and a keyring. ctest runs it under scripts/with-desktop-env.sh as
// `web_e2e_native`; by hand:
//   QV_E2E_BINARY=build/quorvane scripts/with-desktop-env.sh npm --prefix web run test:native
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { FLOW_MS, HOOK_MS } from './support/deadlines';

export default defineConfig({
  root: fileURLToPath(new URL('..', import.meta.url)),
  test: {
    name: 'native',
    environment: 'node',
    include: ['e2e-native/**/*.e2e.test.ts'],
    // One program at a time: they share the display and the session bus name.
    fileParallelism: false,
    testTimeout: FLOW_MS,
    hookTimeout: HOOK_MS,
    reporters: ['default', './scripts/summary-reporter.ts'],
  },
});
