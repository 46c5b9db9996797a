// Where the product lives on the web: the footer link of the General tab and
// the download page its package buttons open.
export const PRODUCT_WEB_ADDRESS = 'quorvane.app';
export const PRODUCT_WEB_SITE = 'https://quorvane.app';
export const PRODUCT_DOWNLOAD_PAGE = 'https://quorvane.app/download';

// The packages offered per update platform; other platforms offer none.
export function packagesFor(platform: string | null | undefined): string[] {
  return typeof platform === 'string' && platform.toLowerCase() === 'linux'
    ? ['AppImage', 'DEB', 'RPM']
    : [];
}
