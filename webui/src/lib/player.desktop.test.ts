// The controller inside the desktop shell: the native player is a recording fake behind fetch
// whose status each test scripts; the bridge's 300 ms poll runs on fake timers.
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { makeTrack } from '../test/fixtures.svelte';

const env = vi.hoisted(() => {
  (window as unknown as { __KELVO_SHELL__: unknown }).__KELVO_SHELL__ = true;
  localStorage.setItem('kelvo.volume', '0.4');
  vi.useFakeTimers();
  const state = {
    status: { playing: false, position: 12, duration: 200, ended: true, loading: false, error: null, trackGen: 4 } as Record<
      string,
      unknown
    >,
    seen: [] as { method: string; path: string; body: unknown; headers: Headers }[],
    /** The service's replies to GETs, by path. */
    replies: {} as Record<string, unknown>,
  };
  const fetchFake = async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : undefined;
    const method = init.method ?? 'GET';
    state.seen.push({ method, path: url.pathname, body, headers: new Headers(init.headers) });
    if (url.pathname === '/player/status') return new Response(JSON.stringify(state.status), { status: 200 });
    const reply = method === 'GET' ? state.replies[url.pathname] : undefined;
    if (reply !== undefined) return new Response(JSON.stringify(reply), { status: 200 });
    return new Response(null, { status: 204 });
  };
  vi.stubGlobal('fetch', fetchFake);
  return state;
});

import {
  addToQueue,
  durationSec,
  getCurrentIndex,
  jumpToQueued,
  listenedIds,
  next,
  nowPlaying,
  playbackFailed,
  playerElement,
  playFrom,
  playing,
  playNext,
  positionSec,
  previous,
  queue,
  removeFromQueue,
  repeatOne,
  resetPlayerForTests,
  seek,
  toggle,
  toggleRepeatOne,
  toggleShuffle,
} from './player';
import { recentIds, tracks } from './library';
import { refreshRadio, resetRadioForTests } from './radio';
import { streamUrl } from './api';
import type { Station } from './types';

const BASE = 'http://127.0.0.1:17600';
const t1 = makeTrack({ id: 1, duration_sec: 200, loudness_lufs: -8 });
const t2 = makeTrack({ id: 2, duration_sec: 180 });
const t3 = makeTrack({ id: 3, duration_sec: 240, loudness_lufs: -30 });
const t4 = makeTrack({ id: 4, duration_sec: 150 });

const tick = () => vi.advanceTimersByTimeAsync(300);

/** The scripted native status, everything else as a fresh player. */
function status(fields: Record<string, unknown>) {
  env.status = { playing: true, position: 0, duration: 200, ended: false, loading: false, error: null, trackGen: 0, ...fields };
}

const posts = (path: string) => env.seen.filter((r) => r.method === 'POST' && r.path === path).map((r) => r.body);
/** Play events as "type id played_sec". */
const events = () =>
  posts('/play-events').map((b) => {
    const e = (b as { events: { event_type: string; track_id: number; played_sec: number }[] }).events;
    expect(e).toHaveLength(1);
    return `${e[0]!.event_type} ${e[0]!.track_id} ${e[0]!.played_sec}`;
  });
const loads = () => posts('/player/load').map((b) => (b as { url: string }).url);
const preloads = () => posts('/player/preload').map((b) => (b as { url: string }).url);
const cmds = () => posts('/player/cmd');
const url = (id: number) => streamUrl(id);

/** The native player moves on by itself to the stream it was last told to preload, `position`
 *  seconds into it (the status then reports that preload's duration); returns its URL. */
function handOver(position = 0.3): string {
  const last = posts('/player/preload').at(-1) as { url: string; duration: number };
  status({ position, duration: last.duration, trackGen: (env.status.trackGen as number) + 1 });
  return last.url;
}

describe('the bridge after a page load', () => {
  it('posts the stored volume at once and turns the first status into one end and one hand-over that do nothing', async () => {
    expect(cmds()).toEqual([{ action: 'volume', value: 0.4 }]);
    const fired: string[] = [];
    for (const name of ['timeupdate', 'durationchange', 'play', 'pause', 'ended', 'gaplessadvance']) {
      playerElement.addEventListener(name, () => fired.push(name));
    }
    await tick();
    expect(fired).toEqual(['timeupdate', 'durationchange', 'ended', 'gaplessadvance']);
    await tick();
    expect(fired.slice(4)).toEqual(['timeupdate']);
    // The stream the native player still holds is no track of this page: the bar stays empty.
    expect(get(positionSec)).toBe(0);
    expect(get(durationSec)).toBe(0);
    expect(loads()).toEqual([]);
    expect(events()).toEqual([]);
    // Local posts carry no headers of their own.
    const volumePost = env.seen.find((r) => r.path === '/player/cmd')!;
    expect(volumePost.headers.has('authorization')).toBe(false);
    expect(volumePost.headers.has('content-type')).toBe(false);
  });
});

