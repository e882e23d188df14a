// Audiobook playback. A book plays through the same player element as music, as a mode of its
// own: while `nowPlayingBook` is set the book is the controller's `PlaybackMode`, so there is no
// now-playing track and no queue, the element's events come to the functions below, the
// transport moves by chapters, and positions and durations are within the current chapter.
// This module builds on the controller; the controller knows the book only as that mode.
//
// A book is one stream per chapter, or one stream for the whole book with chapters as time
// ranges in it (a one-file book: some chapter starts after 0). Positions sent to the service are
// always a chapter index and seconds within that chapter.
//
// A start at a saved place waits in `pendingStart` until the new stream can take a seek; until
// then the page shows, and saves, that place rather than the stream's 0 s.

import { get, writable } from 'svelte/store';
import { api, chapterStreamUrl } from './api';
import {
  durationSec,
  enterMode,
  exitMode,
  leaveMusic,
  loadPlainStream,
  playElement,
  playerElement,
  playing,
  positionSec,
  releaseElement,
  setPlaybackRate,
  streamCanSeek,
  type PlaybackMode,
} from './player';
import { readStoredNumber, writeStored } from './storage';
import type { Chapter, LibraryBook } from './types';

const SPEED_KEY = 'kelvo.bookSpeed';
const SAVE_EVERY_MS = 10_000;
/** Starts this close to 0 are not worth a seek; a stream this close to its target needs none. */
const MIN_START_SEC = 0.5;
const SEEK_SLACK_SEC = 1.5;
/** Past this, "previous" restarts the chapter rather than going back one. */
const RESTART_AFTER_SEC = 3;

export const BOOK_SPEEDS = [0.8, 1, 1.25, 1.5, 1.75, 2, 2.5, 3];

// Raised by one whenever a book leaves the library, so the library views reload the book list.
export const bookLibraryDirty = writable(0);
/** The book being played; null while none plays. */
export const nowPlayingBook = writable<LibraryBook | null>(null);
/** Index of the current chapter in the playing book's chapters. */
export const bookChapterIdx = writable(0);

function storedSpeed(): number {
  const value = readStoredNumber(SPEED_KEY);
  return Number.isFinite(value) && value > 0 ? value : 1;
}

/** Playback rate of books, kept under "kelvo.bookSpeed". */
export const bookSpeed = writable(storedSpeed());

let oneFileBook = false;
let lastProgressSave = 0;
// Saves go out one after another: a chapter's end and the next chapter's start are sent within the
// same moment, and the service keeps whichever arrives last. Null while none is on its way.
let progressInFlight: Promise<void> | null = null;
/** Seconds in the stream to seek to once it can take a seek. */
let pendingStart: number | null = null;

bookSpeed.subscribe((rate) => {
  writeStored(SPEED_KEY, String(rate));
  if (get(nowPlayingBook)) setPlaybackRate(rate);
});

const chaptersOf = (book: LibraryBook): Chapter[] => book.chapters ?? [];
const startOf = (book: LibraryBook, idx: number): number => chaptersOf(book)[idx]?.start_sec ?? 0;

/** The chapter a one-file book is in at `seconds`: the last of the leading chapters that start by then. */
export function chapterAt(book: LibraryBook, seconds: number): number {
  const list = chaptersOf(book);
  let at = 0;
  for (let i = 0; i < list.length && list[i]!.start_sec <= seconds + 0.01; i++) at = i;
  return at;
}

