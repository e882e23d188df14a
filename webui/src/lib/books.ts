// Audiobook playback. A book plays through the same player element as music; while
// `nowPlayingBook` is set the playback controller hands the element's events to the functions
// below. Until the audiobook player arrives they change nothing.

import { writable } from 'svelte/store';
import type { LibraryBook } from './types';

// Raised by one whenever a book leaves the library, so the library views reload the book list.
export const bookLibraryDirty = writable(0);
/** The book being played; null while none plays. */
export const nowPlayingBook = writable<LibraryBook | null>(null);
/** Index of the current chapter in the playing book's chapters. */
export const bookChapterIdx = writable(0);

/** The element's time update while a book plays. */
export function bookTimeUpdate(): void {}
/** The element's end while a book plays. */
export function bookEnded(): void {}
/** Saves the listening position; unless forced, at most every 10 s. */
export function saveBookProgress(_force = false): void {}
export async function bookJumpToChapter(_index: number): Promise<void> {}
export function bookSeekWithinChapter(_seconds: number): void {}
