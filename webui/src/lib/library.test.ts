import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  albums,
  artists,
  browsable,
  discovery,
  groupAlbums,
  groupArtists,
  liveState,
  notifications,
  playlists,
  playlistVersion,
  rateTrack,
  recentIds,
  refreshLibrary,
  refreshNotifications,
  refreshRecents,
  requestsVersion,
  setTrackState,
  trackStateOverride,
  tracks,
} from './library';
import { handleServerEvent, startEvents, stopEvents } from './events';
import { nowPlaying, queue } from './player';
import { refreshRadio } from './radio';
import { searchLibrary } from './search';
import { drain, empty, fakeFetch, json, makeMixedLibrary, makeTrack } from '../test/fixtures.svelte';
import type { LibraryTrack } from './types';

vi.mock('./radio', () => ({ refreshRadio: vi.fn(async () => {}), restoreRadio: vi.fn(async () => {}) }));

beforeEach(() => {
  localStorage.clear();
  tracks.set([]);
  playlists.set([]);
  discovery.set(null);
  recentIds.set([]);
  trackStateOverride.set(new Map());
  queue.set([]);
  nowPlaying.set(null);
  vi.mocked(refreshRadio).mockClear();
});

afterEach(() => {
  stopEvents();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  delete window.__KELVO_SHELL__;
});

describe('artists', () => {
  it('groups by album artist, counts distinct non-empty albums, sorts without regard to case', () => {
    const list = [
      makeTrack({ id: 1, album_artist: 'beta', album: 'X' }),
      makeTrack({ id: 2, album_artist: 'Alpha', album: 'Y' }),
      makeTrack({ id: 3, album_artist: 'beta', album: 'X' }),
      makeTrack({ id: 4, album_artist: 'beta', album: '' }),
      makeTrack({ id: 5, album_artist: 'beta', album: null }),
      makeTrack({ id: 6, album_artist: 'Beta', album: 'Z' }),
      makeTrack({ id: 7, album_artist: 'Ångström', album: 'Q' }),
    ];
    expect(groupArtists(list)).toEqual([
      { name: 'Alpha', trackCount: 1, albumCount: 1, artId: 2 },
      { name: 'Ångström', trackCount: 1, albumCount: 1, artId: 7 },
      { name: 'beta', trackCount: 4, albumCount: 1, artId: 1 },
      { name: 'Beta', trackCount: 1, albumCount: 1, artId: 6 },
    ]);
  });
});

describe('albums', () => {
  it('keys by album artist and album together', () => {
    const list = [makeTrack({ id: 1, album_artist: 'Ab', album: 'C' }), makeTrack({ id: 2, album_artist: 'A', album: 'bC' })];
    expect(groupAlbums(list).map((a) => [a.albumArtist, a.album])).toEqual([
      ['A', 'bC'],
      ['Ab', 'C'],
    ]);
  });

  it('takes the first year found, lists newest first and yearless last, else library order', () => {
    const list = [
      makeTrack({ id: 1, album_artist: 'A', album: 'Old', year: 2019 }),
      makeTrack({ id: 2, album_artist: 'A', album: 'None1', year: null }),
      makeTrack({ id: 3, album_artist: 'A', album: 'New', year: null }),
      makeTrack({ id: 4, album_artist: 'A', album: 'New', year: 2021 }),
      makeTrack({ id: 5, album_artist: 'A', album: 'New', year: 1999 }),
      makeTrack({ id: 6, album_artist: 'A', album: 'None2' }),
      makeTrack({ id: 7, album_artist: 'a', album: 'Twin', year: 2000 }),
      makeTrack({ id: 8, album_artist: 'A', album: 'Same', year: 2019 }),
      makeTrack({ id: 9, album_artist: 'A', album: '' }),
    ];
    expect(groupAlbums(list).map((a) => [a.album, a.year, a.trackCount, a.firstId])).toEqual([
      ['New', 2021, 3, 3],
      ['Old', 2019, 1, 1],
      ['Same', 2019, 1, 8],
      ['Twin', 2000, 1, 7],
      ['None1', null, 1, 2],
      ['None2', null, 1, 6],
    ]);
  });

  it('leaves out tracks with an origin, which lookups by id still see', () => {
    tracks.set([
      makeTrack({ id: 1, album_artist: 'A', album: 'L', title: 'Kept' }),
      makeTrack({ id: 2, album_artist: 'Radio', album: 'R', title: 'Kept too', origin: 'radio' }),
      makeTrack({ id: 3, album_artist: 'A', album: 'L', origin: '' }),
    ]);
    expect(get(browsable).map((t) => t.id)).toEqual([1, 3]);
    expect(get(artists).map((a) => a.name)).toEqual(['A']);
    expect(get(albums).map((a) => a.album)).toEqual(['L']);
    expect(searchLibrary(get(browsable), 'kept').map((t) => t.id)).toEqual([1]);
  });
});

