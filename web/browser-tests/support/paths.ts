/// <reference types="node" />
import { resolve } from 'node:path';

export const WEB_DIR = resolve(import.meta.dirname, '../..');
// Test artefacts (git-ignored): the page built for the run, the fake backend
// bundle and the screenshots.
export const RESULTS_DIR = resolve(WEB_DIR, 'test-results');
export const PAGE_DIR = resolve(RESULTS_DIR, '.page');
export const FAKE_BUNDLE = resolve(RESULTS_DIR, '.fake-backend/fake-backend.js');
export const CHROMIUM = process.env.QV_CHROMIUM ?? '/usr/bin/chromium';
