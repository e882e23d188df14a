// Inside the desktop shell the levels are the control server's "/player/spectrum".
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeFetch, json } from '../test/fixtures.svelte';
import { spectrumFrame } from './visualizer';

vi.mock(import('./player'), async (original) => ({
  ...(await original()),
  playerElement: Object.assign(new EventTarget(), { loadTrack() {} }) as never,
}));

afterEach(() => vi.unstubAllGlobals());

describe('spectrumFrame in the desktop shell', () => {
  it('answers the spectrum route as it comes, without headers', async () => {
    const levels = Array.from({ length: 24 }, (_, i) => i / 23);
    const { seen } = fakeFetch({ 'GET /player/spectrum': levels });
    vi.stubGlobal('AudioContext', () => {
      throw new Error('no analyser inside the shell');
    });
    expect(await spectrumFrame()).toEqual(levels);
    expect(seen.map((r) => [r.url, [...r.headers].length])).toEqual([['/api/player/spectrum', 0]]);
  });

  it.each([
    ['a failed request', () => Promise.reject(new TypeError('connection refused'))],
    ['a reply that is not JSON', () => Promise.resolve(new Response('oops'))],
    ['a reply that is not a list', () => Promise.resolve(json({ levels: [] }))],
  ])('answers an empty list for %s', async (_, reply) => {
    fakeFetch({ 'GET /player/spectrum': reply });
    expect(await spectrumFrame()).toEqual([]);
  });
});
