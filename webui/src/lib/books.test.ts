// Book mode in a plain browser, over a recording audio element: where a book starts, the chapter
// and position it shows, when progress is saved, the transport by chapters, speed and stop.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

vi.hoisted(async () => {
  const { FakeAudio } = await import('../test/fixtures.svelte');
  (globalThis as unknown as { Audio: unknown }).Audio = FakeAudio;
  localStorage.setItem('kelvo.bookSpeed', '1.5');
});

import { drain, FakeAudio, fakeFetch, makeTrack, type SeenRequest } from '../test/fixtures.svelte';
import {
  bookAddBookmark,
  bookChapterIdx,
  bookJumpToChapter,
  bookSpeed,
  chapterAt,
  formatBookTime,
  nowPlayingBook,
  playBook,
  resetBooksForTests,
  resumable,
  stopBook,
} from './books';
import {
  durationSec,
  next,
  nowPlaying,
  playFrom,
  playing,
  positionSec,
  previous,
  queue,
  resetPlayerForTests,
  seek,
} from './player';
import type { Chapter, LibraryBook } from './types';

const ch = (idx: number, start_sec: number, duration_sec: number, title: string | null = null): Chapter => ({
  idx,
  title,
  start_sec,
  duration_sec,
});

function book(id: number, chapters: Chapter[], progress_chapter = 0, progress_position = 0): LibraryBook {
  return {
    id,
    title: `Book ${id}`,
    authors: 'Iris Calder',
    narrators: '',
    cover_url: '',
    series_name: null,
    series_position: null,
    description: '',
    chapters,
    bookmarks: [],
    progress_chapter,
    progress_position,
  };
}

/** One stream per chapter; the last chapter's length is not known. */
const perChapter = book(1, [ch(0, 0, 100), ch(1, 0, 200), ch(2, 0, 0)], 1, 42);
/** One stream, chapters at 0, 60 and 120 s. */
const oneFile = book(2, [ch(0, 0, 60), ch(1, 60, 60), ch(2, 120, 90)], 1, 5);

let seen: SeenRequest[];
const audio = () => FakeAudio.last!;
const log = () => audio().log;
const progress = () =>
  seen
    .filter((r) => r.method === 'PUT' && r.url.includes('/progress'))
    .map((r) => r.body as { chapter_idx: number; position_sec: number });
const saved = () => progress().map((p) => `${p.chapter_idx}@${p.position_sec}`);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-03-01T10:00:00Z'));
  resetPlayerForTests();
  resetBooksForTests();
  bookSpeed.set(1.5);
  log().length = 0;
  ({ seen } = fakeFetch({}));
});
afterEach(() => {
  vi.useRealTimers();
});

/** Moves the wall clock on. */
const later = (ms: number) => vi.setSystemTime(Date.now() + ms);

describe('times and chapters', () => {
  it.each([
    [3723, '1:02:03'],
    [245.9, '4:05'],
    [59.99, '0:59'],
    [3600, '1:00:00'],
    [-4, '0:00'],
    [undefined, '0:00'],
    [NaN, '0:00'],
  ])('formatBookTime(%s) is %s', (s, text) => {
    expect(formatBookTime(s)).toBe(text);
  });

  it.each([
    [0, 0],
    [59.995, 1],
    [59.9, 0],
    [60, 1],
    [500, 2],
  ])('chapterAt(%s) is %s', (s, idx) => {
    expect(chapterAt(oneFile, s)).toBe(idx);
  });

  it('chapterAt is 0 before the first chapter and stops at the first chapter that starts later', () => {
    const odd = book(3, [ch(0, 10, 5), ch(1, 20, 5), ch(2, 15, 5)]);
    expect(chapterAt(odd, 3)).toBe(0);
    expect(chapterAt(odd, 16)).toBe(0);
    expect(chapterAt(odd, 30)).toBe(2);
  });

  it.each([
    [0, 5, false],
    [0, 5.5, true],
    [1, 0, true],
  ])('a book saved at chapter %s, %s s offers to resume: %s', (c, p, yes) => {
    expect(resumable({ progress_chapter: c, progress_position: p })).toBe(yes);
  });
});

