// Book mode inside the desktop shell: when the native player's new stream can take the pending
// start seek, and what the bridge posts for a book. The native player is a scripted status
// behind fetch; the bridge's 300 ms poll runs on fake timers.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

const env = vi.hoisted(() => {
  (window as unknown as { __KELVO_SHELL__: unknown }).__KELVO_SHELL__ = true;
  localStorage.setItem('kelvo.bookSpeed', '1.5');
  vi.useFakeTimers();
  const state = {
    status: {} as Record<string, unknown>,
    /** When set, status polls wait for it. */
    hold: null as Promise<void> | null,
    seen: [] as { method: string; path: string; body: unknown }[],
  };
  vi.stubGlobal('fetch', async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : undefined;
    state.seen.push({ method: init.method ?? 'GET', path: url.pathname, body });
    if (url.pathname === '/player/status') {
      const reply = JSON.stringify(state.status);
      if (state.hold) await state.hold;
      return new Response(reply, { status: 200 });
    }
    return new Response(null, { status: 204 });
  });
  return state;
});

import { makeTrack } from '../test/fixtures.svelte';
import { bookChapterIdx, nowPlayingBook, playBook, resetBooksForTests } from './books';
import { NativePlayerBridge } from './nativePlayer';
import { playFrom, positionSec, resetPlayerForTests } from './player';
import type { LibraryBook } from './types';

const BASE = 'http://127.0.0.1:17600';

function status(fields: Record<string, unknown> = {}) {
  env.status = { playing: true, position: 0, duration: 0, ended: false, loading: false, error: null, trackGen: 3, ...fields };
}
const posts = (path: string) => env.seen.filter((r) => r.method === 'POST' && r.path === path).map((r) => r.body);
const seeks = () => posts('/player/cmd').filter((c) => (c as { action: string }).action === 'seek');
const tick = () => vi.advanceTimersByTimeAsync(300);

beforeEach(async () => {
  resetPlayerForTests();
  status({ playing: false });
  env.hold = null;
  await tick();
  resetPlayerForTests();
  resetBooksForTests();
  env.seen.length = 0;
});

describe('the bridge knows when a loaded stream takes a seek', () => {
  // Each case: the statuses polled after a book load (duration 0, trackGen 3 at the load).
  it.each([
    ['opened at once', [{}], [true]],
    ['still opening, then open', [{ loading: true, playing: false }, {}], [false, true]],
    ['a late status of the music before (its duration)', [{ duration: 200, position: 150 }, {}], [false, true]],
    ['a late status of the chapter before (ended)', [{ ended: true, playing: false, position: 300 }, {}], [false, true]],
    [
      'the open failed',
      [{ loading: false, playing: false, error: 'download failed' }, { error: 'download failed' }],
      [false, false],
    ],
    // The music before handed over just before the book's load was taken: the book's stream
    // then carries the new count.
    ['a hand-over racing the load', [{ trackGen: 4, duration: 180, position: 0.4 }, { trackGen: 4 }], [false, true]],
  ])('%s', async (_name, replies, expected) => {
    const bridge = new NativePlayerBridge(BASE, false);
    status();
    await bridge.sync();
    bridge.loadTrack('u', 0, 0);
    expect(bridge.canSeek).toBe(false);
    const got: boolean[] = [];
    for (const r of replies) {
      status(r);
      await bridge.sync();
      got.push(bridge.canSeek);
    }
    expect(got).toEqual(expected);
    // A new load starts over.
    bridge.loadTrack('v', 0, 0);
    expect(bridge.canSeek).toBe(false);
  });

  it('ignores a poll that was sent before the load; before any poll, takes any trackGen', async () => {
    const bridge = new NativePlayerBridge(BASE, false);
    let release!: () => void;
    env.hold = new Promise((r) => (release = r));
    status();
    const early = bridge.sync();
    bridge.loadTrack('u', 0, 0);
    release();
    await early;
    expect(bridge.canSeek).toBe(false);
    env.hold = null;
    await bridge.sync();
    expect(bridge.canSeek).toBe(true);
  });
});

describe('a book on the native player', () => {
  const book: LibraryBook = {
    id: 5,
    title: 'B',
    authors: 'A',
    cover_url: '',
    series_name: null,
    series_position: null,
    chapters: [
      { idx: 0, title: null, start_sec: 0, duration_sec: 100 },
      { idx: 1, title: null, start_sec: 0, duration_sec: 100 },
    ],
    bookmarks: [],
    progress_chapter: 1,
    progress_position: 42,
  };

  it('loads without duration and gain, sets the speed, and seeks to the saved place once the stream is open', async () => {
    status({ playing: false, trackGen: 3 });
    await tick();
    await playBook(book);
    const load = posts('/player/load').at(-1) as { url: string; duration: number; gain_db: number };
    expect(load.url).toMatch(/^http:\/\/127\.0\.0\.1:17600\/books\/library\/5\/chapters\/1\/stream\?access_token=/);
    expect([load.duration, load.gain_db]).toEqual([0, 0]);
    expect(posts('/player/cmd')).toEqual([{ action: 'rate', value: 1.5 }, { action: 'play' }]);

    status({ loading: true, playing: false });
    await tick();
    expect(seeks()).toEqual([]);
    expect(get(positionSec)).toBe(42);
    status({ position: 0.3 });
    await tick();
    expect(seeks()).toEqual([{ action: 'seek', value: 42 }]);
    status({ position: 42.3 });
    await tick();
    await tick();
    expect(seeks()).toHaveLength(1);
    expect(get(positionSec)).toBe(42.3);
    expect(get(bookChapterIdx)).toBe(1);

    // Music afterwards plays at rate 1 again: the native player keeps its rate across loads.
    playFrom(makeTrack({ id: 8 }), []);
    expect(get(nowPlayingBook)).toBeNull();
    expect(posts('/player/cmd').slice(-2)).toEqual([{ action: 'rate', value: 1 }, { action: 'play' }]);
  });

  const other: LibraryBook = { ...book, id: 6, progress_chapter: 0, progress_position: 0 };
  /** Progress saves as "book chapter@seconds". */
  const saves = () =>
    env.seen
      .filter((r) => r.method === 'PUT' && r.path.endsWith('/progress'))
      .map(
        (r) =>
          `${r.path.split('/')[3]} ${(r.body as { chapter_idx: number }).chapter_idx}@${(r.body as { position_sec: number }).position_sec}`,
      );

  it.each([
    ['music', () => playFrom(makeTrack({ id: 8 }), [])],
    ['another book', () => playBook(other)],
  ])('switching to %s first saves the place reached in the book', async (_name, switchTo) => {
    await playBook(book, 0, 0);
    status({ position: 3 });
    await tick();
    status({ position: 8 });
    await tick();
    expect(saves()).toEqual(['5 0@3']);
    const loadsBefore = posts('/player/load').length;
    void switchTo();
    expect(saves()).toEqual(['5 0@3', '5 0@8']);
    expect(posts('/player/load')).toHaveLength(loadsBefore + 1);
  });
});
