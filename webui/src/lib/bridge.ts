// Interface control bridge to the native side windows; filled in by the control-bridge work.

/** Starts the bridge inside the desktop shell; nothing outside it and nothing on a second call. */
export function startControlBridge(): void {}
