// What the playback controller shows: the track playing, whether it plays, where it is, and
// whether its stream failed. The controller and its parts write these; the views read them.

import { writable } from 'svelte/store';
import type { LibraryTrack } from './types';

/** The music track being played; null while nothing or an audiobook plays. */
export const nowPlaying = writable<LibraryTrack | null>(null);
/** The player element reports playback running. */
export const playing = writable(false);
/** Playback position in seconds (within the chapter while a book plays). */
export const positionSec = writable(0);
/** Duration in seconds (of the chapter while a book plays). */
export const durationSec = writable(0);
/** The full-screen player is open. */
export const fullscreen = writable(false);
/** The stream of the current track (or book) could not be played; Play loads it again. */
export const playbackFailed = writable(false);
