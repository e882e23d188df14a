// Playback stores and operations as the views call them. Playing itself arrives with the
// playback controller; until then these operations change nothing.

import { writable } from 'svelte/store';
import type { LibraryTrack } from './types';

/** The music track being played; null while nothing or an audiobook plays. */
export const nowPlaying = writable<LibraryTrack | null>(null);
/** The play queue; circular. */
export const queue = writable<LibraryTrack[]>([]);
/** The player element reports playback running. */
export const playing = writable(false);
export const shuffleOn = writable(false);
/** The full-screen player is open. */
export const fullscreen = writable(false);
/** Tracks heard for 30 s since the page loaded, plus the discovery picks marked as listened. */
export const listenedIds = writable<Set<number>>(new Set());

export function playFrom(_track: LibraryTrack, _list: LibraryTrack[]): void {}
export function playAll(_list: LibraryTrack[], _shuffled: boolean): void {}
export function playNext(_track: LibraryTrack): void {}
export function addToQueue(_track: LibraryTrack): void {}
export function toggle(): void {}
export function next(_user = true): void {}
export function previous(): void {}
