// Timing values shared by several views and stores, in one table so that
// tests and later tuning find them in one place.
export const UI_TIMINGS = {
  SMOOTH_SPEED_ALPHA: 0.35,
  UPDATE_CHECK_INTERVAL_MS: 21_600_000,
  ACTIVITY_REFRESH_DEBOUNCE_MS: 250,
  ACTIVITY_TOOLTIP_DELAY_MS: 2000,
  FOLDER_TREE_IGNORE_REBUILD_DELAY_MS: 300,
  ADD_ACCOUNT_MODAL_RESET_DELAY_MS: 250,
  CLI_COPY_COMMAND_DELAY_MS: 1500,
  CLI_INSTALL_SUCCESS_MESSAGE_DELAY_MS: 5000,
  RELATIVE_TIME_UPDATE_INTERVAL_MS: 60_000,
} as const;

// Display names of the provider ids. Callers decide how to show an id that
// is missing here.
export const PROVIDER_NAMES: Readonly<Record<string, string>> = {
  drive: 'Google Drive',
  onedrive: 'OneDrive',
  dropbox: 'Dropbox',
  protondrive: 'Proton Drive',
  s3: 'Amazon S3',
  b2: 'Backblaze B2',
  box: 'Box',
  pcloud: 'pCloud',
  azureblob: 'Microsoft Azure Blob',
  mega: 'Mega',
  'cloudflare-r2': 'Cloudflare R2',
  wasabi: 'Wasabi',
  yandex: 'Yandex Disk',
  sftp: 'SFTP',
};
