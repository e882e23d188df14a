// The interface version shown in the navigation and on the settings page: the program's own.
export const APP_VERSION: string = __KELVO_VERSION__;
