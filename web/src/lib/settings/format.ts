// Small pure helpers of the settings tabs: the texts they show for sizes,
// countdowns and channels, and what a preset profile stands for.

export type NotificationChannel = 'off' | 'inapp' | 'system' | 'both';

export const CHANNEL_OPTIONS: ReadonlyArray<{ value: NotificationChannel; label: string }> = [
  { value: 'off', label: 'Off' },
  { value: 'inapp', label: 'In-App' },
  { value: 'system', label: 'System' },
  { value: 'both', label: 'In-App & System' },
];

export const NOTIFICATION_ROWS = [
  { key: 'notifyOnSyncStart', label: 'Sync started', hint: 'When a sync operation begins.' },
  {
    key: 'notifyOnSyncComplete',
    label: 'Sync complete',
    hint: 'When a sync operation finishes successfully.',
  },
  { key: 'notifyOnSyncError', label: 'Sync error', hint: 'When a sync operation fails.' },
  {
    key: 'notifyOnConflict',
    label: 'Conflict detected',
    hint: 'When a file conflict needs your attention.',
  },
  {
    key: 'notifyOnRecovery',
    label: 'App recovery',
    hint: 'After Quorvane recovers from an unexpected shutdown.',
  },
] as const;

export type NotificationKey = (typeof NOTIFICATION_ROWS)[number]['key'];

// The common channel of all rows, or '' when they differ (the master select
// then shows its placeholder).
export function commonChannel(values: readonly string[]): string {
  if (values.length === 0) return '';
  return values.every((v) => v === values[0]) ? values[0] : '';
}

// Recovery sizes: powers of 1024 up to TB, two decimals with trailing zeros
// dropped (1536 -> "1.5 KB").
export function formatRecoverySize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  const power = Math.min(units.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = bytes / 1024 ** power;
  return `${parseFloat(value.toFixed(2))} ${units[power]}`;
}

// The debug log's size: whole bytes, one decimal above (1024 -> "1.0 KB").
export function formatLogSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${units[unit]}`;
}

// 0 or less reads "Now"; 125 reads "2m 5s"; 59 reads "59s".
export function formatCountdown(seconds: number): string {
  if (!(seconds > 0)) return 'Now';
  const whole = Math.floor(seconds);
  const m = Math.floor(whole / 60);
  const s = whole % 60;
  return m > 0 ? `${m}m ${s}s` : `${s}s`;
}

// The last component of a local path, split at "/" or "\".
export function lastPathComponent(path: string | null | undefined): string {
  if (!path) return '';
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

// "quorvane-debug-2026-03-01T09-05-07-123Z.log"
export function debugLogFileName(now: Date): string {
  return `quorvane-debug-${now.toISOString().replace(/[:.]/g, '-')}.log`;
}

export const PROFILE_PRESETS = ['Power Saving', 'Balance', 'Aggressive', 'Custom'] as const;
export type ProfilePreset = (typeof PROFILE_PRESETS)[number];

// The preferences a preset card writes after performanceProfile, in order.
export const PRESET_GROUPS: Record<
  Exclude<ProfilePreset, 'Custom'>,
  {
    remoteCheckIntervalMs: number;
    jobPollIntervalMs: number;
    watcherDebounceSecs: number;
    watchdogHealthIntervalSecs: number;
  }
> = {
  'Power Saving': {
    remoteCheckIntervalMs: 120000,
    jobPollIntervalMs: 15000,
    watcherDebounceSecs: 60,
    watchdogHealthIntervalSecs: 600,
  },
  Balance: {
    remoteCheckIntervalMs: 40000,
    jobPollIntervalMs: 8000,
    watcherDebounceSecs: 40,
    watchdogHealthIntervalSecs: 300,
  },
  Aggressive: {
    remoteCheckIntervalMs: 15000,
    jobPollIntervalMs: 3000,
    watcherDebounceSecs: 15,
    watchdogHealthIntervalSecs: 300,
  },
};

export interface PresetValues {
  transfers: number;
  checkers: number;
  tpsLimit: number;
  jobPollIntervalMs: number;
  bufferSize: string;
}

// What a preset profile runs with, shown read-only; any unknown profile
// reads as "Balance".
export function presetValues(profile: string): PresetValues {
  if (profile === 'Power Saving') {
    return { transfers: 1, checkers: 2, tpsLimit: 2, jobPollIntervalMs: 15000, bufferSize: '8M' };
  }
  if (profile === 'Aggressive') {
    return { transfers: 4, checkers: 8, tpsLimit: 20, jobPollIntervalMs: 3000, bufferSize: '64M' };
  }
  return { transfers: 2, checkers: 4, tpsLimit: 10, jobPollIntervalMs: 8000, bufferSize: '16M' };
}
