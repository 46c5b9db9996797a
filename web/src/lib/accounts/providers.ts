// The providers the page can connect, in the order the add-account dialog
// shows them, with their cards' colours, descriptions and logos.
import azureLogo from '../../assets/logos/azureblob.svg';
import s3Logo from '../../assets/logos/s3.svg';
import { PROVIDER_NAMES } from '../constants';

export interface ProviderOption {
  id: string;
  label: string;
  color: string;
  description: string;
  logo: string;
}

// A plain mark in the provider's colour: a rounded tile with a glyph.
function mark(color: string, glyph: string, glyphColor = '#ffffff'): string {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">` +
    `<rect width="64" height="64" rx="14" fill="${color}"/>` +
    `<text x="32" y="42" text-anchor="middle" font-family="sans-serif" font-weight="700" ` +
    `font-size="${glyph.length > 1 ? 22 : 30}" fill="${glyphColor}">${glyph}</text></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

export const PROVIDER_OPTIONS: readonly ProviderOption[] = [
  { id: 'drive', label: 'Google Drive', color: '#4285f4', description: 'Google Workspace storage', logo: mark('#4285f4', 'G') },
  { id: 'onedrive', label: 'OneDrive', color: '#0078d4', description: 'Microsoft cloud storage', logo: mark('#0078d4', 'O') },
  { id: 'dropbox', label: 'Dropbox', color: '#0061ff', description: 'Dropbox file sync', logo: mark('#0061ff', 'D') },
  { id: 'box', label: 'Box', color: '#0061d5', description: 'Box cloud storage', logo: mark('#0061d5', 'box') },
  { id: 'yandex', label: 'Yandex Disk', color: '#ff0000', description: 'Yandex cloud storage', logo: mark('#ff0000', 'Y') },
  { id: 'protondrive', label: 'Proton Drive', color: '#6d4aff', description: 'Encrypted cloud storage', logo: mark('#6d4aff', 'P') },
  { id: 'pcloud', label: 'pCloud', color: '#2d9cdb', description: 'pCloud storage', logo: mark('#2d9cdb', 'p') },
  { id: 'mega', label: 'Mega', color: '#d9272e', description: 'MEGA encrypted storage', logo: mark('#d9272e', 'M') },
  { id: 'b2', label: 'Backblaze B2', color: '#ea5b0c', description: 'Backblaze object storage', logo: mark('#ea5b0c', 'B2') },
  { id: 'azureblob', label: 'Microsoft Azure Blob', color: '#007fff', description: 'Azure object storage', logo: azureLogo },
  { id: 's3', label: 'Amazon S3', color: '#ff9900', description: 'AWS object storage', logo: s3Logo },
  { id: 'cloudflare-r2', label: 'Cloudflare R2', color: '#f48120', description: 'S3-compatible object storage', logo: mark('#f48120', 'R2') },
  { id: 'wasabi', label: 'Wasabi', color: '#00a651', description: 'S3-compatible object storage', logo: mark('#00a651', 'W') },
  { id: 'sftp', label: 'SFTP', color: '#64748b', description: 'Secure file transfer server', logo: mark('#64748b', '>_') },
];

// Signed in through the browser; the native side keeps the same set.
export const BROWSER_AUTH_PROVIDERS: ReadonlySet<string> = new Set([
  'drive',
  'onedrive',
  'dropbox',
  'box',
  'yandex',
  'pcloud',
]);

export function providerOption(id: string): ProviderOption | undefined {
  return PROVIDER_OPTIONS.find((p) => p.id === id);
}

export function providerLogo(id: string): string | null {
  return providerOption(id)?.logo ?? null;
}

// An id the page has no name for is shown as it is.
export function providerName(id: string): string {
  return PROVIDER_NAMES[id] ?? id;
}
