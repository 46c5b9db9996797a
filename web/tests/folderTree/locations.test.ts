// Web addresses per provider and the local copy of a cloud path.
import { describe, expect, it } from 'vitest';
import { setTransport, type BridgeTransport } from '../../src/lib/bridge/transport';
import {
  hasWebView,
  LOCAL_OPEN_FAILED,
  mapToLocal,
  openLocalPath,
  providerWebUrl,
} from '../../src/lib/locations';

// Answers the opener by a table of paths that exist; records every call.
class OpenerStub implements BridgeTransport {
  calls: Array<[string, Record<string, unknown>]> = [];
  constructor(
    private readonly answers: {
      // Path asked -> the path the native side opened, or its refusal.
      local?: Record<string, string | Error>;
      itemId?: unknown;
    } = {},
  ) {}
  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push([command, args]);
    const path = String(args.path);
    if (command === 'opener_open_local') {
      const answer = this.answers.local?.[path] ?? new Error(`Not found: ${path}`);
      return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer);
    }
    if (command === 'sync_resolve_remote_item_id') {
      return this.answers.itemId instanceof Error
        ? Promise.reject(this.answers.itemId.message)
        : Promise.resolve(this.answers.itemId ?? null);
    }
    return Promise.reject(`Command ${command} not found`);
  }
  listen(): () => void {
    return () => {};
  }
}

describe('providerWebUrl', () => {
  it.each([
    ['onedrive', '/Docs/a b/', 'https://onedrive.live.com/?qt=search&q=Docs%2Fa%20b'],
    ['onedrive', '', 'https://onedrive.live.com/'],
    ['dropbox', 'My Docs/a b.txt', 'https://www.dropbox.com/home/My%20Docs/a%20b.txt'],
    ['dropbox', '', 'https://www.dropbox.com/home'],
    ['protondrive', 'x/y', 'https://drive.proton.me/search?query=x%2Fy'],
    ['s3', 'bucket/a/b/', 'https://s3.console.aws.amazon.com/s3/buckets/bucket?prefix=a%2Fb'],
    ['s3', 'bucket', 'https://s3.console.aws.amazon.com/s3/buckets/bucket'],
    ['s3', '', 'https://s3.console.aws.amazon.com/s3/home'],
    ['b2', 'bucket/x', 'https://secure.backblaze.com/b2_buckets.htm'],
    ['box', "it's (1)", "https://app.box.com/search?query=it's%20(1)"],
    ['pcloud', 'A/B', 'https://my.pcloud.com/#page=filemanager&path=%2FA%2FB'],
    ['azureblob', 'c/x', 'https://portal.azure.com/'],
    ['mega', 'a/b', 'https://mega.nz/fm/search/a%2Fb'],
    ['mega', '', 'https://mega.nz/fm'],
    ['cloudflare-r2', 'b', 'https://dash.cloudflare.com/'],
    ['wasabi', 'b', 'https://console.wasabisys.com/'],
    ['yandex', 'Фото/2024', 'https://disk.yandex.com/client/disk/%D0%A4%D0%BE%D1%82%D0%BE/2024'],
    ['sftp', 'srv/x', null],
    ['unknown', 'x', null],
  ])('%s %j', async (provider, path, url) => {
    setTransport(new OpenerStub());
    expect(await providerWebUrl(provider, path, 'remote')).toBe(url);
  });

  it('Google Drive opens folders, files or My Drive by the resolved id', async () => {
    const folder = new OpenerStub({ itemId: { id: 'F1', isDir: true } });
    setTransport(folder);
    expect(await providerWebUrl('drive', 'Docs', 'gd')).toBe('https://drive.google.com/drive/folders/F1');
    expect(folder.calls).toEqual([['sync_resolve_remote_item_id', { remote: 'gd:', path: 'Docs' }]]);
    setTransport(new OpenerStub({ itemId: { id: 'a/b', isDir: false } }));
    expect(await providerWebUrl('drive', 'x.pdf', 'gd:')).toBe('https://drive.google.com/file/d/a%2Fb/view');
    setTransport(new OpenerStub({ itemId: null }));
    expect(await providerWebUrl('drive', 'gone', 'gd')).toBe('https://drive.google.com/drive/my-drive');
    const unasked = new OpenerStub();
    setTransport(unasked);
    expect(await providerWebUrl('drive', 'Docs', '')).toBe('https://drive.google.com/drive/my-drive');
    expect(await providerWebUrl('drive', '', 'gd')).toBe('https://drive.google.com/drive/my-drive');
    expect(unasked.calls).toEqual([]);
    setTransport(new OpenerStub({ itemId: new Error('rclone is not running') }));
    await expect(providerWebUrl('drive', 'Docs', 'gd')).rejects.toBe('rclone is not running');
  });
});

describe('openLocalPath', () => {
  const mappings = [
    { cloudPath: 'Photos', localPath: '/home/u/Photos' },
    { cloudPath: 'Photos/2024', localPath: '/mnt/p2024/' },
    { cloudPath: '', localPath: '/home/u/All' },
  ];

  it('maps through the longest covering mapping', () => {
    expect(mapToLocal('Photos/2024/summer', mappings)?.localPath).toBe('/mnt/p2024/summer');
    expect(mapToLocal('/Photos/', mappings)?.localPath).toBe('/home/u/Photos');
    expect(mapToLocal('Photos2/x', mappings)?.localPath).toBe('/home/u/All/Photos2/x');
    expect(mapToLocal('Documents/a', [mappings[2]])?.localPath).toBe('/home/u/All/Documents/a');
    expect(mapToLocal('Other', mappings.slice(0, 2))).toBeNull();
    expect(
      mapToLocal('Docs/a/b', [{ cloudPath: 'Docs', localPath: 'C:\\Users\\me\\Sync' }])?.localPath,
    ).toBe('C:\\Users\\me\\Sync\\a\\b');
  });

  it('asks the native side once for the mapped path, which opens what exists of it', async () => {
    const stub = new OpenerStub({
      local: { '/mnt/p2024/summer': '/mnt/p2024', '/home/u/Photos/a.jpg': '/home/u/Photos/a.jpg' },
    });
    setTransport(stub);
    expect(await openLocalPath('Photos/2024/summer', mappings)).toBe(true);
    expect(await openLocalPath('Photos/a.jpg', mappings)).toBe(true);
    expect(stub.calls).toEqual([
      ['opener_open_local', { path: '/mnt/p2024/summer' }],
      ['opener_open_local', { path: '/home/u/Photos/a.jpg' }],
    ]);
  });

  it('passes the native refusal on, and asks nothing without a mapping or for ".."', async () => {
    const stub = new OpenerStub({ local: { '/home/u/Photos': new Error('No application is registered') } });
    setTransport(stub);
    await expect(openLocalPath('Photos', mappings.slice(0, 1))).rejects.toThrow('No application is registered');
    await expect(openLocalPath('Photos/x', mappings.slice(0, 1))).rejects.toThrow('Not found: /home/u/Photos/x');
    await expect(openLocalPath('Photos/../../etc', mappings)).rejects.toThrow(LOCAL_OPEN_FAILED);
    expect(await openLocalPath('Other', mappings.slice(0, 2))).toBe(false);
    expect(stub.calls).toHaveLength(2);
  });
});

describe('hasWebView', () => {
  it.each([
    ['dropbox', true],
    ['drive', true],
    ['b2', true],
    ['sftp', false],
    ['webdav', false],
    ['local', false],
  ])('%s: %s', (provider, offered) => expect(hasWebView(provider)).toBe(offered));
});
