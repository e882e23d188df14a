import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { startControlBridge } from './bridge';
import { stopEvents } from './events';
import { browsable, notifications, tracks, username } from './library';
import { token, setToken } from './api';
import { getPrefill, view } from './nav';
import { fullscreen, nowPlaying, queue } from './player';
import {
  afterSignIn,
  deviceName,
  followDeepLink,
  isUnauthorized,
  loadAccent,
  readAddress,
  resetSessionForTests,
  rotateTestToken,
  signedIn,
  signOut,
  startUp,
  verifySession,
} from './session';
import { empty, fakeFetch, json, makeTrack } from '../test/fixtures.svelte';

const log: string[] = [];
vi.mock('./bridge', () => ({
  startControlBridge: vi.fn(() => log.push('bridge')),
  endControlBridge: vi.fn(async () => {
    log.push(`bridge ends, ${get(nowPlaying) === null ? 'nothing' : 'a track'} playing`);
  }),
}));
vi.mock('./radio', () => ({
  refreshRadio: vi.fn(async () => {}),
  restoreRadio: vi.fn(async () => {
    log.push('radio');
  }),
}));

beforeEach(() => {
  localStorage.clear();
  log.length = 0;
  username.set(null);
  tracks.set([]);
  view.set({ kind: 'home' });
  nowPlaying.set(null);
  fullscreen.set(false);
  document.documentElement.style.removeProperty('--accent');
  resetSessionForTests();
  vi.mocked(startControlBridge).mockClear();
});

afterEach(() => {
  stopEvents();
  resetSessionForTests();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function loggingFetch(routes: Parameters<typeof fakeFetch>[0]) {
  const fake = fakeFetch(routes);
  const inner = fake.fn.getMockImplementation()!;
  fake.fn.mockImplementation(async (input, init) => {
    log.push(String(input).replace('/api', '').split('?')[0]!);
    return inner(input, init);
  });
  return fake;
}

describe('device name', () => {
  it('is Desktop, the first word of the platform and an install id that stays', () => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('Linux x86_64');
    const first = deviceName();
    expect(first).toMatch(/^Desktop · Linux · [0-9a-z]{4}$/);
    expect(deviceName()).toBe(first);
    expect(localStorage.getItem('kelvo.installId')).toBe(first.slice(-4));
  });

  it('says Desktop for an empty platform', () => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('');
    expect(deviceName()).toMatch(/^Desktop · Desktop · [0-9a-z]{4}$/);
  });
});

describe('isUnauthorized', () => {
  it.each([
    ['401 on /auth/verify', true],
    ['401', true],
    ['4010 on /x', false],
    ['500 on /auth/verify', false],
  ])('%j → %s', (message, expected) => {
    expect(isUnauthorized(new Error(message))).toBe(expected);
  });
  it('is false for things that are not errors', () => {
    expect(isUnauthorized('401')).toBe(false);
  });
});

describe('address', () => {
  it.each([
    ['http://h/?tok=X', 'X', null],
    ['http://h/#tok=X%20Y', 'X Y', null],
    ['http://h/?tok=A#tok=B', 'A', null],
    ['http://h/#tok=%E0%A4%A', null, null],
    ['http://h/?view=album:A::B', null, 'album:A::B'],
    ['http://h/?view=', null, ''],
    ['http://h/', null, null],
  ])('%s', (href, tokenFound, viewFound) => {
    expect(readAddress(href)).toEqual({ token: tokenFound, view: viewFound });
  });
});

