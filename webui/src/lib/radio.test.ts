// Radio stations in a plain browser: the queue rebuilt from each station version, the one
// automatic start, the played reports and the station's own operations.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

vi.hoisted(async () => {
  const { FakeAudio } = await import('../test/fixtures.svelte');
  (globalThis as unknown as { Audio: unknown }).Audio = FakeAudio;
});

import { drain, FakeAudio, fakeFetch, json, makeTrack, type SeenRequest } from '../test/fixtures.svelte';
import { tracks } from './library';
import { view } from './nav';
import { getCurrentIndex, next, nowPlaying, playFrom, queue, resetPlayerForTests } from './player';
import {
  endRadio,
  radioLabel,
  radioSession,
  refreshRadio,
  reportRadioAdvance,
  resetRadioForTests,
  restoreRadio,
  saveRadio,
  startRadio,
  steerRadio,
  upcomingRows,
} from './radio';
import type { Station, StationTrack } from './types';

const lib = [1, 2, 3, 4, 5, 6].map((id) => makeTrack({ id }));

function row(row_id: number, track_id: number | null, position: number, state = 'ready', reason = ''): StationTrack {
  return { row_id, track_id, position, state, title: `Row ${row_id}`, artist: 'Artist', reason };
}

function station(rows: StationTrack[], fields: Partial<Station> = {}): Station {
  return {
    id: 7,
    kind: 'dj',
    seed: {},
    status: 'active',
    position: 0,
    curating: false,
    direction: '',
    playlist_id: null,
    tracks: rows,
    ...fields,
  };
}

/** The service: what each route answers now (a function may throw to fail). */
let current: Station | null;
let reply: Record<string, (r: SeenRequest) => Response>;
let seen: SeenRequest[];

const audio = () => FakeAudio.last!;
const played = () =>
  audio()
    .log.filter((l) => l.startsWith('src'))
    .map((l) => Number(l.split('/').pop()));
const calls = (key: string) => seen.filter((r) => `${r.method} ${r.url.replace(/^\/api/, '').split('?')[0]}` === key);
const ids = () => get(queue).map((t) => t.id);

beforeEach(() => {
  resetPlayerForTests();
  resetRadioForTests();
  audio().log.length = 0;
  tracks.set(lib);
  current = null;
  reply = {};
  ({ seen } = fakeFetch({
    'GET /radio/current': () => (current ? json(current) : new Response(null, { status: 204 })),
    'POST /radio': (r) => reply['POST /radio']!(r),
    'POST /radio/7/played': (r) => reply.played!(r),
    'POST /radio/7/steer': (r) => reply.steer!(r),
    'POST /radio/7/save': (r) => reply.save!(r),
    'DELETE /radio/7': (r) => reply.end!(r),
    'GET /artwork-key': () => json({ key: 'k' }),
    'GET /library/tracks': () => json(lib),
    'GET /playlists': () => json([]),
    'POST /play-events': () => new Response(null, { status: 204 }),
  }));
});

describe('radioLabel and the rows still ahead', () => {
  it.each([
    ['song', { artist: 'Vale', title: 'Glass' }, 'Vale radio'],
    ['artist', { artist: 'Basalt Choir' }, 'Basalt Choir radio'],
    ['song', {}, ' radio'],
    ['prompt', { prompt: 'rain' }, 'Custom mix'],
    ['dj', {}, 'DJ'],
    ['mystery', {}, 'DJ'],
  ])('%s %j is "%s"', (kind, seed, label) => {
    expect(radioLabel({ kind: kind as Station['kind'], seed })).toBe(label);
  });

  it('skips played and failed rows and rows at or behind the position, by position, at most 3', () => {
    const s = station(
      [
        row(1, 1, 2, 'played'),
        row(2, 2, 3),
        row(3, null, 9, 'downloading'),
        row(4, 4, 4, 'failed'),
        row(5, 5, 6),
        row(6, 6, 5),
        row(7, 3, 8),
      ],
      { position: 2 },
    );
    expect(upcomingRows(s).map((r) => r.row_id)).toEqual([2, 6, 5]);
    expect(upcomingRows({ ...s, position: 5 }).map((r) => r.row_id)).toEqual([5, 7, 3]);
    // No position counts as 0.
    const none = station([row(1, 1, 1), row(2, 2, 0)], { position: undefined as unknown as number });
    expect(upcomingRows(none).map((r) => r.row_id)).toEqual([1]);
  });
});

