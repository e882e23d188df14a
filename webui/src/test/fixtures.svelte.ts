// The fixtures of the web tests: library records, a scripted fetch, a stand-in audio element, and
// helpers that mount a component, wait for it and send it events. Benchmarks take their libraries
// from here too.

import { flushSync, mount, unmount, type Component } from 'svelte';
import { vi } from 'vitest';
import type { CatalogRequest, LibraryTrack, PlaylistSummary } from '../lib/types';

// ---- library records ----

export function makeTrack(fields: Partial<LibraryTrack> & { id: number }): LibraryTrack {
  return {
    title: `Track ${fields.id}`,
    artist: 'Artist',
    album: 'Album',
    album_artist: 'Artist',
    year: null,
    duration_sec: 200,
    loudness_lufs: null,
    state: 'neutral',
    disc_no: null,
    track_no: null,
    ...fields,
  };
}

/** Track `id` of the album "Glass Orchard" by Aurora Vale, as the component tests show it. */
export function track(id: number, extra: Partial<LibraryTrack> = {}): LibraryTrack {
  return makeTrack({
    id,
    title: `Song ${id}`,
    artist: 'Aurora Vale',
    album: 'Glass Orchard',
    album_artist: 'Aurora Vale',
    year: 2021,
    duration_sec: 180,
    disc_no: 1,
    track_no: id,
    ...extra,
  });
}

export const library: LibraryTrack[] = [
  track(1, { title: 'Café Noir', state: 'favorited' }),
  track(2, { title: 'Second Light' }),
  track(3, { title: 'Third Wave', state: 'disliked' }),
  track(4, { title: 'Night One', album: 'Night Ferry', year: 2019, track_no: 2 }),
  track(5, { title: 'Night Two', album: 'Night Ferry', year: 2019, track_no: 1, state: 'favorited' }),
  track(6, { title: 'Low Tide', artist: 'Basalt Choir', album_artist: 'Basalt Choir', album: 'Hymns', year: null }),
  track(7, { title: 'Station Cut', origin: 'radio' }),
];

export const playlistFixture: PlaylistSummary[] = [
  { id: 1, name: 'Discovery Weekly', track_count: 3 },
  { id: 2, name: 'Late Night', track_count: 4 },
  { id: 3, name: 'focus', track_count: 0 },
];

/** A get request of the Get page: a track request by Aurora Vale, done at 100 %, else at 0. */
export function catalogRequest(id: number, state: string, extra: Partial<CatalogRequest> = {}): CatalogRequest {
  return {
    id,
    kind: 'track',
    title: `Song ${id}`,
    album: '',
    artist: 'Aurora Vale',
    cover_url: '',
    state: state as CatalogRequest['state'],
    progress: state === 'done' ? 100 : 0,
    queue_position: '',
    detail: '',
    songs: [],
    ...extra,
  };
}

const WORDS = ['night', 'blue', 'river', 'électrique', 'gold', 'café', 'echo', 'summer', 'glass', 'north'];

/** A deterministic library of `count` tracks: about 10 tracks an album, 4 albums an artist. */
export function makeLibrary(count: number): LibraryTrack[] {
  const list: LibraryTrack[] = [];
  for (let i = 0; i < count; i++) {
    const album = Math.floor(i / 10);
    const artist = Math.floor(album / 4);
    const w = (n: number) => WORDS[(i * 7 + n * 3) % WORDS.length]!;
    list.push(
      makeTrack({
        id: i + 1,
        title: `${w(1)} ${w(2)} ${i}`,
        artist: `Artist ${artist}`,
        album_artist: artist % 7 === 0 ? `artist ${artist}` : `Artist ${artist}`,
        album: album % 13 === 0 ? '' : `Album ${album} ${WORDS[album % WORDS.length]}`,
        year: album % 5 === 0 ? null : 1980 + (album % 40),
        state: i % 11 === 0 ? 'favorited' : 'neutral',
        origin: i % 97 === 0 ? 'radio' : null,
      }),
    );
  }
  return list;
}

