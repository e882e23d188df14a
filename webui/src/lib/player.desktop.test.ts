// The controller inside the desktop shell: the native player is a recording fake behind fetch
// whose status each test scripts; the bridge's 300 ms poll runs on fake timers. The gapless
// announcements have their own file, nativeHandover.desktop.test.ts.
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
// First, so that the page is inside the shell when the controller loads.
import { cmds, env, events, handOver, loads, posts, preloads, status, t1, t2, t3, tick } from '../test/nativeShell';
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
  positionSec,
  previous,
  queue,
  resetPlayerForTests,
  seek,
  toggle,
  toggleRepeatOne,
} from './player';
import { recentIds } from './library';
import { streamUrl } from './api';

const url = (id: number) => streamUrl(id);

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

  it('a failed device switch or seek leaves a healthy track alone: paused it has not failed, and Play resumes it', async () => {
    for (const error of ['device: Device or resource busy', 'seek: Invalid argument']) {
      playFrom(t1, [t1, t2]);
      await tick();
      status({ playing: true, position: 5, error });
      await tick();
      expect(get(playbackFailed)).toBe(false);
      toggle();
      status({ playing: false, position: 5, error });
      await tick();
      await tick();
      expect(get(playbackFailed)).toBe(false);
      const loaded = loads().length;
      toggle();
      expect(cmds().at(-1)).toEqual({ action: 'play' });
      expect(loads()).toHaveLength(loaded);
    }
  });

  it('with no output the track has failed, Play asks the native player again without a reload, and sound clears it', async () => {
    playFrom(t1, [t1, t2]);
    await tick();
    status({ playing: false, loading: false, position: 12, error: 'device: Connection refused' });
    await tick();
    expect(get(playbackFailed)).toBe(true);
    const loaded = loads().length;
    toggle();
    expect(cmds().at(-1)).toEqual({ action: 'play' });
    expect(loads()).toHaveLength(loaded);
    // The output opens: the track plays on where it stood.
    status({ playing: true, position: 12.5, error: null });
    await tick();
    expect(get(playbackFailed)).toBe(false);
    expect(get(playing)).toBe(true);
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

  describe('a hand-over or an end just before the user picks another track', () => {
    it.each([
      ['a hand-over, seen only once the pick is loaded', [{ position: 0.2, duration: 240, trackGen: 1 }]],
      [
        'a hand-over, seen first on the stream it went to',
        [
          { position: 0.6, duration: 180, trackGen: 1 },
          { position: 0.2, duration: 240, trackGen: 1 },
        ],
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
});
