// The interface version shown in the navigation and on the settings page.
export const APP_VERSION = '0.7.0';
