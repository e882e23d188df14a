// The interface control bridge inside the desktop shell: the state and snapshot built from the
// stores, the timers, and every command action (the playback operations are recorded).
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { makeTrack } from '../test/fixtures.svelte';

const env = vi.hoisted(() => {
  (window as unknown as { __KELVO_SHELL__: unknown }).__KELVO_SHELL__ = true;
  vi.useFakeTimers();
  const state = {
    seen: [] as { method: string; path: string; body: unknown }[],
    commands: [] as unknown[][],
    libraryStatus: 204,
  };
  vi.stubGlobal('fetch', async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : undefined;
    const method = init.method ?? 'GET';
    state.seen.push({ method, path: url.pathname, body });
    const reply = (value: unknown) => new Response(JSON.stringify(value), { status: 200 });
    switch (url.pathname) {
      case '/player/status':
        return reply({ playing: false, position: 0, duration: 0, ended: false, trackGen: 0 });
      case '/control/commands': {
        const batch = state.commands.shift();
        if (batch) return reply(batch);
        // Held open like the server's long poll, until the test's clock ends it or the page
        // gives it up.
        await new Promise((r, fail) => {
          setTimeout(r, 25_000);
          init.signal?.addEventListener('abort', () => fail(new DOMException('aborted', 'AbortError')));
        });
        return reply([]);
      }
      case '/control/library':
        return new Response(null, { status: state.libraryStatus });
      case '/artwork-key':
        return reply({ key: 'k' });
      case '/playlists/4':
        return reply([
          { track_id: 3, position: 2 },
          { track_id: 1, position: 0 },
          { track_id: 999, position: 1 },
        ]);
      default:
        return new Response(null, { status: 204 });
    }
  });
  return state;
});

vi.mock(import('./player'), async (original) => {
  const real = await original();
  return {
    ...real,
    toggle: vi.fn(),
    next: vi.fn(),
    previous: vi.fn(),
    seek: vi.fn(),
    toggleShuffle: vi.fn(),
    toggleRepeatOne: vi.fn(),
    rateCurrent: vi.fn(async () => {}),
    playAll: vi.fn(),
    playFrom: vi.fn(),
    jumpToQueued: vi.fn(),
    removeFromQueue: vi.fn(),
  };
});

import { artUrl } from './api';
import {
  buildControlState,
  buildLibrarySnapshot,
  endControlBridge,
  libraryVersion,
  runCommand,
  startControlBridge,
} from './bridge';
import { playlists, recentIds, tracks } from './library';
import * as player from './player';
import type { LibraryTrack } from './types';

const BASE = 'http://127.0.0.1:17600';
const lib: LibraryTrack[] = [
  makeTrack({ id: 1, title: 'One', album_artist: 'Vale', album: 'Glass', disc_no: 2, track_no: 1, state: 'favorited' }),
  makeTrack({ id: 2, title: 'Two', album_artist: 'Vale', album: 'Glass', disc_no: 1, track_no: 2 }),
  makeTrack({ id: 3, title: 'Three', album_artist: 'Vale', album: 'Glass', disc_no: null, track_no: null, state: 'favorited' }),
  makeTrack({ id: 4, title: 'Four', album_artist: 'Basalt', album: 'Hymns', year: 2001 }),
  makeTrack({ id: 5, title: 'Radio', album_artist: 'Vale', album: 'Glass', origin: 'radio' }),
];

const posts = (path: string) => env.seen.filter((r) => r.method === 'POST' && r.path === path).map((r) => r.body);
const art = (id: number) => `${BASE}/art/${id}?s=`;

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  player.resetPlayerForTests();
  tracks.set(lib);
  playlists.set([
    { id: 3, name: 'Mix', track_count: 40 },
    { id: 7, name: 'Discovery Weekly', track_count: 12 },
  ]);
  recentIds.set([5, 99, 2]);
});
afterAll(() => vi.useRealTimers());

describe('library version', () => {
  it('counts every track, each playlist and five recent ids', () => {
    const many = Array.from({ length: 812 }, (_, i) => makeTrack({ id: i + 1 }));
    const lists = [
      { id: 3, name: 'a', track_count: 40 },
      { id: 7, name: 'b', track_count: 12 },
    ];
    expect(libraryVersion(many, lists, [101, 99, 5])).toBe('812|3:40,7:12|101.99.5');
    expect(libraryVersion([], [], [1, 2, 3, 4, 5, 6, 7])).toBe('0||1.2.3.4.5');
    // A rating or a rename changes nothing.
    const renamed = [{ ...lists[0]!, name: 'z' }, lists[1]!];
    expect(
      libraryVersion(
        many.map((t) => ({ ...t, state: 'disliked' as const })),
        renamed,
        [101, 99, 5],
      ),
    ).toBe('812|3:40,7:12|101.99.5');
  });
});

