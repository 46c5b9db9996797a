import { version } from '../../package.json';

export const APP_NAME = 'Quorvane';
// The front end's own version, kept equal to the native application's.
export const APP_VERSION: string = version;