/** Whole seconds as 1:02:03 from an hour up, else 4:05. */
export function formatBookTime(seconds: number | null | undefined): string {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const two = (n: number) => String(n).padStart(2, '0');
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

/** The page offers to resume: past chapter 0, or more than 5 s into it. */
export function resumable(book: Pick<LibraryBook, 'progress_chapter' | 'progress_position'>): boolean {
  return book.progress_chapter > 0 || book.progress_position > 5;
}

/** Seconds within the current chapter: where the stream is, or where it is about to be. */
function secondsInChapter(book: LibraryBook): number {
  const at = pendingStart ?? Number(playerElement.currentTime);
  const t = Number.isFinite(at) ? at : 0;
  return oneFileBook ? Math.max(0, t - startOf(book, get(bookChapterIdx))) : t;
}

function showChapter(book: LibraryBook, idx: number, seconds: number): void {
  if (idx !== get(bookChapterIdx)) bookChapterIdx.set(idx);
  positionSec.set(seconds);
  const d = chaptersOf(book)[idx]?.duration_sec;
  const own = playerElement.duration;
  durationSec.set(typeof d === 'number' && d !== 0 ? d : Number.isFinite(own) && own > 0 ? own : 0);
}

async function loadBookStream(url: string, startSec: number): Promise<void> {
  pendingStart = startSec > MIN_START_SEC ? startSec : null;
  loadPlainStream(url);
  setPlaybackRate(get(bookSpeed));
  await playElement();
}

/** Starts a book: at the given chapter and seconds, at a chapter's start, or at the saved place. */
export async function playBook(book: LibraryBook, chapter?: number, position?: number): Promise<void> {
  if (get(nowPlayingBook)) {
    // The book left (or this one, left for another place) keeps where it was; the new place
    // is saved at its first time update.
    saveBookProgress(true);
    lastProgressSave = 0;
  }
  leaveMusic();
  nowPlayingBook.set(book);
  const list = chaptersOf(book);
  oneFileBook = list.some((c) => c.start_sec > 0);
  let n = chapter ?? book.progress_chapter ?? 0;
  // A saved chapter the book no longer has starts it over.
  if (!Number.isInteger(n) || n < 0 || (list.length > 0 && n >= list.length)) n = 0;
  const s = position ?? (chapter === undefined ? book.progress_position : 0) ?? 0;
  bookChapterIdx.set(n);
  showChapter(book, n, s);
  if (oneFileBook) await loadBookStream(chapterStreamUrl(book.id, 0), startOf(book, n) + s);
  else await loadBookStream(chapterStreamUrl(book.id, n), s);
}

/** The element's time update while a book plays. */
export function bookTimeUpdate(): void {
  const book = get(nowPlayingBook);
  if (!book) return;
  if (pendingStart !== null) {
    // Until the stream can take the seek, the place shown is the one it is about to go to.
    if (!streamCanSeek()) return saveBookProgress();
    if (Math.abs(playerElement.currentTime - pendingStart) > SEEK_SLACK_SEC) {
      try {
        playerElement.currentTime = pendingStart;
      } catch {
        // Ignored: it plays on from where it is.
      }
    }
    pendingStart = null;
  }
  const t = playerElement.currentTime;
  const idx = oneFileBook ? chapterAt(book, t) : get(bookChapterIdx);
  showChapter(book, idx, oneFileBook ? Math.max(0, t - startOf(book, idx)) : t);
  saveBookProgress();
}

/** The element's end while a book plays. */
export function bookEnded(): void {
  const book = get(nowPlayingBook);
  if (!book) return;
  saveBookProgress(true);
  const next = get(bookChapterIdx) + 1;
  if (!oneFileBook && next < chaptersOf(book).length) void bookJumpToChapter(next);
  else playing.set(false);
}

/** Saves the listening position; unless forced, at most every 10 s. */
export function saveBookProgress(force = false): void {
  const book = get(nowPlayingBook);
  if (!book) return;
  const now = Date.now();
  if (!force && now - lastProgressSave < SAVE_EVERY_MS) return;
  lastProgressSave = now;
  const [chapter, seconds] = [get(bookChapterIdx), secondsInChapter(book)];
  const send = () => api.bookProgress(book.id, chapter, seconds).catch(() => {});
  const save: Promise<void> = progressInFlight ? progressInFlight.then(send) : send();
  progressInFlight = save;
  void save.then(() => {
    if (progressInFlight === save) progressInFlight = null;
  });
}

export async function bookJumpToChapter(index: number): Promise<void> {
  const book = get(nowPlayingBook);
  if (!book || index < 0 || index >= chaptersOf(book).length) return;
  showChapter(book, index, 0);
  if (oneFileBook) {
    pendingStart = null;
    playerElement.currentTime = startOf(book, index);
  } else {
    await loadBookStream(chapterStreamUrl(book.id, index), 0);
  }
  saveBookProgress(true);
}

export function bookSeekWithinChapter(seconds: number): void {
  const book = get(nowPlayingBook);
  if (!book) return;
  // The listener's own seek wins over a start still waiting for the stream.
  pendingStart = null;
  playerElement.currentTime = (oneFileBook ? startOf(book, get(bookChapterIdx)) : 0) + seconds;
}

export async function bookAddBookmark(): Promise<void> {
  const book = get(nowPlayingBook);
  if (!book) return;
  await api.addBookmark(book.id, get(bookChapterIdx), secondsInChapter(book), null).catch(() => {});
}

export function stopBook(): void {
  if (!get(nowPlayingBook)) return;
  pendingStart = null;
  releaseElement();
  playing.set(false);
  nowPlayingBook.set(null);
}

// The controller's view of a playing book.
const bookMode: PlaybackMode = {
  timeUpdate: bookTimeUpdate,
  ended: bookEnded,
  paused: () => saveBookProgress(true),
  next: () => void bookJumpToChapter(get(bookChapterIdx) + 1),
  previous() {
    if (get(positionSec) > RESTART_AFTER_SEC) bookSeekWithinChapter(0);
    else void bookJumpToChapter(get(bookChapterIdx) - 1);
  },
  seek: bookSeekWithinChapter,
  leave() {
    saveBookProgress(true);
    pendingStart = null;
    nowPlayingBook.set(null);
  },
};

nowPlayingBook.subscribe((book) => (book ? enterMode(bookMode) : exitMode(bookMode)));

/** For tests: the state of a freshly loaded page (the stored speed stays). */
export function resetBooksForTests(): void {
  nowPlayingBook.set(null);
  bookChapterIdx.set(0);
  bookLibraryDirty.set(0);
  oneFileBook = false;
  lastProgressSave = 0;
  progressInFlight = null;
  pendingStart = null;
}