describe('control state', () => {
  it('is built from the stores in the layout order, with the upcoming entries not wrapping', async () => {
    localStorage.setItem('kelvo.accent', '#00ff88');
    localStorage.setItem('kelvo.notifyPopups', '0');
    player.queue.set([lib[0]!, lib[1]!, lib[2]!]);
    player.nowPlaying.set({ ...lib[1]!, album: null });
    player.positionSec.set(12.5);
    player.durationSec.set(200);
    player.volume.set(0.3);
    player.repeatOne.set(true);
    const unrelated = player.getCurrentIndex(); // 0 after the reset
    expect(unrelated).toBe(0);
    const state = await buildControlState();
    expect(Object.keys(state)).toEqual([
      'track',
      'artUrl',
      'playing',
      'position',
      'duration',
      'shuffle',
      'repeatOne',
      'volume',
      'accent',
      'libraryVersion',
      'queue',
      'notifyPopups',
      'notifyClickable',
      'failed',
    ]);
    expect(state).toMatchObject({
      track: { id: 2, title: 'Two', artist: 'Artist', album: '', state: 'neutral' },
      playing: false,
      position: 12.5,
      duration: 200,
      shuffle: false,
      repeatOne: true,
      volume: 0.3,
      accent: '#00ff88',
      libraryVersion: '',
      notifyPopups: false,
      notifyClickable: true,
    });
    expect(state.artUrl).toBe(await artUrl(2));
    expect(state.queue.map((q) => q.id)).toEqual([2, 3]);
    expect(state.queue[0]!.artUrl).toContain(art(2));
  });

  it('has no track, no artwork and an empty queue when the current entry is the last', async () => {
    player.queue.set([lib[0]!]);
    const state = await buildControlState();
    expect(state.track).toBeNull();
    expect(state.artUrl).toBeNull();
    expect(state.queue).toEqual([]);
    expect(state.accent).toBe('#ffb1cf');
  });
});

describe('library snapshot', () => {
  it('holds playlists, counts of browsable tracks, recents found in the library, artists and albums', async () => {
    const snap = await buildLibrarySnapshot('v');
    expect(Object.keys(snap)).toEqual(['version', 'playlists', 'favoritesCount', 'totalCount', 'recents', 'artists', 'albums']);
    expect(snap.playlists).toEqual([
      { id: 3, name: 'Mix', count: 40 },
      { id: 7, name: 'Discovery Weekly', count: 12 },
    ]);
    expect(snap.favoritesCount).toBe(2);
    expect(snap.totalCount).toBe(4);
    expect(snap.recents.map((r) => r.id)).toEqual([5, 2]); // browsable or not; 99 is unknown
    expect(snap.artists).toEqual([
      { name: 'Basalt', count: 1 },
      { name: 'Vale', count: 3 },
    ]);
    expect(snap.albums.map((a) => [a.albumArtist, a.album, a.year, a.count])).toEqual([
      ['Basalt', 'Hymns', 2001, 1],
      ['Vale', 'Glass', null, 3],
    ]);
    expect(snap.albums[0]!.artUrl).toContain(art(4));
  });
});

describe('the running bridge', () => {
  it('pushes the state each second, the library when its version changed, and runs commands in order', async () => {
    // Before the first start nothing is pushed; the library goes out at once as it has loaded.
    startControlBridge();
    startControlBridge();
    await vi.advanceTimersByTimeAsync(10);
    expect(posts('/control/state')).toHaveLength(0);
    expect(posts('/control/library')).toHaveLength(1);
    expect((posts('/control/library')[0] as { version: string }).version).toBe('5|3:40,7:12|5.99.2');
    await vi.advanceTimersByTimeAsync(1000);
    expect(posts('/control/state')).toHaveLength(1);
    expect((posts('/control/state')[0] as { libraryVersion: string }).libraryVersion).toBe('5|3:40,7:12|5.99.2');

    // Same version at the next tick: nothing; a refused snapshot is sent again 45 s later.
    env.libraryStatus = 500;
    recentIds.set([4]);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(posts('/control/library')).toHaveLength(2);
    env.libraryStatus = 204;
    await vi.advanceTimersByTimeAsync(45_000);
    expect(posts('/control/library')).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(posts('/control/library')).toHaveLength(3);

    // A batch runs in order and is followed at once by one state push.
    await vi.advanceTimersByTimeAsync(25_000); // the open poll ends
    const before = posts('/control/state').length;
    env.commands.push([{ action: 'seek', value: 30 }, { action: 'next' }, { action: 'toggle' }]);
    await vi.advanceTimersByTimeAsync(25_000);
    expect(vi.mocked(player.seek)).toHaveBeenCalledWith(30);
    const order = [player.seek, player.next, player.toggle].map((fn) => vi.mocked(fn).mock.invocationCallOrder[0]!);
    expect([...order].sort((x, y) => x - y)).toEqual(order);
    expect(posts('/control/state').length).toBeGreaterThan(before);
  });

  it('ends at sign-out: the open poll is given up, a last push says nothing plays, then the server hears of it', async () => {
    const before = env.seen.length;
    await endControlBridge();
    const ending = env.seen.slice(before).filter((r) => r.method === 'POST');
    expect(ending.map((r) => r.path)).toEqual(['/control/state', '/control/signout']);
    expect((ending[0]!.body as { track: unknown }).track).toBeNull();
    // Nothing follows: no poll takes the command a side window sends now, no push, no snapshot.
    env.commands.push([{ action: 'toggle' }]);
    const after = env.seen.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(env.seen.slice(after).filter((r) => r.path.startsWith('/control'))).toEqual([]);
    expect(player.toggle).not.toHaveBeenCalled();
    env.commands.length = 0;
  });
});

