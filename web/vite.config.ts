import { svelte } from '@sveltejs/vite-plugin-svelte';
import { version as viteVersion } from 'vite';
import { defineConfig } from 'vitest/config';

export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  // The About tab names the build tool's version the page was built with.
  define: { __QV_VITE_VERSION__: JSON.stringify(viteVersion) },
  // Unit tests mount components in jsdom, which needs Svelte's browser build.
  // The browser tests build the page in production mode, exactly as it ships.
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The window's web view is a current WebKit: no legacy syntax, and no
    // module-preload polyfill to carry.
    target: 'es2022',
    modulePreload: { polyfill: false },
  },
  test: {
    restoreMocks: true,
    // No retries: a test that fails once is a fault to see, not to hide.
    projects: [
      {
        // Stores, components and the bridge in jsdom, the native side faked.
        extends: true,
        test: {
          name: 'unit',
          environment: 'jsdom',
          include: ['src/**/*.test.ts', 'tests/**/*.test.ts'],
          setupFiles: ['tests/support/setup.ts'],
          // A loaded two-core CI machine takes a while to set up jsdom.
          testTimeout: 15_000,
        },
      },
      {
        // The built page in Debian's Chromium, over the fake backend.
        test: {
          name: 'browser',
          environment: 'node',
          include: ['browser-tests/**/*.browser.test.ts'],
          globalSetup: ['browser-tests/support/globalSetup.ts'],
          fileParallelism: false,
          // Whole flows through several dialogs; a loaded two-core CI machine is slow.
          testTimeout: 90_000,
          hookTimeout: 120_000,
        },
      },
    ],
  },
}));