describe('verifySession', () => {
  it('on success sets the user and starts library, recents, bridge, events, radio in order', async () => {
    localStorage.setItem('kelvo.token', 't');
    loggingFetch({ 'POST /auth/verify': { username: 'ann' } });
    expect(await verifySession()).toBe('ok');
    expect(get(username)).toBe('ann');
    expect(get(signedIn)).toBe(true);
    await vi.waitFor(() => expect(log).toContain('radio'));
    expect(log).toEqual(['/auth/verify', '/artwork-key', '/play-events/recent', 'bridge', '/events', 'radio']);
  });

  it('on 401 removes the token', async () => {
    localStorage.setItem('kelvo.token', 't');
    fakeFetch({ 'POST /auth/verify': empty(401) });
    expect(await verifySession()).toBe('unauthorized');
    expect(localStorage.getItem('kelvo.token')).toBeNull();
    expect(get(signedIn)).toBe(false);
  });

  it.each([
    ['a 500', () => empty(500)],
    ['a reply that is not JSON', () => new Response('oops', { status: 200 })],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('on %s is unreachable and keeps the token', async (_name, reply) => {
    localStorage.setItem('kelvo.token', 't');
    fakeFetch({ 'POST /auth/verify': reply });
    expect(await verifySession()).toBe('unreachable');
    expect(localStorage.getItem('kelvo.token')).toBe('t');
  });
});

describe('test token', () => {
  it('is swapped through /auth/rotate with the device name', async () => {
    localStorage.setItem('kelvo.token', 'testword');
    const { seen } = fakeFetch({ 'POST /auth/rotate': { token: 'mine' } });
    await rotateTestToken('testword');
    expect(localStorage.getItem('kelvo.token')).toBe('mine');
    expect((seen[0]!.body as { device_name: string }).device_name).toMatch(/^Desktop · .+ · [0-9a-z]{4}$/);
    expect(seen[0]!.headers.get('Authorization')).toBe('Bearer testword');
  });

  it('stays on a failure, and other tokens are left alone', async () => {
    localStorage.setItem('kelvo.token', 'testword');
    const { seen } = fakeFetch({ 'POST /auth/rotate': empty(500) });
    await rotateTestToken('testword');
    expect(localStorage.getItem('kelvo.token')).toBe('testword');
    localStorage.setItem('kelvo.token', 'other');
    await rotateTestToken('testword');
    expect(seen).toHaveLength(1);
  });
});

describe('accent', () => {
  const accent = () => document.documentElement.style.getPropertyValue('--accent');

  it('shows the stored accent at once and then the service accent', async () => {
    localStorage.setItem('kelvo.accent', '#112233');
    let answer!: (r: Response) => void;
    fakeFetch({ 'GET /me/preferences': () => new Promise<Response>((resolve) => (answer = resolve)) });
    const loading = loadAccent();
    expect(accent()).toBe('#112233');
    answer(json({ preferences: { accent: '#ABCDEF' } }));
    await loading;
    expect(accent()).toBe('#ABCDEF');
    expect(localStorage.getItem('kelvo.accent')).toBe('#ABCDEF');
  });

  it.each([['red'], ['#12345'], ['#1234567'], [42]])('ignores %j from the service', async (bad) => {
    localStorage.setItem('kelvo.accent', '#112233');
    fakeFetch({ 'GET /me/preferences': { preferences: { accent: bad } } });
    await loadAccent();
    expect(accent()).toBe('#112233');
    expect(localStorage.getItem('kelvo.accent')).toBe('#112233');
  });
});

describe('afterSignIn', () => {
  it('runs once and refreshes library, recents and notifications every 30 s', async () => {
    vi.useFakeTimers();
    const list = { items: [], unread: 2 };
    const { seen } = fakeFetch({ 'GET /notifications': list, 'GET /me/preferences': { preferences: {} } });
    afterSignIn();
    afterSignIn();
    await vi.advanceTimersByTimeAsync(0);
    expect(get(notifications)).toEqual(list);
    const count = (path: string) => seen.filter((r) => r.url.startsWith('/api' + path)).length;
    expect(count('/notifications')).toBe(1);
    expect(count('/me/preferences')).toBe(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(count('/notifications')).toBe(2);
    expect(count('/play-events/recent')).toBe(1);
    expect(count('/artwork-key')).toBe(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(count('/notifications')).toBe(3);
  });
});

describe('deep links', () => {
  it.each([
    ['get', { kind: 'get' }],
    ['notifications', { kind: 'notifications' }],
    ['settings', { kind: 'settings' }],
    ['artists', { kind: 'library', tab: 'Artists' }],
    ['favorites', { kind: 'library', tab: 'Favorites' }],
    ['album:A::B', { kind: 'album', albumArtist: 'A', album: 'B' }],
    ['album:A::B::C', { kind: 'album', albumArtist: 'A', album: 'B::C' }],
    ['artist:Nina Simone', { kind: 'artist', name: 'Nina Simone' }],
    ['stats', { kind: 'home' }],
    ['constructor', { kind: 'home' }],
    ['album:nocut', { kind: 'home' }],
  ])('%s', async (value, expected) => {
    await followDeepLink(value);
    expect(get(view)).toEqual(expected);
  });

  it('get: fills the Get search', async () => {
    await followDeepLink('get:daft punk');
    expect(get(getPrefill)).toBe('daft punk');
    expect(get(view)).toEqual({ kind: 'get' });
  });

  it('playlist: goes to the first exact name, else stays', async () => {
    fakeFetch({
      'GET /playlists': [
        { id: 1, name: 'mix', track_count: 0 },
        { id: 2, name: 'Mix', track_count: 0 },
        { id: 3, name: 'Mix', track_count: 0 },
      ],
    });
    await followDeepLink('playlist:Mix');
    expect(get(view)).toEqual({ kind: 'playlist', id: 2, name: 'Mix' });
    view.set({ kind: 'home' });
    await followDeepLink('playlist:None');
    expect(get(view)).toEqual({ kind: 'home' });
    fakeFetch({});
    await followDeepLink('playlist:Mix');
    expect(get(view)).toEqual({ kind: 'home' });
  });

  it('fs shows the first browsable track full screen, and nothing without one', async () => {
    await followDeepLink('fs');
    expect(get(fullscreen)).toBe(false);
    tracks.set([makeTrack({ id: 1, origin: 'radio' }), makeTrack({ id: 2 })]);
    expect(get(browsable)).toHaveLength(1);
    await followDeepLink('fs');
    expect(get(nowPlaying)?.id).toBe(2);
    expect(get(fullscreen)).toBe(true);
  });
});

describe('startUp', () => {
  it('sends nothing to the service without a token', async () => {
    const { seen } = fakeFetch({});
    expect(await startUp('http://127.0.0.1:4173/', 'testword')).toBeNull();
    expect(seen).toHaveLength(0);
  });

  it('stores a handed token, clears the address, verifies and follows the link', async () => {
    history.replaceState(null, '', '/?tok=X&view=artists');
    const { seen } = fakeFetch({ 'POST /auth/verify': { username: 'ann' }, 'GET /me/preferences': {} });
    expect(await startUp(location.href, 'testword')).toBe('ok');
    expect(localStorage.getItem('kelvo.token')).toBe('X');
    expect(seen[0]!.headers.get('Authorization')).toBe('Bearer X');
    expect(location.search).toBe('');
    expect(get(view)).toEqual({ kind: 'library', tab: 'Artists' });
  });

  it('follows no link when the token is refused', async () => {
    history.replaceState(null, '', '/?view=settings');
    localStorage.setItem('kelvo.token', 't');
    fakeFetch({ 'POST /auth/verify': empty(401) });
    expect(await startUp(location.href, 'testword')).toBe('unauthorized');
    expect(get(view)).toEqual({ kind: 'home' });
    history.replaceState(null, '', '/');
  });
});

describe('sign-out', () => {
  it('stops playback and tells the side windows before the token goes and the page reloads', async () => {
    const song = makeTrack({ id: 3 });
    nowPlaying.set(song);
    queue.set([song]);
    setToken('t0k');
    await signOut(() => log.push(`reload with ${token() ?? 'no token'}`));
    expect(log).toEqual(['bridge ends, nothing playing', 'reload with no token']);
    expect(get(queue)).toEqual([]);
  });
});