describe('the queue follows the station', () => {
  it('starts the first ready row once, only when it is in the library, with the ready rows as the queue', async () => {
    reply['POST /radio'] = () => json(station([]));
    await startRadio('dj', {});
    expect(get(view)).toEqual({ kind: 'radio' });
    expect(get(radioSession)?.id).toBe(7);
    expect(played()).toEqual([]);

    // Ready rows not in the library yet: nothing happens.
    tracks.set(lib.slice(0, 2));
    current = station([row(1, 5, 2), row(2, 4, 1), row(3, null, 3, 'queued')]);
    await refreshRadio();
    expect(played()).toEqual([]);
    expect(ids()).toEqual([]);

    tracks.set(lib);
    current = station([row(1, 5, 2), row(2, 4, 1), row(3, null, 3, 'queued'), row(4, 2, 4, 'failed')]);
    await refreshRadio();
    expect(played()).toEqual([4]);
    expect(ids()).toEqual([4, 5]);

    // The listener moves away from the station: a new version starts nothing again.
    playFrom(lib[0]!, [lib[0]!]);
    await refreshRadio();
    expect(played()).toEqual([4, 1]);
    expect(ids()).toEqual([1]);
  });

  it('replaces the queue around the playing track without restarting it; played rows drop out', async () => {
    reply['POST /radio'] = () => json(station([]));
    await startRadio('song', { artist: 'Artist', title: 'Track 1' });
    current = station([row(1, 1, 1), row(2, 2, 2), row(3, 3, 3)]);
    await refreshRadio();
    next();
    expect(get(nowPlaying)?.id).toBe(2);
    const loads = played().length;

    current = station([row(1, 1, 1, 'played'), row(2, 2, 2), row(3, 3, 3), row(4, 6, 4)], { position: 1 });
    await refreshRadio();
    expect(ids()).toEqual([2, 3, 6]);
    expect(getCurrentIndex()).toBe(0);
    expect(played()).toHaveLength(loads);
    expect(get(nowPlaying)?.id).toBe(2);
  });

  it('after a restart shows the station but plays nothing until a track of it plays', async () => {
    current = station([row(1, 3, 1), row(2, 4, 2)]);
    await restoreRadio();
    expect(get(radioSession)?.id).toBe(7);
    expect(played()).toEqual([]);
    expect(ids()).toEqual([]);
    // The listener starts a station track by hand: its queue is adopted at the next version.
    playFrom(lib[3]!, [lib[3]!]);
    await refreshRadio();
    expect(ids()).toEqual([3, 4]);
    expect(getCurrentIndex()).toBe(1);
    expect(played()).toEqual([4]);
  });

  it('a failed or empty reply clears the station; a station that is not active leaves the queue', async () => {
    current = station([row(1, 3, 1)]);
    await restoreRadio();
    current = null;
    await refreshRadio();
    expect(get(radioSession)).toBeNull();

    resetRadioForTests();
    current = station([row(1, 3, 1)], { status: 'ended' });
    await refreshRadio();
    expect(get(radioSession)?.status).toBe('ended');
    expect(played()).toEqual([]);

    current = station([row(1, 3, 1)]);
    await refreshRadio();
    fakeFetch({ 'GET /radio/current': () => json({ error: 'down' }, 503) });
    await refreshRadio();
    expect(get(radioSession)).toBeNull();
  });
});

