// The desktop shell for the controller's tests: importing this module, before any module of the
// application, makes the page one inside the shell whose native player is a recording fake
// behind fetch; each test scripts its status. The bridge's 300 ms poll runs on fake timers.
import { expect, vi } from 'vitest';
import { makeTrack } from './fixtures.svelte';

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

/** What the fake native player answers and what it was sent. */
export const env = state;

export const t1 = makeTrack({ id: 1, duration_sec: 200, loudness_lufs: -8 });
export const t2 = makeTrack({ id: 2, duration_sec: 180 });
export const t3 = makeTrack({ id: 3, duration_sec: 240, loudness_lufs: -30 });
export const t4 = makeTrack({ id: 4, duration_sec: 150 });

/** One poll of the bridge. */
export const tick = () => vi.advanceTimersByTimeAsync(300);

/** The scripted native status, everything else as a fresh player. */
export function status(fields: Record<string, unknown>) {
  env.status = { playing: true, position: 0, duration: 200, ended: false, loading: false, error: null, trackGen: 0, ...fields };
}

export const posts = (path: string) => env.seen.filter((r) => r.method === 'POST' && r.path === path).map((r) => r.body);
/** Play events as "type id played_sec". */
export const events = () =>
  posts('/play-events').map((b) => {
    const e = (b as { events: { event_type: string; track_id: number; played_sec: number }[] }).events;
    expect(e).toHaveLength(1);
    return `${e[0]!.event_type} ${e[0]!.track_id} ${e[0]!.played_sec}`;
  });
export const loads = () => posts('/player/load').map((b) => (b as { url: string }).url);
export const preloads = () => posts('/player/preload').map((b) => (b as { url: string }).url);
export const cmds = () => posts('/player/cmd');

/** The native player moves on by itself to the stream it was last told to preload, `position`
 *  seconds into it (the status then reports that preload's duration); returns its URL. */
export function handOver(position = 0.3): string {
  const last = posts('/player/preload').at(-1) as { url: string; duration: number };
  status({ position, duration: last.duration, trackGen: (env.status.trackGen as number) + 1 });
  return last.url;
}
