// Opening a cloud path in its provider's web interface, and its local copy
// in the file manager, through the framework's opener.
import { invokeCommand } from './bridge';
import { transport } from './bridge/transport';

const SCOPE = 'locations';

// The public web applications and consoles the tree opens.
export const GOOGLE_DRIVE_WEB = 'https://drive.google.com';
export const ONEDRIVE_WEB = 'https://onedrive.live.com';
export const DROPBOX_WEB = 'https://www.dropbox.com';
export const PROTON_DRIVE_WEB = 'https://drive.proton.me';
export const AWS_S3_CONSOLE = 'https://s3.console.aws.amazon.com';
export const BACKBLAZE_WEB = 'https://secure.backblaze.com';
export const BOX_WEB = 'https://app.box.com';
export const PCLOUD_WEB = 'https://my.pcloud.com';
export const AZURE_PORTAL = 'https://portal.azure.com';
export const MEGA_WEB = 'https://mega.nz';
export const CLOUDFLARE_DASHBOARD = 'https://dash.cloudflare.com';
export const WASABI_CONSOLE = 'https://console.wasabisys.com';
export const YANDEX_DISK_WEB = 'https://disk.yandex.com';

export const LOCAL_OPEN_FAILED = 'Failed to open local path';

interface RemoteItemId {
  id: string;
  isDir: boolean;
}

export function normalizeCloudPath(path: string): string {
  return path.replace(/^\/+/, '').replace(/\/+$/, '');
}

const segmentsOf = (path: string) => (path === '' ? [] : path.split('/'));
const encodedPath = (path: string) => segmentsOf(path).map(encodeURIComponent).join('/');
const encodedText = (text: string) => encodeURIComponent(text);

async function googleDriveUrl(path: string, remoteName: string): Promise<string> {
  const myDrive = `${GOOGLE_DRIVE_WEB}/drive/my-drive`;
  if (path === '' || remoteName === '') return myDrive;
  const remote = remoteName.endsWith(':') ? remoteName : `${remoteName}:`;
  // Resolving asks the cloud: no time-out of the bridge.
  const item = await invokeCommand<RemoteItemId | null>(
    'sync_resolve_remote_item_id',
    { remote, path },
    SCOPE,
    { timeoutMs: 0 },
  );
  if (!item || typeof item.id !== 'string' || item.id === '') return myDrive;
  const id = encodeURIComponent(item.id);
  return item.isDir ? `${GOOGLE_DRIVE_WEB}/drive/folders/${id}` : `${GOOGLE_DRIVE_WEB}/file/d/${id}/view`;
}

// The providers with a web interface to open. A server of the user's own
// (SFTP, WebDAV, ...) has none: the tree offers no "Open remote path" there.
const WEB_VIEWS = new Set([
  'drive',
  'onedrive',
  'dropbox',
  'protondrive',
  's3',
  'b2',
  'box',
  'pcloud',
  'azureblob',
  'mega',
  'cloudflare-r2',
  'wasabi',
  'yandex',
]);

export function hasWebView(provider: string): boolean {
  return WEB_VIEWS.has(provider);
}