describe('command actions', () => {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const calls = <T extends (...args: any[]) => unknown>(fn: T) => vi.mocked(fn).mock.calls as Parameters<T>[];
  const played = () => calls(player.playAll).map(([list, shuffle]) => [list.map((t) => t.id), shuffle]);

  it('transport commands call the playback operations; bad fields do nothing', () => {
    runCommand({ action: 'toggle' });
    runCommand({ action: 'next' });
    runCommand({ action: 'previous' });
    runCommand({ action: 'shuffle' });
    runCommand({ action: 'repeat' });
    runCommand({ action: 'seek', value: '12' });
    runCommand({ action: 'seek' });
    runCommand({ action: 'seek', value: 12 });
    runCommand({ action: 'thumbUp' });
    runCommand({ action: 'thumbDown' });
    runCommand({ action: 'dance' });
    runCommand({ action: '__proto__' });
    runCommand({ action: ['toggle'] });
    runCommand(7);
    runCommand(null);
    expect(calls(player.toggle)).toHaveLength(1);
    expect(calls(player.next)).toEqual([[true]]);
    expect(calls(player.previous)).toHaveLength(1);
    expect(calls(player.toggleShuffle)).toHaveLength(1);
    expect(calls(player.toggleRepeatOne)).toHaveLength(1);
    expect(calls(player.seek)).toEqual([[12]]);
    expect(calls(player.rateCurrent)).toEqual([['favorited'], ['disliked']]);
  });

  it.each([
    [1.7, 1],
    [-0.2, 0],
    [0.45, 0.45],
    ['0.5', 0.8],
  ])('volume %s sets %s', (value, want) => {
    player.volume.set(0.8);
    runCommand({ action: 'volume', value });
    expect(get(player.volume)).toBe(want);
  });

  it('shuffleAll and playFavorites play browsable tracks shuffled; no favourites, nothing', () => {
    runCommand({ action: 'shuffleAll' });
    runCommand({ action: 'playFavorites' });
    tracks.set(lib.map((t) => ({ ...t, state: 'neutral' as const })));
    runCommand({ action: 'playFavorites' });
    expect(played()).toEqual([
      [[1, 2, 3, 4], true],
      [[1, 3], true],
    ]);
  });

  it('playPlaylist orders by position, drops unknown ids and is shuffled unless exactly false', async () => {
    runCommand({ action: 'playPlaylist', id: 4 });
    runCommand({ action: 'playPlaylist', id: 4, shuffled: false });
    runCommand({ action: 'playPlaylist', id: '4' });
    runCommand({ action: 'playPlaylist', id: 5 }); // no entries
    await vi.advanceTimersByTimeAsync(10);
    expect(played()).toEqual([
      [[1, 3], true],
      [[1, 3], false],
    ]);
  });

  it('playArtist matches the album artist exactly; playAlbum orders by disc then track', () => {
    runCommand({ action: 'playArtist', name: 'Vale' });
    runCommand({ action: 'playArtist', name: 'vale' });
    runCommand({ action: 'playArtist', name: 'Basalt', shuffled: false });
    runCommand({ action: 'playAlbum', albumArtist: 'Vale', album: 'Glass' });
    runCommand({ action: 'playAlbum', albumArtist: 'Vale', album: 'Hymns' });
    expect(played()).toEqual([
      [[1, 2, 3], true],
      [[4], false],
      [[3, 2, 1], false],
    ]);
  });

  it('jumpQueue and removeQueue act on queue entries; playTrack plays it first, then the others', () => {
    player.queue.set([lib[0]!, lib[3]!]);
    runCommand({ action: 'jumpQueue', id: 4 });
    runCommand({ action: 'jumpQueue', id: 2 });
    runCommand({ action: 'removeQueue', id: 4 });
    runCommand({ action: 'removeQueue', id: '4' });
    runCommand({ action: 'playTrack', id: 5 });
    runCommand({ action: 'playTrack', id: 42 });
    expect(calls(player.jumpToQueued).map(([t]) => t.id)).toEqual([4]);
    expect(calls(player.removeFromQueue)).toEqual([[4]]);
    const [[first, order]] = calls(player.playFrom) as [LibraryTrack, LibraryTrack[]][];
    expect(first.id).toBe(5);
    expect(order[0]!.id).toBe(5);
    expect(
      order
        .slice(1)
        .map((t) => t.id)
        .sort(),
    ).toEqual([1, 2, 3, 4]);
    expect(calls(player.playAll)).toHaveLength(0);
  });
});