describe('where a book starts', () => {
  it.each([
    ['saved place, per chapter', perChapter, [], '/books/library/1/chapters/1/stream', 1, 42],
    ['a chapter only', perChapter, [2], '/books/library/1/chapters/2/stream', 2, null],
    ['a bookmark', perChapter, [0, 30], '/books/library/1/chapters/0/stream', 0, 30],
    ['a start of 0.5 s or less', perChapter, [1, 0.5], '/books/library/1/chapters/1/stream', 1, null],
    ['saved place, one file', oneFile, [], '/books/library/2/chapters/0/stream', 1, 65],
    ['a chapter of one file', oneFile, [2], '/books/library/2/chapters/0/stream', 2, 120],
    ['a bookmark in one file', oneFile, [1, 12], '/books/library/2/chapters/0/stream', 1, 72],
    ['the start of one file', oneFile, [0, 0], '/books/library/2/chapters/0/stream', 0, null],
  ] as const)('%s', async (_name, b, args, stream, chapter, seekTo) => {
    await playBook(b, ...(args as readonly number[] as [number?, number?]));
    expect(log().slice(0, 3)).toEqual([`src ${stream}`, 'rate 1.5', 'play']);
    expect(get(bookChapterIdx)).toBe(chapter);
    // The element does not know its duration yet: no seek.
    audio().reach(0);
    expect(log().filter((l) => l.startsWith('seek'))).toEqual([]);
    audio().reach(0.2, 500);
    expect(log().filter((l) => l.startsWith('seek'))).toEqual(seekTo === null ? [] : [`seek ${seekTo}`]);
    audio().reach(seekTo ?? 0.4);
    expect(log().filter((l) => l.startsWith('seek'))).toHaveLength(seekTo === null ? 0 : 1);
  });

  it('a stream already within 1.5 s of the start is not seeked; until it can be, the place shown and saved is the start', async () => {
    await playBook(perChapter);
    expect(get(positionSec)).toBe(42);
    audio().reach(0);
    expect(get(positionSec)).toBe(42);
    expect(saved()).toEqual(['1@42']);
    audio().reach(41, 200);
    expect(log().filter((l) => l.startsWith('seek'))).toEqual([]);
    expect(get(positionSec)).toBe(41);
  });

  it('a stream whose length the browser never learns still takes the start', async () => {
    await playBook(perChapter);
    audio().reach(0.3, Infinity);
    expect(log().filter((l) => l.startsWith('seek'))).toEqual(['seek 42']);
    audio().reach(42.3);
    expect(get(positionSec)).toBe(42.3);
  });

  it('leaves a playing track with a skip, empties the queue and plays at the plain volume', async () => {
    const loud = makeTrack({ id: 9, loudness_lufs: -4 });
    playFrom(loud, [loud, makeTrack({ id: 10 })]);
    await drain();
    expect(audio().volume).toBeLessThan(1);
    await playBook(perChapter, 0);
    const events = seen
      .filter((r) => r.url.endsWith('/play-events'))
      .map((r) => (r.body as { events: { event_type: string }[] }).events[0]!.event_type);
    expect(events).toEqual(['start', 'skip']);
    expect(get(nowPlaying)).toBeNull();
    expect(get(queue)).toEqual([]);
    expect(get(nowPlayingBook)?.id).toBe(1);
    expect(audio().volume).toBe(1);
  });
});

