// Radio stations; filled in by the radio work.

/** Reloads the current station. */
export async function refreshRadio(): Promise<void> {}

/** Reloads the current station after start-up without starting playback. */
export async function restoreRadio(): Promise<void> {}