describe('playback on the native player', () => {
  beforeEach(async () => {
    resetPlayerForTests();
    status({ playing: false, trackGen: 0 });
    await tick();
    resetPlayerForTests();
    recentIds.set([]);
    env.seen.length = 0;
  });
  afterAll(() => vi.useRealTimers());

  it('sends skip/start/complete per transition, with a load except at the hand-over', async () => {
    playFrom(t1, [t1, t2, t3]);
    await tick();
    expect(loads()).toEqual([url(1)]);
    expect(posts('/player/load')[0]).toEqual({ url: url(1), duration: 200, gain_db: -6 });
    expect(cmds()).toContainEqual({ action: 'play' });
    expect(events()).toEqual(['start 1 0']);
    expect(preloads()).toEqual([url(2)]);
    expect(posts('/player/preload')[0]).toEqual({ url: url(2), duration: 180, gain_db: 0 });

    status({ position: 50 });
    await tick();
    next(); // a user skip
    await tick();
    expect(events()).toEqual(['start 1 0', 'skip 1 50', 'start 2 0']);
    expect(loads()).toEqual([url(1), url(2)]);
    expect(preloads()).toEqual([url(2), url(3)]);

    status({ position: 180, duration: 180, playing: false, ended: true });
    await tick();
    expect(events().slice(3)).toEqual(['complete 2 180', 'start 3 0']);
    expect(loads()).toEqual([url(1), url(2), url(3)]);
    expect(preloads().at(-1)).toBe(url(1)); // the first entry follows the last

    status({ position: 100, duration: 240 });
    await tick();
    const before = loads().length;
    status({ position: 0.4, duration: 200, trackGen: 1 });
    await tick();
    expect(events().slice(5)).toEqual(['complete 3 240', 'start 1 0']);
    expect(loads()).toHaveLength(before);
    expect(get(nowPlaying)?.id).toBe(1);
    expect(getCurrentIndex()).toBe(0);
    expect(get(durationSec)).toBe(200);
    expect(preloads().at(-1)).toBe(url(2));
  });

  it('a stream that fails to open is shown as failed, and Play loads it again', async () => {
    playFrom(t1, [t1, t2]);
    await tick();
    status({ playing: false, loading: false, error: 'download failed' });
    await tick();
    expect(get(playbackFailed)).toBe(true);
    expect(get(playing)).toBe(false);
    expect(get(nowPlaying)?.id).toBe(1); // the queue stays on the entry
    // A later status with the same failure fires nothing again.
    await tick();
    const before = loads().length;
    toggle();
    expect(get(playbackFailed)).toBe(false);
    expect(loads().slice(before)).toEqual([url(1)]);
    expect(posts('/player/load').at(-1)).toEqual({ url: url(1), duration: 200, gain_db: -6 });
    // A status answered before the native player took the load still carries the error.
    await tick();
    status({ playing: true, position: 1 });
    await tick();
    expect(get(playing)).toBe(true);
    expect(get(playbackFailed)).toBe(false);
    // Playing again, a pause and a resume go on where it is.
    toggle();
    status({ playing: false, position: 1 });
    await tick();
    const loaded = loads().length;
    toggle();
    expect(cmds().at(-1)).toEqual({ action: 'play' });
    expect(loads()).toHaveLength(loaded);
    // Failing again, then moving on: the next track starts clean.
    status({ playing: false, error: 'download failed' });
    await tick();
    expect(get(playbackFailed)).toBe(true);
    next();
    expect(get(playbackFailed)).toBe(false);
    expect(loads().at(-1)).toBe(url(2));
  });

  it('an error with nothing loaded, or while the stream opens, is no failure', async () => {
    status({ playing: false, loading: false, error: 'device: busy' });
    await tick();
    expect(get(playbackFailed)).toBe(false);
    playFrom(t2, [t2]);
    status({ playing: false, loading: true, duration: 180, error: 'download failed' });
    await tick();
    expect(get(playbackFailed)).toBe(false);
  });

  it('a one-entry queue is never preloaded and starts again from the queue at its end', async () => {
    playFrom(t2, [t2]);
    await tick();
    status({ position: 180, duration: 180, playing: false, ended: true });
    await tick();
    expect(preloads()).toEqual([]);
    expect(events()).toEqual(['start 2 0', 'complete 2 180', 'start 2 0']);
    expect(loads()).toEqual([url(2), url(2)]);
  });

  it('a stream that ends reporting position 0 still reports how far it played', async () => {
    playFrom(t2, [t2]);
    await tick();
    status({ position: 179.7, duration: 180 });
    await tick();
    status({ position: 0, duration: 180, playing: false, ended: true });
    await tick();
    expect(events()).toEqual(['start 2 0', 'complete 2 179.7', 'start 2 0']);
  });

  it('repeat one reloads the same stream with its first duration and gain and sends no start', async () => {
    playFrom(t3, [t3, t1]);
    await tick();
    toggleRepeatOne();
    status({ position: 240, duration: 240, playing: false, ended: true });
    await tick();
    expect(events()).toEqual(['start 3 0', 'complete 3 240']);
    const l = posts('/player/load');
    expect(l).toHaveLength(2);
    expect(l[1]).toEqual(l[0]);
    expect(l[1]).toEqual({ url: url(3), duration: 240, gain_db: 6 });
    expect(cmds()).toContainEqual({ action: 'seek', value: 0 });
    expect(get(nowPlaying)?.id).toBe(3);
  });

  describe('taking back the announced next entry', () => {
    it('repeat one switched on long before the end: the native player repeats the track by itself', async () => {
      playFrom(t1, [t1, t2]);
      await tick();
      status({ position: 60 });
      await tick();
      toggleRepeatOne();
      // No other track is ever heard, and nothing needs loading at the hand-over.
      expect(handOver()).toBe(url(1));
      await tick();
      expect(get(nowPlaying)?.id).toBe(1);
      expect(getCurrentIndex()).toBe(0);
      expect(loads()).toEqual([url(1)]);
      expect(events()).toEqual(['start 1 0', 'complete 1 200']);
      // Off again: the next entry is announced once more.
      toggleRepeatOne();
      expect(preloads()).toEqual([url(2), url(1), url(2)]);
    });

    it('repeat one switched on in the last seconds: too late to take back, the hand-over reloads the track', async () => {
      playFrom(t1, [t1, t2]);
      await tick();
      status({ position: 190 });
      await tick();
      toggleRepeatOne();
      expect(preloads()).toEqual([url(2)]);
      expect(handOver()).toBe(url(2));
      await tick();
      expect(get(nowPlaying)?.id).toBe(1);
      expect(getCurrentIndex()).toBe(0);
      expect(loads()).toEqual([url(1), url(1)]);
      expect(events()).toEqual(['start 1 0', 'complete 1 200']);
      expect(get(repeatOne)).toBe(true);
    });

    it('a queue cut to the playing entry: the track follows itself, as a one-entry queue does', async () => {
      playFrom(t1, [t1, t2]);
      await tick();
      removeFromQueue(2);
      expect(handOver()).toBe(url(1));
      await tick();
      expect(get(nowPlaying)?.id).toBe(1);
      expect(loads()).toEqual([url(1)]);
      expect(events()).toEqual(['start 1 0', 'complete 1 200', 'start 1 0']);
    });
  });

  it('a queue edit in the last seconds: no late preload, and the hand-over loads what the queue shows', async () => {
    playFrom(t1, [t1, t2, t3]);
    await tick();
    status({ position: 190, duration: 200 });
    await tick();
    playNext(t3);
    expect(get(queue).map((t) => t.id)).toEqual([1, 3, 2]);
    expect(preloads()).toEqual([url(2)]);
    status({ position: 0.3, duration: 180, trackGen: 1 });
    await tick();
    expect(get(nowPlaying)?.id).toBe(3);
    expect(loads()).toEqual([url(1), url(3)]);
    expect(events()).toEqual(['start 1 0', 'complete 1 200', 'start 3 0']);
    expect(preloads()).toEqual([url(2), url(2)]);
  });

  it('a queue edit earlier announces the new next entry, and the hand-over needs no load', async () => {
    playFrom(t1, [t1, t2, t3]);
    await tick();
    status({ position: 60, duration: 200 });
    await tick();
    removeFromQueue(2);
    expect(preloads()).toEqual([url(2), url(3)]);
    status({ position: 0.3, duration: 240, trackGen: 1 });
    await tick();
    expect(get(nowPlaying)?.id).toBe(3);
    expect(loads()).toEqual([url(1)]);
  });

  it('previous restarts after 3 s without an event and goes back (first to last) within them', async () => {
    playFrom(t1, [t1, t2, t3]);
    await tick();
    status({ position: 5 });
    await tick();
    previous();
    expect(cmds().at(-1)).toEqual({ action: 'seek', value: 0 });
    expect(get(nowPlaying)?.id).toBe(1);
    expect(events()).toEqual(['start 1 0']);
    status({ position: 1 });
    await tick();
    previous();
    await tick();
    expect(get(nowPlaying)?.id).toBe(3);
    expect(events()).toEqual(['start 1 0', 'skip 1 1', 'start 3 0']);
  });

  it('marks a track listened when the position reaches 30 s and keeps recentIds unique and short', async () => {
    recentIds.set(Array.from({ length: 30 }, (_, i) => 100 + i).map((id, i) => (i === 7 ? 2 : id)));
    playFrom(t2, [t2, t1]);
    await tick();
    status({ position: 29.9, duration: 180 });
    await tick();
    expect(get(listenedIds).has(2)).toBe(false);
    seek(45);
    status({ position: 45, duration: 180 });
    await tick();
    expect(get(listenedIds).has(2)).toBe(true);
    const ids = get(recentIds);
    expect(ids[0]).toBe(2);
    expect(ids).toHaveLength(30);
    expect(new Set(ids).size).toBe(30);
    expect(ids.filter((id) => id === 2)).toHaveLength(1);
  });

  it('follows playing from the status; toggle with nothing loaded sends a plain play', async () => {
    toggle();
    expect(cmds()).toEqual([{ action: 'play' }]);
    expect(loads()).toEqual([]);
    status({ playing: true });
    await tick();
    expect(get(playing)).toBe(true);
    toggle();
    expect(cmds().at(-1)).toEqual({ action: 'pause' });
    status({ playing: false });
    await tick();
    expect(get(playing)).toBe(false);
  });

  it('played after its end the stream starts over from its load', async () => {
    playFrom(t2, [t2, t1]);
    await tick();
    // No queue to go on with: the end leaves the track where it was.
    queue.set([]);
    status({ playing: false, position: 180, duration: 180, ended: true });
    await tick();
    toggle();
    expect(posts('/player/load').at(-1)).toEqual({ url: url(2), duration: 180, gain_db: 0 });
    addToQueue(t3);
    expect(get(nowPlaying)?.id).toBe(3);
  });

  describe('each next entry is announced once', () => {
    it.each([
      ['appending to the queue', () => addToQueue(t4), []],
      ['"play next" of the entry already next', () => playNext(t2), []],
      ['removing an entry after the next', () => removeFromQueue(3), []],
      [
        'shuffle on keeping the order, then off',
        () => {
          vi.spyOn(Math, 'random').mockReturnValue(0.99);
          toggleShuffle();
          toggleShuffle();
          vi.restoreAllMocks();
        },
        [],
      ],
      ['"play next" of another track', () => playNext(t4), [url(4)]],
    ])('%s', async (_name, edit, more) => {
      playFrom(t1, [t1, t2, t3]);
      await tick();
      edit();
      await tick();
      expect(preloads()).toEqual([url(2), ...more]);
    });

    it('a station rebuilt at every "radio" event announces its next row only when it changed', async () => {
      resetRadioForTests();
      tracks.set([t1, t2, t3, t4]);
      const row = (row_id: number, track_id: number, position: number) => ({
        row_id, track_id, position, state: 'ready', title: `Row ${row_id}`, artist: 'Artist', reason: '',
      });
      const station = (rows: ReturnType<typeof row>[]): Station => ({
        id: 7, kind: 'dj', seed: {}, status: 'active', position: 0, curating: false, direction: '',
        playlist_id: null, tracks: rows,
      });
      env.replies['/radio/current'] = station([row(1, 1, 1), row(2, 2, 2)]);
      await refreshRadio();
      await tick();
      expect(get(nowPlaying)?.id).toBe(1);
      expect(preloads()).toEqual([url(2)]);
      // The station grows behind the next row, or comes back as it was.
      env.replies['/radio/current'] = station([row(1, 1, 1), row(2, 2, 2), row(3, 3, 3)]);
      for (let i = 0; i < 3; i++) {
        await refreshRadio();
        await tick();
      }
      expect(preloads()).toEqual([url(2)]);
      // A new row ahead of it: announced once.
      env.replies['/radio/current'] = station([row(1, 1, 1), row(4, 4, 2), row(2, 2, 3), row(3, 3, 4)]);
      await refreshRadio();
      await tick();
      await refreshRadio();
      await tick();
      expect(get(queue).map((t) => t.id)).toEqual([1, 4, 2, 3]);
      expect(preloads()).toEqual([url(2), url(4)]);
      delete env.replies['/radio/current'];
      resetRadioForTests();
    });
  });

  describe('a hand-over or an end just before the user picks another track', () => {
    it.each([
      ['a hand-over, seen only once the pick is loaded', [{ position: 0.2, duration: 240, trackGen: 1 }]],
      [
        'a hand-over, seen first on the stream it went to',
        [{ position: 0.6, duration: 180, trackGen: 1 }, { position: 0.2, duration: 240, trackGen: 1 }],
      ],
    ])('%s is no hand-over of the pick', async (_name, after) => {
      playFrom(t1, [t1, t2, t3]);
      await tick();
      status({ position: 199.8 });
      await tick();
      // The native player goes on to track 2 unseen, and the user picks track 3.
      jumpToQueued(t3);
      for (const s of after) {
        status(s);
        await tick();
      }
      expect(get(nowPlaying)?.id).toBe(3);
      expect(getCurrentIndex()).toBe(2);
      expect(get(durationSec)).toBe(240);
      expect(events()).toEqual(['start 1 0', 'skip 1 199.8', 'start 3 0']);
      expect(loads()).toEqual([url(1), url(3)]);
      // The pick's own hand-over is followed as ever.
      expect(handOver()).toBe(url(1));
      await tick();
      expect(get(nowPlaying)?.id).toBe(1);
      expect(events().slice(3)).toEqual(['complete 3 240', 'start 1 0']);
    });

    it('an end seen before the pick is taken is no end of the pick', async () => {
      playFrom(t2, [t2]);
      await tick();
      status({ position: 179.9, duration: 180 });
      await tick();
      playFrom(t3, [t3, t1]);
      status({ position: 0, duration: 180, playing: false, ended: true });
      await tick();
      status({ position: 0.2, duration: 240 });
      await tick();
      expect(get(nowPlaying)?.id).toBe(3);
      expect(events()).toEqual(['start 2 0', 'skip 2 179.9', 'start 3 0']);
      expect(loads()).toEqual([url(2), url(3)]);
      // Its own end still counts.
      status({ position: 240, duration: 240, playing: false, ended: true });
      await tick();
      expect(events().slice(3)).toEqual(['complete 3 240', 'start 1 0']);
    });
  });

  it('takes no status of the stream before a pick for the pick, also of the same duration', async () => {
    status({ loadCount: 3, playing: false });
    await tick();
    playFrom(t1, [t1, t2, t3]);
    // Answered after the load was posted, before the native player took it: the old stream,
    // which also lasts 200 s, ends.
    status({ loadCount: 3, duration: 200, position: 200, ended: true, playing: false });
    await tick();
    await tick();
    expect(get(nowPlaying)?.id).toBe(1);
    expect(loads()).toEqual([url(1)]);
    status({ loadCount: 4, duration: 200, position: 1 });
    await tick();
    expect(get(positionSec)).toBe(1);
    status({ loadCount: 4, duration: 200, position: 200, ended: true, playing: false });
    await tick();
    expect(get(nowPlaying)?.id).toBe(2);
  });

  it('announces a preload the native player gave up once more, and only once', async () => {
    status({ loadCount: 1, preloadDrops: 0, playing: false });
    await tick();
    playFrom(t1, [t1, t2, t3]);
    status({ loadCount: 2, preloadDrops: 0, position: 1 });
    await tick();
    expect(preloads()).toEqual([url(2)]);
    status({ loadCount: 2, preloadDrops: 1, position: 2 });  // a device switch, say
    await tick();
    expect(preloads()).toEqual([url(2), url(2)]);
    status({ loadCount: 2, preloadDrops: 2, position: 3 });  // its open failed: not again
    await tick();
    await tick();
    expect(preloads()).toEqual([url(2), url(2)]);
  });
});
