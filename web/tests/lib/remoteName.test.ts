import { describe, expect, it } from 'vitest';
import { deriveRemoteName } from '../../src/lib/accounts/remoteName';

describe('remote name of a new account', () => {
  it.each([
    ['Work', 'work'],
    ['Work  Drive', 'work-drive'],
    ['Work\tDrive 2', 'work-drive-2'],
    ["Mom's Drive", 'moms-drive'],
    ['Team (Shared) & More', 'team-shared--more'],
    ['my_drive.backup', 'my_drive.backup'],
    ['Ünïcode Drive', 'ncode-drive'],
    ['-Work', 'work'],
    ["'Quoted' Drive", 'quoted-drive'],
    ['Drive-', 'drive-'],
    ['日本', 'remote'],
    ['!!!', 'remote'],
  ])('%j becomes %j', (name, remote) => {
    expect(deriveRemoteName(name)).toBe(remote);
  });

  it('keeps only what rclone takes in a remote name, never a leading dash', () => {
    for (const name of ["Mom's Drive", ' x', '--a b', 'a/b:c', 'ä-ö', '"x"']) {
      expect(deriveRemoteName(name)).toMatch(/^[a-z0-9_.][a-z0-9_.-]*$/);
    }
  });
});