describe('grouping against a plain pass', () => {
  // Artists and albums as their rules say them: first track of each key in library order, then a
  // stable sort comparing lower-cased names in locale order (and newest year first for albums).
  const byName = (a: string, b: string) => a.toLowerCase().localeCompare(b.toLowerCase());
  function plainArtists(list: readonly LibraryTrack[]) {
    const names = [...new Set(list.map((t) => t.album_artist))];
    return names
      .map((name) => {
        const own = list.filter((t) => t.album_artist === name);
        const albumCount = new Set(own.map((t) => t.album).filter((a) => a)).size;
        return { name, trackCount: own.length, albumCount, artId: own[0]!.id };
      })
      .sort((a, b) => byName(a.name, b.name));
  }
  function plainAlbums(list: readonly LibraryTrack[]) {
    const keyed = list.filter((t) => t.album);
    const keys = [...new Set(keyed.map((t) => JSON.stringify([t.album_artist, t.album])))];
    return keys
      .map((key) => {
        const own = keyed.filter((t) => JSON.stringify([t.album_artist, t.album]) === key);
        const year = own.find((t) => t.year !== null && t.year !== undefined)?.year ?? null;
        const first = own[0]!;
        return {
          album: first.album!,
          albumArtist: first.album_artist,
          year,
          trackCount: own.length,
          artId: first.id,
          firstId: first.id,
        };
      })
      .sort((a, b) => byName(a.albumArtist, b.albumArtist) || (b.year ?? 0) - (a.year ?? 0));
  }

  it.each([1, 2, 3])('gives the same entries on a mixed library (seed %i)', (seed) => {
    const list = makeMixedLibrary(1500, seed);
    expect(groupArtists(list)).toEqual(plainArtists(list));
    expect(groupAlbums(list)).toEqual(plainAlbums(list));
  });
});

describe('loads', () => {
  const lib = [makeTrack({ id: 1 }), makeTrack({ id: 2 })];

  it('waits for the artwork key, then sets tracks, playlists and discovery', async () => {
    fakeFetch({
      'GET /artwork-key': { key: 'K' },
      'GET /library/tracks': lib,
      'GET /playlists': [{ id: 3, name: 'P', track_count: 0 }],
      'GET /discovery/current': empty(500),
    });
    discovery.set({ picks: [] });
    await refreshLibrary();
    expect(get(tracks)).toEqual(lib);
    expect(get(playlists)).toHaveLength(1);
    expect(get(discovery)).toBeNull(); // a failed discovery call counts as nothing
  });

  it.each([
    ['without a list of picks', { week: '2026-W10' }, { week: '2026-W10', picks: [] }],
    ['with picks that are no list', { picks: null }, { picks: [] }],
    ['that is no object', json('none'), null],
  ] as [string, object, unknown][])(
    'a discovery reply %s counts as no picks, so the pages can read them',
    async (_name, reply, stored) => {
      fakeFetch({
        'GET /artwork-key': { key: 'K' },
        'GET /library/tracks': lib,
        'GET /playlists': [],
        'GET /discovery/current': reply,
      });
      await refreshLibrary();
      expect(get(discovery)).toEqual(stored);
    },
  );

  it('keeps everything when the tracks or playlists fail', async () => {
    tracks.set(lib);
    fakeFetch({
      'GET /artwork-key': { key: 'K' },
      'GET /library/tracks': [],
      'GET /playlists': empty(500),
      'GET /discovery/current': { picks: [] },
    });
    await expect(refreshLibrary()).rejects.toThrow('500 on /playlists');
    expect(get(tracks)).toBe(lib);
  });

  it('a reload sets a new list but keeps the objects of the tracks that did not change', async () => {
    const held = [makeTrack({ id: 1 }), makeTrack({ id: 2 }), makeTrack({ id: 3 }), makeTrack({ id: 4, origin: 'radio' })];
    tracks.set(held);
    let sets = 0;
    const stop = tracks.subscribe(() => sets++);
    // Track 2 was rated elsewhere, track 3 moved to the front, track 5 is new, track 4 lost its origin.
    const reply = [
      { ...held[2]! },
      { ...held[0]! },
      { ...held[1]!, state: 'favorited' },
      { ...held[3]!, origin: undefined },
      makeTrack({ id: 5 }),
    ].map((t) => JSON.parse(JSON.stringify(t)));
    fakeFetch({
      'GET /artwork-key': { key: 'K' },
      'GET /library/tracks': reply,
      'GET /playlists': [],
      'GET /discovery/current': { picks: [] },
    });
    await refreshLibrary();
    stop();
    const now = get(tracks);
    expect(sets).toBe(2); // the subscriber heard the set
    expect(now).not.toBe(held);
    expect(now.map((t) => t.id)).toEqual([3, 1, 2, 4, 5]);
    expect(now[0]).toBe(held[2]);
    expect(now[1]).toBe(held[0]);
    expect(now[2]).not.toBe(held[1]);
    expect(now[2]!.state).toBe('favorited');
    expect(now[3]).not.toBe(held[3]);
    expect(now[3]!.origin).toBeUndefined();
    expect(get(browsable).map((t) => t.id)).toEqual([3, 1, 2, 4, 5]);
  });

  it('keeps counted plays once each, newest first, at most 30; a failure empties them', async () => {
    const plays = [
      { track_id: 5, is_counted_play: true },
      { track_id: 6, is_counted_play: false },
      { track_id: 5, is_counted_play: true },
      { track_id: 5, is_counted_play: false },
      { track_id: 4, is_counted_play: true },
      ...Array.from({ length: 40 }, (_, i) => ({ track_id: 100 + i, is_counted_play: true })),
    ];
    const { seen } = fakeFetch({ 'GET /play-events/recent': plays });
    await refreshRecents();
    expect(seen[0]!.url).toBe('/api/play-events/recent?limit=60');
    const ids = get(recentIds);
    expect(ids.slice(0, 3)).toEqual([5, 4, 100]);
    expect(ids).toHaveLength(30);
    fakeFetch({});
    await refreshRecents();
    expect(get(recentIds)).toEqual([]);
  });

  it('keeps the old notifications when the call fails', async () => {
    const list = { items: [], unread: 4 };
    fakeFetch({ 'GET /notifications': list });
    await refreshNotifications();
    expect(get(notifications)).toEqual(list);
    fakeFetch({});
    await refreshNotifications();
    expect(get(notifications)).toEqual(list);
  });
});

