// The gapless hand-over on the native player: each next entry announced once, announcements
// taken back while they can be, and the queue reconciled at a hand-over it changed too late for.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
// First, so that the page is inside the shell when the controller loads.
import { env, events, handOver, loads, preloads, status, t1, t2, t3, t4, tick } from '../test/nativeShell';
import {
  addToQueue,
  getCurrentIndex,
  nowPlaying,
  playFrom,
  playNext,
  queue,
  removeFromQueue,
  repeatOne,
  resetPlayerForTests,
  toggleRepeatOne,
  toggleShuffle,
} from './player';
import { recentIds, tracks } from './library';
import { refreshRadio, resetRadioForTests } from './radio';
import { streamUrl } from './api';
import type { Station } from './types';

const url = (id: number) => streamUrl(id);

describe('announcing the next entry to the native player', () => {
  beforeEach(async () => {
    resetPlayerForTests();
    status({ playing: false, trackGen: 0 });
    await tick();
    resetPlayerForTests();
    recentIds.set([]);
    env.seen.length = 0;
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
        row_id,
        track_id,
        position,
        state: 'ready',
        title: `Row ${row_id}`,
        artist: 'Artist',
        reason: '',
      });
      const station = (rows: ReturnType<typeof row>[]): Station => ({
        id: 7,
        kind: 'dj',
        seed: {},
        status: 'active',
        position: 0,
        curating: false,
        direction: '',
        playlist_id: null,
        tracks: rows,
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

  it('announces a preload the native player gave up once more, and only once', async () => {
    status({ loadCount: 1, preloadDrops: 0, playing: false });
    await tick();
    playFrom(t1, [t1, t2, t3]);
    status({ loadCount: 2, preloadDrops: 0, position: 1 });
    await tick();
    expect(preloads()).toEqual([url(2)]);
    status({ loadCount: 2, preloadDrops: 1, position: 2 }); // a device switch, say
    await tick();
    expect(preloads()).toEqual([url(2), url(2)]);
    status({ loadCount: 2, preloadDrops: 2, position: 3 }); // its open failed: not again
    await tick();
    await tick();
    expect(preloads()).toEqual([url(2), url(2)]);
  });
});
