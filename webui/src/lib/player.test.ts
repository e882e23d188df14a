// The controller in a plain browser, over a recording fake of the audio element; the queue
// operations, loudness on the element, the sleep timer and the media session. The gain itself is
// tested in loudness.test.ts, the queue's moves alone in playQueue.test.ts.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { drain, fakeFetch, makeTrack } from '../test/fixtures.svelte';

const media = vi.hoisted(() => {
  const log: string[] = [];
  class FakeAudio extends EventTarget {
    private source = '';
    preload = '';
    playbackRate = 1;
    duration = NaN;
    paused = true;
    refuse = false;
    private time = 0;
    private level = 1;
    get src() {
      return this.source;
    }
    /** A new source starts at 0, as on a real element. */
    set src(url: string) {
      this.source = url;
      this.time = 0;
    }
    get currentTime() {
      return this.time;
    }
    set currentTime(s: number) {
      this.time = s;
      log.push(`seek ${s}`);
    }
    get volume() {
      return this.level;
    }
    set volume(v: number) {
      if (v < 0 || v > 1) throw new RangeError('volume');
      this.level = v;
    }
    play() {
      log.push(`play ${this.src.replace(/^.*\/stream\//, '').split('?')[0]}`);
      if (this.refuse) return Promise.reject(new Error('NotAllowedError'));
      this.paused = false;
      this.dispatchEvent(new Event('play'));
      return Promise.resolve();
    }
    load() {
      log.push('load');
      this.time = 0;
    }
    pause() {
      log.push('pause');
      this.paused = true;
      this.dispatchEvent(new Event('pause'));
    }
    /** The element reached `s` seconds by playing. */
    reach(s: number) {
      this.time = s;
      this.dispatchEvent(new Event('timeupdate'));
    }
  }
  (globalThis as unknown as { Audio: unknown }).Audio = FakeAudio;
  return { log, FakeAudio };
});

import {
  addToQueue,
  getCurrentIndex,
  durationSec,
  jumpToQueued,
  next,
  nowPlaying,
  playAll,
  playbackFailed,
  playerElement,
  playFrom,
  playing,
  playNext,
  positionSec,
  previous,
  queue,
  rateCurrent,
  removeFromQueue,
  repeatOne,
  resetPlayerForTests,
  shuffleOn,
  stopPlayback,
  toggle,
  toggleRepeatOne,
  toggleShuffle,
  volume,
} from './player';
import { cycleSleepTimer, nextSleepDeadline, sleepMinutesLeft, sleepUntil } from './sleep';
import { trackStateOverride, tracks } from './library';
import { nowPlayingBook, resetBooksForTests } from './books';
import type { LibraryBook } from './types';

type Fake = InstanceType<typeof media.FakeAudio>;
const el = playerElement as unknown as Fake;
const list = [1, 2, 3, 4, 5].map((id) => makeTrack({ id, duration_sec: 100 + id }));
const [a, b, c, d, e] = list as [ReturnType<typeof makeTrack>, ...ReturnType<typeof makeTrack>[]];
const ids = () => get(queue).map((t) => t.id);

let fake: ReturnType<typeof fakeFetch>;
const events = () =>
  fake.seen
    .filter((r) => r.url.startsWith('/api/play-events'))
    .map((r) => {
      const [event] = (r.body as { events: { event_type: string; track_id: number; played_sec: number }[] }).events;
      return `${event!.event_type} ${event!.track_id} ${event!.played_sec}`;
    });