describe('ratings', () => {
  it('applies a rating to the library, the queue, the now-playing track and the override map', () => {
    const seven = makeTrack({ id: 7 });
    tracks.set([makeTrack({ id: 1 }), seven]);
    queue.set([seven, makeTrack({ id: 2 }), seven]);
    nowPlaying.set(seven);
    handleServerEvent({ type: 'track', id: 7, state: 'disliked' });
    expect(get(tracks).map((t) => t.state)).toEqual(['neutral', 'disliked']);
    expect(get(queue).map((t) => t.state)).toEqual(['disliked', 'neutral', 'disliked']);
    expect(get(nowPlaying)?.state).toBe('disliked');
    expect(seven.state).toBe('neutral'); // copies, not edits
    expect(liveState(seven, get(trackStateOverride))).toBe('disliked');
    expect(liveState(makeTrack({ id: 9, state: 'favorited' }), get(trackStateOverride))).toBe('favorited');
  });

  it('sends the rating after showing it', async () => {
    tracks.set([makeTrack({ id: 7 })]);
    const { seen } = fakeFetch({ 'POST /track/7/rate': empty() });
    await rateTrack(7, 'favorited');
    expect(seen.map((r) => [r.method, r.url, r.body])).toEqual([['POST', '/api/track/7/rate', { state: 'favorited' }]]);
    expect(get(trackStateOverride).get(7)).toBe('favorited');
  });

  it('a rating the service refuses goes back on every copy: library, queue and the playing track', async () => {
    const seven = makeTrack({ id: 7, state: 'favorited' });
    const queuedOnly = makeTrack({ id: 9 });
    tracks.set([seven]);
    queue.set([seven, queuedOnly]);
    nowPlaying.set(seven);
    // The reload fails as well, so only the rollback can put the ratings back.
    fakeFetch({ 'POST /track/7/rate': empty(500), 'POST /track/9/rate': empty(500) });
    await rateTrack(7, 'disliked');
    await rateTrack(9, 'favorited');
    expect(get(trackStateOverride).size).toBe(0);
    expect(get(tracks).map((t) => t.state)).toEqual(['favorited']);
    expect(get(queue).map((t) => t.state)).toEqual(['favorited', 'neutral']);
    expect(get(nowPlaying)?.state).toBe('favorited');
  });

  it('on a failed send restores the override and reloads the library', async () => {
    tracks.set([makeTrack({ id: 7 })]);
    setTrackState(7, 'disliked');
    const { seen } = fakeFetch({
      'POST /track/7/rate': empty(500),
      'GET /artwork-key': { key: 'K' },
      'GET /library/tracks': [makeTrack({ id: 7, state: 'disliked' })],
      'GET /playlists': [],
      'GET /discovery/current': { picks: [] },
    });
    await rateTrack(7, 'favorited');
    expect(get(trackStateOverride).get(7)).toBe('disliked');
    expect(get(tracks)[0]!.state).toBe('disliked');
    expect(seen.some((r) => r.url === '/api/library/tracks')).toBe(true);
  });
});