const MIXED_WORDS = ['Night', 'blue', 'Café', 'ÉCHO', 'hip-hop', 'Ångström', 'ﬁve', 'gold', 'north', 'x'];

/**
 * A deterministic library of uneven shape for comparing fast paths with plain ones: albums
 * whose tracks are scattered or follow each other, artists equal but for case or accents,
 * empty and missing albums and years, odd white space, tracks with an origin.
 */
export function makeMixedLibrary(count: number, seed: number): LibraryTrack[] {
  let state = seed >>> 0 || 1;
  const next = (n: number) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return (state >>> 16) % n;
  };
  const word = () => MIXED_WORDS[next(MIXED_WORDS.length)]!;
  const artists = ['Alpha', 'alpha', 'Beta', 'Ångström', 'angstrom', 'Zed', 'zed ', ' Mu  Band', 'Ωmega', ''];
  const list: LibraryTrack[] = [];
  let album = `${word()} 0`;
  let artist = artists[0]!;
  for (let i = 0; i < count; i++) {
    if (next(4) === 0) {
      artist = artists[next(artists.length)]!;
      album = next(9) === 0 ? '' : `${word()} ${next(40)}`;
    }
    list.push(
      makeTrack({
        id: seed * 1_000_000 + i + 1,
        title: `${word()}${next(3) === 0 ? '  ' : ' '}${word()} ${i}`,
        artist: next(2) ? artist : `${word()} ${artist}`,
        album_artist: artist,
        album: next(15) === 0 ? null : album,
        year: next(3) === 0 ? null : 1990 + next(30),
        origin: next(25) === 0 ? 'radio' : null,
      }),
    );
  }
  return list;
}

// ---- mocked modules ----

/**
 * The api module as the page tests mock it: the real one with signed artwork addresses and the
 * given members of `api` replaced. A mock factory runs before the test file's imports, so it
 * reaches this through `await import(…)`.
 */
export function withMockedApi<T extends { api: object }>(real: T, members: Record<string, unknown>): T {
  return {
    ...real,
    artUrl: vi.fn(async (id: number) => `/api/art/${id}?s=sig`),
    ensureArtKey: vi.fn(async () => 'key'),
    api: { ...real.api, ...members },
  };
}

// ---- a scripted fetch ----

export interface SeenRequest {
  url: string;
  method: string;
  headers: Headers;
  body: unknown;
}

export type Route = (request: SeenRequest) => Response | Promise<Response>;

export function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

export function empty(status = 204): Response {
  return new Response(null, { status });
}

/**
 * Replaces fetch: each request goes to the first route whose key (method and path, e.g.
 * "GET /library/tracks", path without the base and query) matches, else answers 404.
 */
export function fakeFetch(routes: Record<string, Route | Response | object>, base = '/api') {
  const seen: SeenRequest[] = [];
  const fn = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const request: SeenRequest = {
      url,
      method: init.method ?? 'GET',
      headers: new Headers(init.headers),
      body: typeof init.body === 'string' ? JSON.parse(init.body) : init.body,
    };
    seen.push(request);
    const path = url.startsWith(base) ? url.slice(base.length).split('?')[0] : url;
    const route = routes[`${request.method} ${path}`];
    if (route === undefined) return empty(404);
    if (typeof route === 'function') return (route as Route)(request);
    if (route instanceof Response) return route.clone();
    return json(route);
  });
  vi.stubGlobal('fetch', fn);
  return { seen, fn };
}

// ---- a stand-in audio element ----

/**
 * A recording stand-in for the page's audio element: install it as `Audio` before the player
 * module loads. `log` holds "src …", "play", "pause", "seek s", "rate r" and "release".
 */
