import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api, baseFor, chapterStreamUrl, drainEvents, setToken, streamUrl, token } from './api';
import { empty, fakeFetch, json } from '../test/fixtures.svelte';
import type { ServerEvent } from './types';

beforeEach(() => {
  localStorage.clear();
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('base detection', () => {
  it.each([
    [
      'the shell marker',
      { __KELVO_SHELL__: true, location: { protocol: 'http:', hostname: '127.0.0.2' } },
      'http://127.0.0.1:17600',
    ],
    ['the application scheme', { location: { protocol: 'kelvo:', hostname: '' } }, 'http://127.0.0.1:17600'],
    ['the shell host name', { location: { protocol: 'kelvo:', hostname: 'localhost' } }, 'http://127.0.0.1:17600'],
    ['a plain browser page', { location: { protocol: 'http:', hostname: '127.0.0.1' } }, '/api'],
    ['no window at all', undefined, '/api'],
  ])('%s', (_name, page, base) => {
    expect(baseFor(page)).toBe(base);
  });
});

describe('token', () => {
  it('is stored, read back and removed by an empty text', () => {
    expect(token()).toBeNull();
    setToken('abc');
    expect(localStorage.getItem('kelvo.token')).toBe('abc');
    expect(token()).toBe('abc');
    setToken('');
    expect(localStorage.getItem('kelvo.token')).toBeNull();
    setToken('x');
    setToken(undefined);
    expect(token()).toBeNull();
  });

  it('is read afresh for every request; none stored sends no valid token', async () => {
    const { seen } = fakeFetch({ 'GET /playlists': [] });
    setToken('one');
    await api.playlists();
    setToken('two');
    await api.playlists();
    setToken(null);
    await api.playlists();
    expect(seen.map((r) => r.headers.get('Authorization'))).toEqual(['Bearer one', 'Bearer two', 'Bearer']);
  });
});

describe('request function', () => {
  it('fails with the status and the path as written, query included', async () => {
    fakeFetch({});
    await expect(api.playlistTracks(7)).rejects.toThrow(/^404 on \/playlists\/7$/);
    await expect(api.recentPlays()).rejects.toThrow(/^404 on \/play-events\/recent\?limit=60$/);
  });

  it('gives a 401 message that start-up recognises', async () => {
    fakeFetch({ 'POST /auth/verify': empty(401) });
    await expect(api.verify()).rejects.toThrow(/^401 on \/auth\/verify$/);
  });

  it('gives no value for 204 and fails on a body that is not JSON', async () => {
    fakeFetch({
      'DELETE /playlists/3': empty(204),
      'GET /playlists': new Response('<html>', { status: 200 }),
    });
    await expect(api.deletePlaylist(3)).resolves.toBeUndefined();
    await expect(api.playlists()).rejects.toThrow();
  });

  it('sends JSON with a content type only when there is a body', async () => {
    const { seen } = fakeFetch({ 'POST /auth/verify': { username: 'u' }, 'POST /track/5/rate': empty() });
    await api.verify();
    await api.rate(5, 'favorited');
    expect(seen[0]!.headers.has('Content-Type')).toBe(false);
    expect(seen[0]!.body).toBeUndefined();
    expect(seen[1]!.headers.get('Content-Type')).toBe('application/json');
    expect(seen[1]!.body).toEqual({ state: 'favorited' });
  });
});

describe('api methods', () => {
  type Call = [string, () => Promise<unknown>, string, string, unknown?];
  const calls: Call[] = [
    ['verify', () => api.verify(), 'POST', '/auth/verify'],
    ['rotateToken', () => api.rotateToken('Desk'), 'POST', '/auth/rotate', { device_name: 'Desk' }],
    ['tracks', () => api.tracks(), 'GET', '/library/tracks'],
    ['disliked', () => api.disliked(), 'GET', '/library/disliked'],
    ['rate', () => api.rate(9, 'disliked'), 'POST', '/track/9/rate', { state: 'disliked' }],
    ['lyrics', () => api.lyrics(9), 'GET', '/track/9/lyrics'],
    ['discoveryCurrent', () => api.discoveryCurrent(), 'GET', '/discovery/current'],
    ['artworkKey', () => api.artworkKey(), 'GET', '/artwork-key'],
    ['recentPlays default', () => api.recentPlays(), 'GET', '/play-events/recent?limit=60'],
    ['recentPlays 5', () => api.recentPlays(5), 'GET', '/play-events/recent?limit=5'],
    ['sendPlayEvents', () => api.sendPlayEvents([]), 'POST', '/play-events', { events: [] }],
    ['playlists', () => api.playlists(), 'GET', '/playlists'],
    ['playlistTracks', () => api.playlistTracks(7), 'GET', '/playlists/7'],
    ['createPlaylist', () => api.createPlaylist('Mix'), 'POST', '/playlists', { name: 'Mix' }],
    ['renamePlaylist', () => api.renamePlaylist(7, 'New'), 'PATCH', '/playlists/7', { name: 'New' }],
    ['deletePlaylist', () => api.deletePlaylist(7), 'DELETE', '/playlists/7'],
    ['addToPlaylist', () => api.addToPlaylist(7, [1, 2]), 'POST', '/playlists/7/tracks', { track_ids: [1, 2] }],
    ['reorderPlaylist', () => api.reorderPlaylist(7, [2, 1]), 'PUT', '/playlists/7/tracks', { track_ids: [2, 1] }],
    ['removeFromPlaylist', () => api.removeFromPlaylist(7, 3), 'DELETE', '/playlists/7/tracks/3'],
    [
      'generatePlaylist without count or minutes',
      () => api.generatePlaylist({ prompt: 'p', name: 'n', allow_new: true }),
      'POST',
      '/playlists/generate',
      { prompt: 'p', name: 'n', count: null, minutes: null, allow_new: true },
    ],
    [
      'generatePlaylist with a count',
      () => api.generatePlaylist({ prompt: 'p', name: 'n', count: 0, minutes: 30, allow_new: false }),
      'POST',
      '/playlists/generate',
      { prompt: 'p', name: 'n', count: 0, minutes: 30, allow_new: false },
    ],
    ['radioStart', () => api.radioStart('dj', {}), 'POST', '/radio', { kind: 'dj', seed: {} }],
    ['radioCurrent', () => api.radioCurrent(), 'GET', '/radio/current'],
    ['radioPlayed', () => api.radioPlayed('s1', 4), 'POST', '/radio/s1/played', { row_id: 4 }],
    ['radioSteer', () => api.radioSteer('s1', 'calmer'), 'POST', '/radio/s1/steer', { direction: 'calmer' }],
    ['radioSave', () => api.radioSave('s1', 'Keep'), 'POST', '/radio/s1/save', { name: 'Keep' }],
    ['radioEnd', () => api.radioEnd('s1'), 'DELETE', '/radio/s1'],
    ['catalogSearch', () => api.catalogSearch('a b&c'), 'GET', '/catalog/search?q=a%20b%26c'],
    [
      'catalogArtist',
      () => api.catalogArtist(55, "Guns N' Roses (live)!"),
      'GET',
      "/catalog/artist/55?name=Guns%20N'%20Roses%20(live)!",
    ],
    ['catalogAlbum', () => api.catalogAlbum(66), 'GET', '/catalog/album/66'],
    [
      'catalogGet track',
      () => api.catalogGet({ kind: 'track', deezer_id: 1, artist: 'A', title: 'T', album: 'L', cover_url: '' }),
      'POST',
      '/catalog/get',
      { kind: 'track', deezer_id: 1, artist: 'A', title: 'T', album: 'L', cover_url: '' },
    ],
    [
      'catalogGet album',
      () => api.catalogGet({ kind: 'album', deezer_id: 2, artist: 'A', album: 'L', cover_url: 'c' }),
      'POST',
      '/catalog/get',
      { kind: 'album', deezer_id: 2, artist: 'A', album: 'L', cover_url: 'c' },
    ],
    ['catalogRequests', () => api.catalogRequests(), 'GET', '/catalog/requests'],
    ['cancelGet', () => api.cancelGet(12), 'DELETE', '/catalog/requests/12'],
    ['follows', () => api.follows(), 'GET', '/follows'],
    ['follow by name alone', () => api.follow('N'), 'PUT', '/follows', { name: 'N', deezer_id: null, picture_url: null }],
    ['follow', () => api.follow('N', 3, 'p'), 'PUT', '/follows', { name: 'N', deezer_id: 3, picture_url: 'p' }],
    ['unfollow', () => api.unfollow(3), 'DELETE', '/follows/3'],
    ['notifications', () => api.notifications(), 'GET', '/notifications'],
    ['markNotificationRead', () => api.markNotificationRead(8), 'POST', '/notifications/8/read'],
    ['markAllNotificationsRead', () => api.markAllNotificationsRead(), 'POST', '/notifications/read-all'],
    ['preferences', () => api.preferences(), 'GET', '/me/preferences'],
    [
      'setPreferences',
      () => api.setPreferences({ accent: '#112233' }),
      'PUT',
      '/me/preferences',
      { preferences: { accent: '#112233' } },
    ],
    ['top default limit', () => api.top('artists', '4w'), 'GET', '/stats/top?metric=artists&period=4w&limit=20'],
    ['top', () => api.top('tracks', 'all', 5), 'GET', '/stats/top?metric=tracks&period=all&limit=5'],
    ['listeningTime', () => api.listeningTime('6m'), 'GET', '/stats/listening-time?period=6m'],
    ['onThisDay', () => api.onThisDay(), 'GET', '/stats/on-this-day'],
    ['wrapped', () => api.wrapped(2026), 'GET', '/stats/wrapped/2026'],
    ['bookSearch', () => api.bookSearch('dune & co'), 'GET', '/books/search?q=dune%20%26%20co'],
    ['bookDetail', () => api.bookDetail('B01'), 'GET', '/books/B01'],
    ['bookSeries', () => api.bookSeries('S01'), 'GET', '/books/series/S01'],
    ['bookGet', () => api.bookGet({ asin: 'B01', title: 'T' }), 'POST', '/books/get', { asin: 'B01', title: 'T', author: null }],
    ['bookLibrary', () => api.bookLibrary(), 'GET', '/books/library'],
    ['bookLibraryDetail', () => api.bookLibraryDetail(4), 'GET', '/books/library/4'],
    [
      'bookProgress',
      () => api.bookProgress(4, 2, 61.5),
      'PUT',
      '/books/library/4/progress',
      { chapter_idx: 2, position_sec: 61.5 },
    ],
    [
      'addBookmark without a note',
      () => api.addBookmark(4, 2, 10),
      'POST',
      '/books/library/4/bookmarks',
      { chapter_idx: 2, position_sec: 10, note: null },
    ],
    ['deleteBookmark', () => api.deleteBookmark(4, 9), 'DELETE', '/books/library/4/bookmarks/9'],
    ['deleteBook', () => api.deleteBook(4), 'DELETE', '/books/library/4'],
  ];

  it.each(calls)('%s', async (_name, call, method, path, body) => {
    const fn = vi.fn(async (_url: string, _init: RequestInit) => json({}));
    vi.stubGlobal('fetch', fn);
    await call();
    const [url, init] = fn.mock.calls[0]!;
    expect(init.method).toBe(method);
    expect(url).toBe('/api' + path);
    expect(init.body === undefined ? undefined : JSON.parse(init.body as string)).toEqual(body);
  });

  it('has the 53 remote calls and every one has a case above', () => {
    const covered = new Set(calls.map(([name]) => name.split(' ')[0]));
    expect(Object.keys(api)).toHaveLength(53);
    expect(Object.keys(api).filter((name) => !covered.has(name))).toEqual([]);
  });
});

describe('media urls', () => {
  it('carry the token percent-encoded in the query, empty without one', () => {
    setToken('a b/c');
    expect(streamUrl(12)).toBe('/api/stream/12?access_token=a%20b%2Fc');
    expect(chapterStreamUrl(3, 0)).toBe('/api/books/library/3/chapters/0/stream?access_token=a%20b%2Fc');
    setToken(null);
    expect(streamUrl(12)).toBe('/api/stream/12?access_token=');
  });
});

describe('artwork signing', () => {
  // HMAC-SHA256 of "42" under "K", computed independently.
  const SIG_42_K = 'f595425968436fda38595719fbcb1cd2';

  async function freshApi() {
    vi.resetModules();
    return import('./api');
  }

  it('signs with the first 32 hex digits and computes each id once', async () => {
    const mod = await freshApi();
    const { seen } = fakeFetch({ 'GET /artwork-key': { key: 'K' } });
    const importKey = vi.spyOn(crypto.subtle, 'importKey');
    const [a, b] = await Promise.all([mod.artUrl(42), mod.artUrl(42)]);
    expect(a).toBe(`/api/art/42?s=${SIG_42_K}`);
    expect(b).toBe(a);
    expect(seen.filter((r) => r.url === '/api/artwork-key')).toHaveLength(1);
    const computed = importKey.mock.calls.length;
    expect(await mod.artUrl(42)).toBe(a);
    expect(importKey.mock.calls.length).toBe(computed);
    importKey.mockRestore();
  });

  it('asks for the key again after a failed request', async () => {
    const mod = await freshApi();
    let answers = 0;
    fakeFetch({ 'GET /artwork-key': () => (++answers === 1 ? empty(500) : json({ key: 'K' })) });
    await expect(mod.artUrl(42)).rejects.toThrow('500 on /artwork-key');
    await expect(mod.artUrl(42)).resolves.toBe(`/api/art/42?s=${SIG_42_K}`);
    expect(answers).toBe(2);
  });

  it('loads the fallback module only when the page has no crypto.subtle', async () => {
    let loads = 0;
    vi.doMock('./hmac', async (importOriginal) => {
      loads++;
      return importOriginal();
    });
    const mod = await freshApi();
    fakeFetch({ 'GET /artwork-key': { key: 'K' } });
    await mod.artUrl(1);
    expect(loads).toBe(0);
    vi.stubGlobal('crypto', {});
    await mod.artUrl(2);
    await mod.artUrl(3);
    expect(loads).toBe(1);
    vi.doUnmock('./hmac');
  });

  it('falls back to its own module without crypto.subtle', async () => {
    const mod = await freshApi();
    fakeFetch({ 'GET /artwork-key': { key: 'K' } });
    vi.stubGlobal('crypto', {});
    expect(await mod.artUrl(42)).toBe(`/api/art/42?s=${SIG_42_K}`);
  });
});

describe('enrolment', () => {
  it('gives the ticket on 201 and not ok on 403, without a token', async () => {
    setToken('secret-token');
    const { seen } = fakeFetch({
      'POST /device-requests': (r) =>
        (r.body as { username: string }).username === 'ann'
          ? json({ request_id: 'r1', secret: 's1', code: 'AB12' }, 201)
          : empty(403),
    });
    const { enrollRequest } = await import('./api');
    expect(await enrollRequest('ann', 'Desk')).toEqual({ ok: true, requestId: 'r1', secret: 's1', code: 'AB12' });
    expect(await enrollRequest('bob', 'Desk')).toEqual({ ok: false });
    expect(seen[0]!.body).toEqual({ username: 'ann', device_name: 'Desk' });
    expect(seen[0]!.headers.has('Authorization')).toBe(false);
    expect(seen[0]!.headers.get('Content-Type')).toBe('application/json');
  });

  it('turns a refused status call into the state error', async () => {
    const { seen } = fakeFetch({
      'POST /device-requests/r1/status': { state: 'approved', token: 't' },
      'POST /device-requests/r2/status': empty(500),
    });
    const { enrollStatus } = await import('./api');
    expect(await enrollStatus('r1', 's1')).toEqual({ state: 'approved', token: 't' });
    expect(await enrollStatus('r2', 's2')).toEqual({ state: 'error' });
    expect(seen[0]!.body).toEqual({ secret: 's1' });
  });
});

describe('event stream framing', () => {
  function collect(chunks: string[]): { events: ServerEvent[]; rest: string } {
    const events: ServerEvent[] = [];
    let rest = '';
    for (const chunk of chunks) rest = drainEvents(rest + chunk, (e) => events.push(e));
    return { events, rest };
  }

  it('delivers each data line of a complete event and ignores the other lines', () => {
    const { events, rest } = collect([
      ': keep-alive\n\n',
      'event: x\nid: 3\nretry: 10\ndata: {"type":"library"}\n\n',
      'data: {"type":"track","id":7,"state":"disliked"}\ndata: {"type":"request"}\n\n',
    ]);
    expect(events).toEqual([{ type: 'library' }, { type: 'track', id: 7, state: 'disliked' }, { type: 'request' }]);
    expect(rest).toBe('');
  });

  it('skips a line that is not JSON, keeps reading, and holds back half an event', () => {
    const { events, rest } = collect(['data: {nope\n\ndata: {"ty', 'pe":"playlist"}\n', '\ndata: {"type":"radio"']);
    expect(events).toEqual([{ type: 'playlist' }]);
    expect(rest).toBe('data: {"type":"radio"');
  });

  it('needs the blank after "data:" and survives a throwing receiver', () => {
    const got: ServerEvent[] = [];
    drainEvents('data:{"type":"a"}\n\ndata: {"type":"b"}\n\ndata: {"type":"c"}\n\n', (e) => {
      got.push(e);
      if (e.type === 'b') throw new Error('receiver fault');
    });
    expect(got.map((e) => e.type)).toEqual(['b', 'c']);
  });
});

describe('event stream reader', () => {
  function streamOf(chunks: string[], { close = true } = {}): Response {
    const enc = new TextEncoder();
    return new Response(
      new ReadableStream<Uint8Array>({
        start(controller) {
          for (const c of chunks) controller.enqueue(enc.encode(c));
          if (close) controller.close();
        },
      }),
      { status: 200 },
    );
  }

  it('sends only the token header, reads events and reconnects 5 s after the stream ends', async () => {
    vi.useFakeTimers();
    setToken('tok');
    const { seen } = fakeFetch({
      'GET /events': () => streamOf(['data: {"type":"library"}\n\ndata: {"type":"x"']),
    });
    const { openEvents } = await import('./api');
    const events: ServerEvent[] = [];
    const stop = openEvents((e) => events.push(e));
    await vi.advanceTimersByTimeAsync(0);
    expect(events).toEqual([{ type: 'library' }]);
    expect(seen).toHaveLength(1);
    expect([...seen[0]!.headers.keys()]).toEqual(['authorization']);
    expect(seen[0]!.headers.get('Authorization')).toBe('Bearer tok');
    await vi.advanceTimersByTimeAsync(4999);
    expect(seen).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toHaveLength(2);
    expect(events).toHaveLength(2); // the half event of the first stream never arrived
    stop();
  });

  it('reconnects after a refused connection and stops for good while waiting', async () => {
    vi.useFakeTimers();
    const { seen } = fakeFetch({ 'GET /events': empty(503) });
    const { openEvents } = await import('./api');
    const stop = openEvents(() => {});
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(seen).toHaveLength(2);
  });

  it('aborts an open stream when stopped', async () => {
    vi.useFakeTimers();
    let signal: AbortSignal | undefined;
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_url: string, init: RequestInit) => {
        signal = init.signal ?? undefined;
        return streamOf([], { close: false });
      }),
    );
    const { openEvents } = await import('./api');
    const stop = openEvents(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(signal?.aborted).toBe(false);
    stop();
    expect(signal?.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(vi.mocked(fetch)).toHaveBeenCalledTimes(1);
  });
});
