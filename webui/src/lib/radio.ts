// Radio stations. Starting one moves the view to the radio page and the service builds the
// station; following it (refresh, restore, adopting its queue) is filled in by the radio work.

import { writable } from 'svelte/store';
import { api } from './api';
import { go } from './nav';
import type { Station } from './types';

export const radioSession = writable<Station | null>(null);

export async function startRadio(kind: 'song' | 'artist' | 'dj', seed: Record<string, string>): Promise<void> {
  go({ kind: 'radio' });
  radioSession.set(await api.radioStart(kind, seed));
}

/** Reloads the current station. */
export async function refreshRadio(): Promise<void> {}

/** Tells the station that the track with this id has been left (heard or skipped). */
export function reportRadioAdvance(_trackId: number): void {}

/** Reloads the current station after start-up without starting playback. */
export async function restoreRadio(): Promise<void> {}