export class FakeAudio extends EventTarget {
  static last: FakeAudio | null = null;
  log: string[] = [];
  preload = '';
  duration = NaN;
  paused = true;
  volume = 1;
  private source = '';
  private time = 0;
  private rate = 1;
  constructor() {
    super();
    FakeAudio.last = this;
  }
  get src() {
    return this.source;
  }
  /** A new source starts at 0 with its duration not yet known, as on a real element. */
  set src(url: string) {
    this.source = url;
    this.time = 0;
    this.duration = NaN;
    this.log.push(`src ${url.replace(/^.*\/api/, '').split('?')[0]}`);
  }
  get currentTime() {
    return this.time;
  }
  set currentTime(s: number) {
    this.time = s;
    this.log.push(`seek ${s}`);
  }
  get playbackRate() {
    return this.rate;
  }
  set playbackRate(r: number) {
    this.rate = r;
    this.log.push(`rate ${r}`);
  }
  play() {
    this.log.push('play');
    this.paused = false;
    this.dispatchEvent(new Event('play'));
    return Promise.resolve();
  }
  pause() {
    this.log.push('pause');
    this.paused = true;
    this.dispatchEvent(new Event('pause'));
  }
  removeAttribute(name: string) {
    if (name === 'src') this.source = '';
  }
  load() {
    this.log.push('release');
  }
  /** The element played on to `s` seconds (its duration known from now on when given). */
  reach(s: number, duration?: number) {
    if (duration !== undefined) this.duration = duration;
    this.time = s;
    this.dispatchEvent(new Event('timeupdate'));
  }
  /** The stream has played to its end. */
  end() {
    this.paused = true;
    this.dispatchEvent(new Event('ended'));
  }
}

// ---- waiting ----

/** Lets every pending promise callback run, without turning the timers (fake ones included). */
export async function drain(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/** Lets pending promises and zero-delay timers run, then the DOM catch up. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** A promise with its resolve and reject at hand, to answer a call when the test chooses. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// ---- mounting and events ----

export function render<P extends Record<string, unknown>>(component: Component<P>, props: P = {} as P) {
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(component, { target, props });
  flushSync();
  return {
    target,
    destroy() {
      unmount(app);
      target.remove();
    },
  };
}

/**
 * The one component a test file shows at a time: `mount` renders it and gives its root, `unmount`
 * takes it down (at each test's end, or sooner where the test says).
 */
export function oneMounted() {
  let shown: ReturnType<typeof render> | null = null;
  return {
    mount<P extends Record<string, unknown>>(component: Component<P>): HTMLElement {
      shown = render(component);
      return shown.target;
    },
    unmount(): void {
      shown?.destroy();
      shown = null;
    },
  };
}

/** Reactive props for component tests: changing a field updates the mounted component. */
export function proxyProps<T extends object>(init: T): T {
  const props = $state(init);
  return props;
}

export function byText(root: ParentNode, selector: string, text: string): HTMLElement | undefined {
  return [...root.querySelectorAll<HTMLElement>(selector)].find((el) => el.textContent?.trim() === text);
}

/** The text field of the search box (`SearchBox`) under `root`. */
export const searchInput = (root: ParentNode) => root.querySelector<HTMLInputElement>('.search input')!;

export function texts(root: ParentNode, selector: string): string[] {
  return [...root.querySelectorAll<HTMLElement>(selector)].map((el) => el.textContent?.trim() ?? '');
}

export function click(el: Element | null | undefined): void {
  if (!el) throw new Error('nothing to click');
  el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  flushSync();
}

export function rightClick(el: Element, x = 10, y = 10): MouseEvent {
  const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y });
  el.dispatchEvent(e);
  flushSync();
  return e;
}

export function key(el: EventTarget, keyName: string, extra: KeyboardEventInit = {}): KeyboardEvent {
  const e = new KeyboardEvent('keydown', { key: keyName, bubbles: true, cancelable: true, ...extra });
  el.dispatchEvent(e);
  flushSync();
  return e;
}

export function type(input: HTMLInputElement, value: string): void {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}
