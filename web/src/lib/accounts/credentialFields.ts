// The credential fields of each provider in the add-account dialog, the
// parameter each one becomes, and which must be filled before Connect.
import { BROWSER_AUTH_PROVIDERS } from './providers';

export interface CredentialField {
  // Key of the dialog's value table and the input's id.
  id: string;
  label: string;
  type: 'text' | 'password' | 'email';
  placeholder?: string;
  param: string;
  required: boolean;
  // Sent only when not empty.
  optional?: boolean;
}

const S3_LIKE = new Set(['s3', 'wasabi', 'cloudflare-r2']);

const ACCESS_KEY_PLACEHOLDERS: Readonly<Record<string, string>> = {
  s3: 'AKIA...',
  wasabi: 'WASABI...',
  'cloudflare-r2': 'e.g. 3f2a9c...',
};

function s3Fields(provider: string): CredentialField[] {
  const fields: CredentialField[] = [
    {
      id: 's3-access-key',
      label: 'Access Key',
      type: 'text',
      placeholder: ACCESS_KEY_PLACEHOLDERS[provider],
      param: 'access_key_id',
      required: true,
    },
    { id: 's3-secret-key', label: 'Secret Key', type: 'password', param: 'secret_access_key', required: true },
    {
      id: 's3-region',
      label: 'Region',
      type: 'text',
      placeholder: provider === 'cloudflare-r2' ? 'auto' : 'us-east-1',
      param: 'region',
      required: provider !== 'cloudflare-r2',
      optional: true,
    },
  ];
  if (provider === 'cloudflare-r2' || provider === 'wasabi') {
    fields.push({
      id: 's3-endpoint',
      label: 'Endpoint',
      type: 'text',
      placeholder:
        provider === 'wasabi'
          ? 's3.eu-central-1.wasabisys.com (optional)'
          : '<account-id>.r2.cloudflarestorage.com',
      param: 'endpoint',
      required: provider === 'cloudflare-r2',
      optional: true,
    });
  }
  return fields;
}

const FIELDS: Readonly<Record<string, CredentialField[]>> = {
  protondrive: [
    { id: 'proton-username', label: 'Username', type: 'text', param: 'username', required: true },
    { id: 'proton-password', label: 'Password', type: 'password', param: 'password', required: true },
  ],
  b2: [
    { id: 'b2-key-id', label: 'Key ID', type: 'text', param: 'account', required: true },
    { id: 'b2-app-key', label: 'Application Key', type: 'password', param: 'key', required: true },
  ],
  azureblob: [
    { id: 'azure-account', label: 'Account Name', type: 'text', param: 'account', required: true },
    { id: 'azure-key', label: 'Account Key', type: 'password', param: 'key', required: true },
  ],
  mega: [
    { id: 'mega-username', label: 'Email', type: 'email', param: 'user', required: true },
    { id: 'mega-password', label: 'Password', type: 'password', param: 'pass', required: true },
  ],
  sftp: [
    { id: 'sftp-host', label: 'Host', type: 'text', placeholder: 'sftp.example.com', param: 'host', required: true },
    { id: 'sftp-port', label: 'Port', type: 'text', placeholder: '22', param: 'port', required: false, optional: true },
    { id: 'sftp-username', label: 'Username', type: 'text', param: 'user', required: true },
    { id: 'sftp-password', label: 'Password', type: 'password', param: 'pass', required: true },
  ],
};

export function credentialFields(provider: string): CredentialField[] {
  if (S3_LIKE.has(provider)) return s3Fields(provider);
  return FIELDS[provider] ?? [];
}

export function initialCredentialValues(): Record<string, string> {
  return { 'sftp-port': '22' };
}

// Connect is possible once every required field holds something; blanks
// count as something, the native side and the provider judge the value.
export function canConnect(provider: string, values: Record<string, string>): boolean {
  return credentialFields(provider).every((f) => !f.required || (values[f.id] ?? '') !== '');
}

// The parameters of account_add, exactly as typed. Only the fields the
// chosen provider shows are sent: a value typed for another provider (an
// endpoint typed for Wasabi before going back to Amazon S3) never reaches
// this account. Browser providers send none; the native side adds its own.
export function providerParams(
  provider: string,
  values: Record<string, string>,
): Record<string, string> | null {
  if (BROWSER_AUTH_PROVIDERS.has(provider)) return null;
  const params: Record<string, string> = {};
  for (const field of credentialFields(provider)) {
    const value = values[field.id] ?? '';
    if (field.optional && value === '') continue;
    params[field.param] = value;
  }
  return params;
}
