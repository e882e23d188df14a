// The playback controller's stores; its operations are filled in by the playback work.

import { writable } from 'svelte/store';
import type { LibraryTrack } from './types';

/** The music track being played; null while nothing or an audiobook plays. */
export const nowPlaying = writable<LibraryTrack | null>(null);
/** The play queue; circular. */
export const queue = writable<LibraryTrack[]>([]);
/** The player element reports playback running. */
export const playing = writable(false);
/** The full-screen player is open. */
export const fullscreen = writable(false);
/** Tracks heard for 30 s since the page loaded, plus the discovery picks marked as listened. */
export const listenedIds = writable<Set<number>>(new Set());
