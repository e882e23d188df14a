// The visualiser with animation frames run by hand, a recording 2-D context and a scripted fetch
// (in this plain-browser page the waveform route always fails and the levels come from
// `spectrumFrame`, scripted here).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import Visualizer from './Visualizer.svelte';
import { click, drain, fakeFetch, render, settle } from '../test/fixtures.svelte';
import { spectrumFrame } from '../lib/visualizer';

vi.mock(import('../lib/visualizer'), async (original) => ({ ...(await original()), spectrumFrame: vi.fn() }));
const frameSource = vi.mocked(spectrumFrame);

type Call = [string, ...unknown[]];
function recordingContext(calls: Call[]) {
  const state: Record<string, unknown> = {};
  return new Proxy(state, {
    get(_, name: string) {
      if (name in state) return state[name];
      return (...args: unknown[]) => {
        calls.push([name, ...args]);
        if (name === 'createRadialGradient') return { addColorStop: () => {} };
      };
    },
    set(_, name: string, value) {
      state[name] = value;
      calls.push([`${name}=`, value]);
      return true;
    },
  });
}

let frames: FrameRequestCallback[] = [];
function frameAt(t: number) {
  const due = frames;
  frames = [];
  for (const f of due) f(t);
}
let calls: Call[] = [];
let hasContext = true;
let view: ReturnType<typeof render> | null = null;
let seen: ReturnType<typeof fakeFetch>['seen'];

beforeEach(() => {
  localStorage.clear();
  document.documentElement.style.removeProperty('--accent');
  frames = [];
  calls = [];
  hasContext = true;
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal('cancelAnimationFrame', () => (frames = []));
  const context = recordingContext(calls);
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation((() => (hasContext ? context : null)) as never);
  frameSource.mockReset().mockResolvedValue(Array(24).fill(0.5));
  seen = fakeFetch({}).seen;
});
afterEach(() => {
  view?.destroy();
  view = null;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const canvas = () => view!.target.querySelector('canvas')!;
const drawn = (name: string) => calls.filter((c) => c[0] === name);

describe('Visualizer', () => {
  it('is a 640-unit canvas of the given height; a click steps the mode modulo 4 and stores it', () => {
    localStorage.setItem('kelvo.vizmode', '6');
    view = render(Visualizer, { height: 300 });
    const c = canvas();
    expect([c.width, c.height, c.style.height, c.title]).toEqual([640, 300, '300px', 'Click: next visualizer mode']);
    const modes = [c.dataset.mode];
    for (let i = 0; i < 4; i++) {
      click(c);
      modes.push(c.dataset.mode);
    }
    expect(modes).toEqual(['plasma', 'bars', 'tunnel', 'scope', 'plasma']);
    expect(localStorage.getItem('kelvo.vizmode')).toBe('2');
    view.destroy();
    view = render(Visualizer);
    expect([canvas().height, canvas().dataset.mode]).toEqual([420, 'plasma']);
  });

  it('fetches at most once per 33 ms of frame time, whatever the frame rate', async () => {
    view = render(Visualizer);
    for (const t of [16, 33, 34, 50, 67, 68, 69, 101, 102]) frameAt(t);
    await settle();
    expect(frameSource).toHaveBeenCalledTimes(3); // at 34, 68 and 102
    expect(seen.map((r) => r.url)).toEqual(Array(3).fill('/api/player/waveform'));
  });

  it('draws bars in the accent with peak marks, falling to a 2 px floor in silence', async () => {
    localStorage.setItem('kelvo.vizmode', '3');
    document.documentElement.style.setProperty('--accent', ' #8fd3ff ');
    view = render(Visualizer, { height: 206 });
    frameAt(40);
    await settle();
    calls.length = 0;
    frameAt(41);
    const rects = drawn('fillRect');
    expect(drawn('fillStyle=')).toEqual([['fillStyle=', '#8fd3ff']]);
    // Band 0: the bar (level 0.5 of 200 px) and its peak mark 3 px above it.
    expect(rects.slice(0, 2)).toEqual([
      ['fillRect', 1, 106, 640 / 24 - 2, 100],
      ['fillRect', 1, 103, 640 / 24 - 2, 2],
    ]);
    expect(rects).toHaveLength(48);
    frameSource.mockResolvedValue(Array(24).fill(0));
    hasContext = false; // fetches go on without drawing, which keeps the loop quick
    for (let t = 80; t < 80 + 40 * 100; t += 40) {
      frameAt(t);
      await drain(2);
    }
    hasContext = true;
    calls.length = 0;
    document.documentElement.style.removeProperty('--accent');
    frameAt(10_000);
    expect(drawn('fillStyle=')).toEqual([['fillStyle=', '#7C5CFF']]);
    expect(drawn('fillRect').slice(0, 2)).toEqual([
      ['fillRect', 1, 204, 640 / 24 - 2, 2],
      ['fillRect', 1, 201, 640 / 24 - 2, 2],
    ]);
  });

  it('draws a flat scope line in a browser, over the zooming trail of the last frame', async () => {
    localStorage.setItem('kelvo.vizmode', '1');
    view = render(Visualizer, { height: 400 });
    frameAt(40);
    await settle();
    const lines = drawn('lineTo');
    expect(lines).toHaveLength(511);
    expect(new Set(lines.map((c) => c[2]))).toEqual(new Set([200]));
    expect(lines.at(-1)![1]).toBe(640);
    expect(drawn('drawImage')[0]!.slice(1)).toEqual([canvas(), -320, -200]);
    expect(drawn('scale')[0]).toEqual(['scale', 1.006, 1.006]);
  });

  it('waits for a drawing context and stops its loop when removed', () => {
    hasContext = false;
    view = render(Visualizer);
    frameAt(16);
    expect(calls).toEqual([]);
    expect(frames).toHaveLength(1);
    hasContext = true;
    frameAt(32);
    expect(drawn('stroke')).toHaveLength(1); // tunnel
    view.destroy();
    view = null;
    flushSync();
    expect(frames).toHaveLength(0);
  });
});