describe('while a book plays', () => {
  it('in one file the chapter follows the position, and positions and durations are within it', async () => {
    await playBook(oneFile, 0, 0);
    audio().reach(30, 210);
    expect([get(bookChapterIdx), get(positionSec), get(durationSec)]).toEqual([0, 30, 60]);
    audio().reach(61.5);
    expect([get(bookChapterIdx), get(positionSec), get(durationSec)]).toEqual([1, 1.5, 60]);
    audio().reach(125);
    expect([get(bookChapterIdx), get(positionSec), get(durationSec)]).toEqual([2, 5, 90]);
    seek(10);
    expect(log().at(-1)).toBe('seek 130');
  });

  it('a chapter of unknown length takes the stream duration', async () => {
    await playBook(perChapter, 2);
    audio().reach(3, 321);
    expect(get(durationSec)).toBe(321);
    await playBook(perChapter, 1);
    audio().reach(3, 321);
    expect(get(durationSec)).toBe(200);
  });

  it('saves at most every 10 s while listening, and at once on pause, chapter jump and chapter end', async () => {
    await playBook(perChapter, 0);
    audio().reach(1, 100);
    later(4000);
    audio().reach(5);
    later(5999);
    audio().reach(11);
    await drain();
    expect(saved()).toEqual(['0@1']);
    later(1);
    audio().reach(12);
    await drain();
    expect(saved()).toEqual(['0@1', '0@12']);
    audio().pause();
    await drain();
    expect(saved()).toEqual(['0@1', '0@12', '0@12']);
    next();
    await drain();
    expect(
      log()
        .filter((l) => l.startsWith('src'))
        .at(-1),
    ).toBe('src /books/library/1/chapters/1/stream');
    expect(saved().at(-1)).toBe('1@0');
    audio().reach(200, 200);
    audio().end();
    await drain();
    // The end of chapter 1 is saved, then chapter 2 starts from 0 and that is saved too.
    expect(saved().slice(-2)).toEqual(['1@200', '2@0']);
    expect(get(bookChapterIdx)).toBe(2);
  });

  it("a chapter's end reaches the service before the next chapter's start", async () => {
    const answers: (() => void)[] = [];
    ({ seen } = fakeFetch({
      'PUT /books/library/1/progress': () =>
        new Promise<Response>((resolve) => answers.push(() => resolve(new Response(null, { status: 204 })))),
    }));
    await playBook(perChapter, 0);
    audio().reach(100, 100);
    audio().end();
    await drain();
    // One save is on its way; the end of chapter 0 and the start of chapter 1 wait their turn.
    expect(get(bookChapterIdx)).toBe(1);
    expect(saved()).toEqual(['0@100']);
    for (let sent = 1; answers.length > 0; sent++) {
      expect(saved()).toHaveLength(sent);
      answers.shift()!();
      await drain(10);
    }
    expect(saved()).toEqual(['0@100', '0@100', '1@0']);
  });

  it('the end of the last chapter or of a one-file book stops after saving', async () => {
    for (const [b, at] of [
      [perChapter, 2],
      [oneFile, 0],
    ] as const) {
      await playBook(b, at, 0);
      audio().reach(210, 210);
      await drain();
      const loads = log().filter((l) => l.startsWith('src')).length;
      const saves = progress().length;
      audio().end();
      await drain();
      expect(get(playing)).toBe(false);
      expect(progress()).toHaveLength(saves + 1);
      expect(log().filter((l) => l.startsWith('src'))).toHaveLength(loads);
      expect(get(nowPlayingBook)?.id).toBe(b.id);
    }
  });

  it('previous restarts the chapter after 3 s, and in the first 3 s goes back a chapter, never before chapter 0', async () => {
    await playBook(oneFile, 1, 0);
    audio().reach(60, 210);
    audio().reach(64);
    previous();
    expect(log().at(-1)).toBe('seek 60');
    audio().reach(61);
    previous();
    expect(get(bookChapterIdx)).toBe(0);
    expect(log().at(-1)).toBe('seek 0');
    audio().reach(1);
    const before = [...log()];
    const saves = progress().length;
    previous();
    await bookJumpToChapter(3);
    await bookJumpToChapter(-1);
    expect(log()).toEqual(before);
    expect(progress()).toHaveLength(saves);
  });

  it('bookmarks the place within the current chapter', async () => {
    await playBook(oneFile, 0, 0);
    audio().reach(75.5, 210);
    await bookAddBookmark();
    const mark = seen.find((r) => r.method === 'POST' && r.url.includes('/bookmarks'));
    expect(mark?.url).toBe('/api/books/library/2/bookmarks');
    expect(mark?.body).toEqual({ chapter_idx: 1, position_sec: 15.5, note: null });
  });

  it('speed changes apply at once and are stored; a music track resets the rate to 1', async () => {
    await playBook(perChapter, 0);
    bookSpeed.set(2);
    expect(log().at(-1)).toBe('rate 2');
    expect(localStorage.getItem('kelvo.bookSpeed')).toBe('2');
    playFrom(makeTrack({ id: 4 }), []);
    expect(get(nowPlayingBook)).toBeNull();
    expect(log().slice(-3)).toEqual(['rate 1', 'src /stream/4', 'play']);
    bookSpeed.set(1.25);
    expect(log().at(-1)).toBe('play');
  });

  it('stop pauses, lets go of the stream and leaves book mode', async () => {
    await playBook(perChapter, 0);
    stopBook();
    expect(log().slice(-2)).toEqual(['pause', 'release']);
    expect(audio().src).toBe('');
    expect(get(playing)).toBe(false);
    expect(get(nowPlayingBook)).toBeNull();
    stopBook();
    expect(log().slice(-2)).toEqual(['pause', 'release']);
  });
});