// The web address of a cloud path; null for a provider without a web view.
// Raises when the Google Drive item id cannot be asked for.
export async function providerWebUrl(
  provider: string,
  cloudPath: string,
  remoteName: string,
): Promise<string | null> {
  const p = normalizeCloudPath(cloudPath);
  const given = p !== '';
  switch (provider) {
    case 'drive':
      return googleDriveUrl(p, remoteName);
    case 'onedrive':
      return given ? `${ONEDRIVE_WEB}/?qt=search&q=${encodedText(p)}` : `${ONEDRIVE_WEB}/`;
    case 'dropbox':
      return given ? `${DROPBOX_WEB}/home/${encodedPath(p)}` : `${DROPBOX_WEB}/home`;
    case 'protondrive':
      return given ? `${PROTON_DRIVE_WEB}/search?query=${encodedText(p)}` : `${PROTON_DRIVE_WEB}/`;
    case 's3': {
      if (!given) return `${AWS_S3_CONSOLE}/s3/home`;
      const [bucket, ...rest] = segmentsOf(p);
      const base = `${AWS_S3_CONSOLE}/s3/buckets/${encodeURIComponent(bucket)}`;
      return rest.length === 0 ? base : `${base}?prefix=${encodedText(rest.join('/'))}`;
    }
    case 'b2':
      return `${BACKBLAZE_WEB}/b2_buckets.htm`;
    case 'box':
      return given ? `${BOX_WEB}/search?query=${encodedText(p)}` : `${BOX_WEB}/`;
    case 'pcloud':
      return given ? `${PCLOUD_WEB}/#page=filemanager&path=${encodedText(`/${p}`)}` : `${PCLOUD_WEB}/`;
    case 'azureblob':
      return `${AZURE_PORTAL}/`;
    case 'mega':
      return given ? `${MEGA_WEB}/fm/search/${encodedText(p)}` : `${MEGA_WEB}/fm`;
    case 'cloudflare-r2':
      return `${CLOUDFLARE_DASHBOARD}/`;
    case 'wasabi':
      return `${WASABI_CONSOLE}/`;
    case 'yandex':
      return given ? `${YANDEX_DISK_WEB}/client/disk/${encodedPath(p)}` : `${YANDEX_DISK_WEB}/`;
    default:
      return null;
  }
}

// Opens a web address in the default browser; the native side opens only
// http, https, mailto and tel addresses.
export async function openUrl(url: string): Promise<void> {
  await transport().invoke('opener_open_url', { url });
}

export interface LocalMapping {
  cloudPath: string;
  localPath: string;
}

const separatorOf = (path: string) => (path.includes('\\') ? '\\' : '/');

export function joinLocal(base: string, relative: string): string {
  if (relative === '') return base;
  const sep = separatorOf(base);
  return `${base.replace(/[\\/]+$/, '')}${sep}${relative.replaceAll('/', sep)}`;
}

// The mapping that covers a cloud path (the longest one) and the local path
// it maps to; null when none covers it.
export function mapToLocal(
  cloudPath: string,
  mappings: readonly LocalMapping[],
): { mapping: LocalMapping; localPath: string } | null {
  const p = normalizeCloudPath(cloudPath);
  const ordered = [...mappings].sort(
    (a, b) => normalizeCloudPath(b.cloudPath).length - normalizeCloudPath(a.cloudPath).length,
  );
  for (const mapping of ordered) {
    const c = normalizeCloudPath(mapping.cloudPath);
    if (c !== '' && p !== c && !p.startsWith(`${c}/`)) continue;
    const relative = p === c ? '' : c === '' ? p : p.slice(c.length + 1);
    return { mapping, localPath: joinLocal(mapping.localPath, relative) };
  }
  return null;
}

// Opens the local copy of a cloud path in the file manager: the native side
// opens the folder, shows a file in its folder, or for a path not there yet
// opens the nearest existing folder above it inside the pair's folder. False
// when no mapping covers the path; raises with the native side's text when
// nothing could be opened ("Not found: ..." when the pair's folder is gone).
export async function openLocalPath(
  cloudPath: string,
  mappings: readonly LocalMapping[],
): Promise<boolean> {
  const mapped = mapToLocal(cloudPath, mappings);
  if (!mapped) return false;
  if (segmentsOf(normalizeCloudPath(cloudPath)).some((s) => s === '.' || s === '..')) {
    throw new Error(LOCAL_OPEN_FAILED);
  }
  try {
    await transport().invoke('opener_open_local', { path: mapped.localPath });
  } catch (error) {
    throw new Error(typeof error === 'string' ? error : LOCAL_OPEN_FAILED);
  }
  return true;
}