beforeEach(() => {
  resetPlayerForTests();
  resetBooksForTests();
  el.refuse = false;
  el.reach(0);
  el.paused = true;
  media.log.length = 0;
  fake = fakeFetch({ 'POST /play-events': new Response(null, { status: 204 }) });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('loudness', () => {
  it('the browser only attenuates: volume × min(1, 10^(gain/20)), and the stored volume follows', async () => {
    volume.set(0.5);
    expect(localStorage.getItem('kelvo.volume')).toBe('0.5');
    playFrom(makeTrack({ id: 9, loudness_lufs: -8 }), []);
    expect(el.volume).toBeCloseTo(0.5 * 10 ** (-6 / 20), 6);
    playFrom(makeTrack({ id: 10, loudness_lufs: -30 }), []);
    expect(el.volume).toBe(0.5);
    volume.set(1);
  });
});

describe('events of a play on the web element', () => {
  it('start, one skip per user next, complete and start at a natural end', async () => {
    playFrom(b, list);
    await drain();
    expect(el.src).toContain('/stream/2?access_token=');
    expect(get(durationSec)).toBe(102);
    expect(get(playing)).toBe(true);
    el.reach(12);
    next();
    await drain();
    el.dispatchEvent(new Event('ended'));
    await drain();
    expect(events()).toEqual(['start 2 0', 'skip 2 12', 'start 3 0', 'complete 3 0', 'start 4 0']);
    expect(get(nowPlaying)?.id).toBe(4);
  });

  it('an element error shows the track as failed until Play loads it again', async () => {
    playFrom(b, list);
    await drain();
    el.paused = true;
    el.dispatchEvent(new Event('pause'));
    el.dispatchEvent(new Event('error'));
    expect(get(playbackFailed)).toBe(true);
    expect(get(playing)).toBe(false);
    expect(get(nowPlaying)?.id).toBe(2);
    media.log.length = 0;
    toggle();
    await drain();
    expect(media.log).toEqual(['load', 'play 2']);
    expect(get(playbackFailed)).toBe(false);
    expect(get(playing)).toBe(true);
    // With nothing current an error is nobody's.
    resetPlayerForTests();
    el.dispatchEvent(new Event('error'));
    expect(get(playbackFailed)).toBe(false);
  });

  it('stopping for a sign-out pauses and empties queue and bar', async () => {
    playFrom(b, list);
    await drain();
    el.reach(40);
    stopPlayback();
    expect(media.log.at(-1)).toBe('pause');
    expect([get(nowPlaying), get(queue), get(positionSec), get(durationSec), get(playing)]).toEqual([null, [], 0, 0, false]);
    el.reach(41);
    expect(get(positionSec)).toBe(0);
  });

  it('repeat one starts the track over with no start event; a refused play is ignored', async () => {
    playFrom(a, [a, b]);
    await drain();
    toggleRepeatOne();
    el.refuse = true;
    el.reach(101);
    el.dispatchEvent(new Event('ended'));
    await drain();
    expect(events()).toEqual(['start 1 0', 'complete 1 101']);
    expect(media.log.slice(-2)).toEqual(['seek 0', 'play 1']);
    expect(get(nowPlaying)?.id).toBe(1);
  });

  it('another track started while one plays: skip for the one left, then start', async () => {
    playFrom(a, list);
    await drain();
    el.reach(40);
    jumpToQueued(d);
    await drain();
    expect(events()).toEqual(['start 1 0', 'skip 1 40', 'start 4 0']);
    // The closing event dates from the start of the play.
    const skip = fake.seen.filter((r) => r.url.startsWith('/api/play-events'))[1]!.body as {
      events: { played_at: string; client_event_id: string; context_type: string }[];
    };
    expect(skip.events[0]!.played_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(skip.events[0]!.client_event_id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(skip.events[0]!.context_type).toBe('desktop');
  });

  it('previous within 3 s of the first entry goes to the last; after 3 s it restarts silently', async () => {
    playFrom(a, list);
    await drain();
    el.reach(2);
    previous();
    await drain();
    expect(get(nowPlaying)?.id).toBe(5);
    el.reach(8);
    media.log.length = 0;
    previous();
    await drain();
    expect(media.log).toEqual(['seek 0']);
    expect(events()).toEqual(['start 1 0', 'skip 1 2', 'start 5 0']);
  });

  it('an audiobook takes the transport: next and ended go to the book, not the queue', async () => {
    playFrom(a, list);
    await drain();
    nowPlayingBook.set({
      id: 'b1',
      title: 'Book',
      authors: '',
      cover_url: '',
      series_name: null,
      series_position: null,
      progress_chapter: 0,
      progress_position: 0,
    } as LibraryBook);
    nowPlaying.set(null);
    next();
    el.dispatchEvent(new Event('ended'));
    await drain();
    expect(events()).toEqual(['start 1 0']);
  });
});

describe('queue operations', () => {
  async function start(at = 1, order = list) {
    playFrom(order[at]!, order);
    await drain();
  }

  it('playFrom plays a track that is not in the list, from index 0', async () => {
    playFrom(e, [a, b]);
    await drain();
    expect(get(nowPlaying)?.id).toBe(5);
    expect(getCurrentIndex()).toBe(0);
  });

  it('playAll sets shuffle to its flag and does nothing for an empty list', async () => {
    playAll([], true);
    expect(get(nowPlaying)).toBeNull();
    playAll(list, true);
    expect(get(shuffleOn)).toBe(true);
    expect([...ids()].sort()).toEqual([1, 2, 3, 4, 5]);
    expect(get(nowPlaying)?.id).toBe(ids()[0]);
    playAll(list, false);
    expect(get(shuffleOn)).toBe(false);
    expect(ids()).toEqual([1, 2, 3, 4, 5]);
  });

  it('removeFromQueue never removes the current entry and keeps the current track', async () => {
    await start(2);
    removeFromQueue(99);
    removeFromQueue(3);
    expect(ids()).toEqual([1, 2, 3, 4, 5]);
    removeFromQueue(1);
    expect(ids()).toEqual([2, 3, 4, 5]);
    expect(get(queue)[getCurrentIndex()]!.id).toBe(3);
    removeFromQueue(5);
    expect(ids()).toEqual([2, 3, 4]);
    expect(getCurrentIndex()).toBe(1);
  });

  it('removeFromQueue of an id whose first copy is the current entry changes nothing', async () => {
    await start(0, [a, b, a]);
    removeFromQueue(1);
    expect(ids()).toEqual([1, 2, 1]);
  });

  it('playNext moves a later copy to right after the current entry and keeps the current one', async () => {
    await start(1);
    playNext(e);
    expect(ids()).toEqual([1, 2, 5, 3, 4]);
    playNext(a);
    expect(ids()).toEqual([2, 1, 5, 3, 4]);
    expect(get(queue)[getCurrentIndex()]!.id).toBe(2);
    playNext(b); // the current entry stays, a copy goes after it
    expect(ids()).toEqual([2, 2, 1, 5, 3, 4]);
  });

  it('playNext and addToQueue on an empty queue play the track alone', async () => {
    playNext(c);
    expect(ids()).toEqual([3]);
    expect(get(nowPlaying)?.id).toBe(3);
    resetPlayerForTests();
    addToQueue(d);
    expect(ids()).toEqual([4]);
    expect(get(shuffleOn)).toBe(false);
  });

  it('addToQueue ignores a track queued after the current entry and appends otherwise', async () => {
    await start(2);
    addToQueue(e);
    expect(ids()).toEqual([1, 2, 3, 4, 5]);
    addToQueue(a);
    addToQueue(c);
    expect(ids()).toEqual([1, 2, 3, 4, 5, 1, 3]);
  });

  it('shuffle on moves the playing track first without its copies; off keeps the order', async () => {
    await start(2, [a, b, c, d, c, e]);
    toggleShuffle();
    expect(get(shuffleOn)).toBe(true);
    expect(ids()[0]).toBe(3);
    expect(ids().filter((id) => id === 3)).toHaveLength(1);
    expect([...ids()].sort()).toEqual([1, 2, 3, 4, 5]);
    expect(getCurrentIndex()).toBe(0);
    const order = ids();
    toggleShuffle();
    expect(get(shuffleOn)).toBe(false);
    expect(ids()).toEqual(order);
  });

  it('toggle plays when paused, else pauses', async () => {
    toggle();
    expect(media.log).toEqual([expect.stringMatching(/^play/)]);
    toggle();
    expect(media.log.slice(1)).toEqual(['pause']);
    expect(get(playing)).toBe(false);
  });

  it('rateCurrent rates like the views: at once everywhere, neutral a second time, a dislike skips', async () => {
    tracks.set(list);
    const ok = new Response(null, { status: 204 });
    fake = fakeFetch({ 'POST /play-events': ok, 'POST /track/1/rate': ok, 'POST /track/2/rate': ok });
    await start(0);
    const sent = rateCurrent('favorited');
    // Shown before the service answers, in the library rows' override too.
    expect(get(trackStateOverride).get(1)).toBe('favorited');
    expect(get(tracks)[0]!.state).toBe('favorited');
    await sent;
    expect(get(nowPlaying)?.state).toBe('favorited');
    await rateCurrent('favorited');
    expect(get(nowPlaying)?.state).toBe('neutral');
    await rateCurrent('disliked');
    expect(get(tracks)[0]!.state).toBe('disliked');
    expect(get(nowPlaying)?.id).toBe(2);
    expect(fake.seen.filter((r) => r.url.includes('/rate')).map((r) => r.body)).toEqual([
      { state: 'favorited' },
      { state: 'neutral' },
      { state: 'disliked' },
    ]);
  });

  it('rateCurrent refused by the service goes back to the rating shown before', async () => {
    tracks.set(list);
    trackStateOverride.set(new Map());
    fake = fakeFetch({
      'POST /play-events': new Response(null, { status: 204 }),
      'POST /track/1/rate': new Response(null, { status: 500 }),
    });
    await start(0);
    await rateCurrent('favorited');
    await drain();
    expect(get(trackStateOverride).has(1)).toBe(false);
    expect(get(nowPlaying)?.state).toBe('neutral');
    expect(get(tracks)[0]!.state).toBe('neutral');
  });

  it('repeat one flips without touching the queue', () => {
    toggleRepeatOne();
    expect(get(repeatOne)).toBe(true);
    toggleRepeatOne();
    expect(get(repeatOne)).toBe(false);
  });
});

describe('sleep timer', () => {
  const MIN = 60_000;
  it.each([
    [null, 15],
    [0, 15],
    [10, 30],
    [15, 30],
    [20, 60],
    [30, 60],
    [31, null],
  ])('with %s minutes left the next deadline is %s minutes', (left, want) => {
    const now = 1_000_000;
    const until = left === null ? null : now + left * MIN;
    expect(nextSleepDeadline(until, now)).toBe(want === null ? null : now + want * MIN);
  });

  it('four presses give 15, 30, 60 and off; only the newest deadline pauses', async () => {
    vi.useFakeTimers();
    const now = Date.now();
    const seen: (number | null)[] = [];
    for (let i = 0; i < 4; i++) {
      cycleSleepTimer();
      const until = get(sleepUntil);
      seen.push(until === null ? null : Math.round((until - now) / MIN));
    }
    expect(seen).toEqual([15, 30, 60, null]);
    cycleSleepTimer();
    cycleSleepTimer(); // 30 min; the 15 min timeout is cancelled
    media.log.length = 0;
    await vi.advanceTimersByTimeAsync(16 * MIN);
    expect(media.log).toEqual([]);
    expect(sleepMinutesLeft(get(sleepUntil)!, Date.now())).toBe(14);
    await vi.advanceTimersByTimeAsync(14 * MIN);
    expect(media.log).toEqual(['pause']);
    expect(get(sleepUntil)).toBeNull();
  });
});

describe('web media session', () => {
  it('sets metadata and the five handlers for a started track', async () => {
    const handlers = new Map<string, (details: { seekTime?: number }) => void>();
    const session = { metadata: null as unknown, setActionHandler: (name: string, fn: never) => handlers.set(name, fn) };
    vi.stubGlobal('navigator', { ...navigator, mediaSession: session });
    vi.stubGlobal(
      'MediaMetadata',
      class {
        constructor(readonly init: unknown) {}
      },
    );
    fake = fakeFetch({ 'POST /play-events': new Response(null, { status: 204 }), 'GET /artwork-key': { key: 'k' } });
    playFrom(makeTrack({ id: 3, title: 'Tide', artist: 'Vale', album: null }), list);
    await vi.waitFor(() => expect(session.metadata).not.toBeNull(), { timeout: 60_000 });
    const init = (session.metadata as { init: Record<string, unknown> } | null)?.init;
    expect(init).toMatchObject({ title: 'Tide', artist: 'Vale', album: '' });
    expect((init!.artwork as { src: string; sizes: string; type: string }[])[0]).toMatchObject({
      sizes: '512x512',
      type: 'image/jpeg',
    });
    expect([...handlers.keys()].sort()).toEqual(['nexttrack', 'pause', 'play', 'previoustrack', 'seekto']);
    media.log.length = 0;
    handlers.get('seekto')!({ seekTime: 42 });
    handlers.get('seekto')!({});
    handlers.get('pause')!({});
    expect(media.log).toEqual(['seek 42', 'pause']);
  });
});
