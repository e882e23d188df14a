// Playback stores and operations as the views call them. Playing itself arrives with the
// playback controller; until then these operations change nothing.
import { writable } from 'svelte/store';
import type { LibraryTrack } from './types';

export const nowPlaying = writable<LibraryTrack | null>(null);
export const queue = writable<LibraryTrack[]>([]);
export const playing = writable(false);
export const shuffleOn = writable(false);
export const fullscreen = writable(false);
export const listenedIds = writable<Set<number>>(new Set());

export function playFrom(_track: LibraryTrack, _list: LibraryTrack[]): void {}
export function playAll(_list: LibraryTrack[], _shuffled: boolean): void {}
export function playNext(_track: LibraryTrack): void {}
export function addToQueue(_track: LibraryTrack): void {}
export function toggle(): void {}
export function next(_user = true): void {}
export function previous(): void {}