describe('reporting played rows', () => {
  async function running(rows: StationTrack[]) {
    current = station(rows);
    await restoreRadio();
  }

  it('reports the ready row of the track, adopts the reply and rebuilds the queue', async () => {
    await running([row(1, 1, 1, 'played'), row(2, 1, 3), row(3, 2, 2)]);
    playFrom(lib[1]!, [lib[1]!]);
    reply.played = () =>
      json(station([row(1, 1, 1, 'played'), row(2, 1, 3, 'played'), row(3, 2, 2), row(4, 4, 4)], { position: 3 }));
    reportRadioAdvance(1);
    await vi.waitFor(() => expect(get(radioSession)?.position).toBe(3));
    expect(calls('POST /radio/7/played').map((r) => r.body)).toEqual([{ row_id: 2 }]);
    expect(ids()).toEqual([2, 4]);
    expect(get(nowPlaying)?.id).toBe(2);
  });

  it.each([
    ['a track the station has no ready row for', () => reportRadioAdvance(5)],
    ['a missing id', () => reportRadioAdvance(undefined)],
  ])('sends nothing for %s', async (_name, act) => {
    await running([row(1, 5, 1, 'played'), row(2, 2, 2)]);
    act();
    await drain();
    expect(calls('POST /radio/7/played')).toEqual([]);
  });

  it('sends nothing without a running station; a failed report changes nothing', async () => {
    reportRadioAdvance(2);
    current = station([row(1, 2, 1)], { status: 'ended' });
    await refreshRadio();
    reportRadioAdvance(2);
    await running([row(1, 2, 1)]);
    reply.played = () => json({ error: 'x' }, 500);
    reportRadioAdvance(2);
    await drain();
    expect(calls('POST /radio/7/played')).toHaveLength(1);
    expect(get(radioSession)?.tracks[0]?.state).toBe('ready');
  });

  it('a user "next" and a natural end on station tracks both report them', async () => {
    reply['POST /radio'] = () => json(station([]));
    await startRadio('dj', {});
    current = station([row(1, 1, 1), row(2, 2, 2), row(3, 3, 3)]);
    await refreshRadio();
    reply.played = () => json(current);
    next();
    await drain();
    audio().end();
    await drain();
    expect(calls('POST /radio/7/played').map((r) => r.body)).toEqual([{ row_id: 1 }, { row_id: 2 }]);
    expect(get(nowPlaying)?.id).toBe(3);
  });
});

describe('steering, saving and ending', () => {
  beforeEach(async () => {
    reply['POST /radio'] = () => json(station([]));
    await startRadio('dj', {});
  });

  it('a failed start reaches the caller and keeps the station; steering takes the reply, a failure reaches the caller', async () => {
    reply['POST /radio'] = () => json({ error: 'busy' }, 503);
    view.set({ kind: 'home' });
    await expect(startRadio('artist', { artist: 'Vale' })).rejects.toThrow('503 on /radio');
    expect(get(view)).toEqual({ kind: 'radio' });
    expect(get(radioSession)?.id).toBe(7);

    reply.steer = (r) => json(station([], { direction: (r.body as { direction: string }).direction }));
    await steerRadio('heavier');
    expect(get(radioSession)?.direction).toBe('heavier');
    reply.steer = () => json({}, 500);
    await expect(steerRadio('calmer')).rejects.toThrow();
    expect(get(radioSession)?.direction).toBe('heavier');
  });

  it('saving gives the playlist id and reloads the library; a failed save gives null and changes nothing', async () => {
    reply.save = () => json({}, 500);
    expect(await saveRadio('Keep')).toBeNull();
    expect(get(radioSession)?.playlist_id).toBeNull();
    expect(calls('GET /library/tracks')).toEqual([]);

    reply.save = () => json({ playlist_id: 42 });
    expect(await saveRadio('Keep')).toBe(42);
    expect(calls('POST /radio/7/save').at(-1)?.body).toEqual({ name: 'Keep' });
    expect(get(radioSession)?.playlist_id).toBe(42);
    await vi.waitFor(() => expect(calls('GET /library/tracks')).toHaveLength(1));
  });

  it('ending keeps the queue built from the station, even when the end fails, and lets the next start play', async () => {
    current = station([row(1, 1, 1), row(2, 2, 2)]);
    await refreshRadio();
    expect(ids()).toEqual([1, 2]);
    reply.end = () => json({}, 500);
    await endRadio();
    expect(get(radioSession)).toBeNull();
    expect(ids()).toEqual([1, 2]);
    expect(get(nowPlaying)?.id).toBe(1);
    expect(calls('DELETE /radio/7')).toHaveLength(1);
    await drain();
    await vi.waitFor(() => expect(calls('GET /library/tracks')).toHaveLength(1));

    // Without a station: nothing is sent.
    expect(await saveRadio('x')).toBeNull();
    await steerRadio('x');
    await endRadio();
    expect(calls('POST /radio/7/steer')).toEqual([]);
    expect(calls('DELETE /radio/7')).toHaveLength(1);

    // A new start may play by itself again.
    playFrom(lib[5]!, [lib[5]!]);
    await startRadio('dj', {});
    current = station([row(5, 3, 1)]);
    await refreshRadio();
    expect(get(nowPlaying)?.id).toBe(3);
  });
});