describe('event dispatcher', () => {
  function libraryRoutes() {
    return {
      'GET /artwork-key': { key: 'K' },
      'GET /library/tracks': [],
      'GET /playlists': [],
      'GET /discovery/current': { picks: [] },
    };
  }

  it('counts playlist and request events and reloads the library for playlists', async () => {
    const { seen } = fakeFetch(libraryRoutes());
    const p = get(playlistVersion);
    const r = get(requestsVersion);
    handleServerEvent({ type: 'playlist' });
    handleServerEvent({ type: 'request' });
    await drain(20);
    expect(get(playlistVersion)).toBe(p + 1);
    expect(get(requestsVersion)).toBe(r + 1);
    expect(seen.filter((x) => x.url === '/api/library/tracks')).toHaveLength(1);
  });

  it('reloads the radio only after the library load succeeded', async () => {
    fakeFetch(libraryRoutes());
    handleServerEvent({ type: 'radio' });
    await vi.waitFor(() => expect(refreshRadio).toHaveBeenCalledTimes(1));
    fakeFetch({});
    handleServerEvent({ type: 'radio' });
    await drain(20);
    expect(refreshRadio).toHaveBeenCalledTimes(1);
  });

  it('wakes the update task only inside the desktop shell, without token or body', async () => {
    setTokenForTest('tok');
    const { seen } = fakeFetch({}, 'http://127.0.0.1:17600');
    handleServerEvent({ type: 'desktop_update' });
    expect(seen).toHaveLength(0);
    window.__KELVO_SHELL__ = true;
    handleServerEvent({ type: 'desktop_update' });
    expect(seen).toHaveLength(1);
    expect(seen[0]!.url).toBe('http://127.0.0.1:17600/app/check-update');
    expect(seen[0]!.method).toBe('POST');
    expect(seen[0]!.body).toBeUndefined();
    expect([...seen[0]!.headers.keys()]).toEqual([]);
  });

  it('ignores unknown events and events without a type', () => {
    const { seen } = fakeFetch({});
    for (const e of [{ type: 'nope' }, {}, { type: 'track', id: 'x', state: 'disliked' }]) handleServerEvent(e);
    expect(seen).toHaveLength(0);
    expect(get(trackStateOverride).size).toBe(0);
  });

  it('keeps one reader; a stop lets a later start open a new one', async () => {
    vi.useFakeTimers();
    const { seen } = fakeFetch({ 'GET /events': () => new Response(new ReadableStream(), { status: 200 }) });
    startEvents();
    startEvents();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.filter((r) => r.url === '/api/events')).toHaveLength(1);
    stopEvents();
    startEvents();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.filter((r) => r.url === '/api/events')).toHaveLength(2);
  });
});

function setTokenForTest(value: string) {
  localStorage.setItem('kelvo.token', value);
}

describe('regrouping', () => {
  it('recomputes artists and albums when a grouping field changes, not for a rating', () => {
    tracks.set([makeTrack({ id: 1, album_artist: 'A', album: 'L', year: 2001 })]);
    const before = get(albums);
    setTrackState(1, 'favorited');
    expect(get(albums)).toBe(before);
    for (const change of [{ album: 'M' }, { album_artist: 'B' }, { year: 2002 }, { id: 2 }]) {
      tracks.update((list) => list.map((t) => ({ ...t, ...change })));
      const after = get(albums)[0]!;
      expect(after).toMatchObject({
        album: get(tracks)[0]!.album,
        albumArtist: get(tracks)[0]!.album_artist,
        year: get(tracks)[0]!.year,
        firstId: get(tracks)[0]!.id,
      });
    }
    tracks.update((list) => [...list, makeTrack({ id: 9, album_artist: 'B', album: 'M' })]);
    expect(get(albums)[0]!.trackCount).toBe(2);
    expect(get(artists)[0]!.trackCount).toBe(2);
  });
});
