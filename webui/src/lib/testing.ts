// Test helpers: a scripted fetch that records every request.

import { vi } from 'vitest';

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

/** Lets every pending promise callback run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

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
