// Starting a station: the view moves to the radio page and the service builds the station.
import { writable } from 'svelte/store';
import { api } from './api';
import { go } from './nav';
import type { Station } from './types';

export const radioSession = writable<Station | null>(null);

export async function startRadio(kind: 'song' | 'artist' | 'dj', seed: Record<string, string>): Promise<void> {
  go({ kind: 'radio' });
  radioSession.set(await api.radioStart(kind, seed));
}
