import { describe, expect, it } from 'vitest';
import { completionNoticeBody, labelFromPath } from '../../src/lib/syncNotices';

describe('completion notice body', () => {
  it.each([
    [{ totalFiles: 5, fileNames: ['a', 'b', 'c'], accountName: 'Work' }, 'docs', 'Work · a, b +3 more — synced'],
    [{ totalFiles: 0, accountName: 'Work' }, 'docs', 'Work — already up to date'],
    [{ totalFiles: 0 }, '', 'Already up to date'],
    [{ totalFiles: 0 }, 'docs', 'docs — already up to date'],
    [{ totalFiles: 2, fileNames: ['a', 'b'], accountName: 'Work', action: 'uploaded' }, 'docs', 'Work · a, b — uploaded'],
    [{ totalFiles: 1, fileNames: ['a'] }, '', 'a — synced'],
    [{ totalFiles: 3, fileNames: ['a', 'b'] }, '', 'a, b +1 more — synced'],
    [{ totalFiles: 1, accountName: 'Work', action: 'deleted' }, 'docs', 'Work — 1 file deleted'],
    [{ totalFiles: 4 }, 'docs', 'docs — 4 files synced'],
    [{ totalFiles: 4, action: 'downloaded' }, '', '4 files downloaded'],
    [{ totalFiles: 1 }, '', '1 file synced'],
  ])('%j with label %j', (summary, label, body) => {
    expect(completionNoticeBody(summary, label)).toBe(body);
  });
});

describe('notice label of a local folder', () => {
  it.each([
    ['/home/u/Docs', 'Docs'],
    ['C:\\Users\\u\\Docs', 'Docs'],
    ['/home/u/Docs/', '/home/u/Docs/'],
    ['Docs', 'Docs'],
  ])('%j is labelled %j', (path, label) => {
    expect(labelFromPath(path)).toBe(label);
  });
});
