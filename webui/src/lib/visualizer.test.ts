// The visualiser's store and its levels in a plain browser: a fake audio graph stands in for the
// Web Audio nodes, so what is connected and what is read can be checked.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

vi.hoisted(() => localStorage.setItem('kelvo.visualizer', '1'));

import { BAND_BINS, bandsFromBins, resetVisualizerForTests, spectrumFrame, visualizerOn } from './visualizer';
import { playerElement } from './player';

const graph = {
  bytes: [] as number[],
  made: 0,
  failFirst: 0,
  source: null as { element: unknown; connected: unknown[] } | null,
  analyser: null as FakeAnalyser | null,
};
class FakeAnalyser {
  fftSize = 2048;
  bytes: number[] = graph.bytes;
  connected: unknown[] = [];
  connect(to: unknown) {
    this.connected.push(to);
  }
  getByteFrequencyData(into: Uint8Array) {
    into.set(this.bytes.slice(0, into.length));
  }
}
class FakeContext {
  destination = { kind: 'speakers' };
  state = 'running';
  constructor() {
    graph.made++;
    if (graph.failFirst > 0) {
      graph.failFirst--;
      throw new Error('no audio');
    }
  }
  createMediaElementSource(element: unknown) {
    graph.source = { element, connected: [] };
    const source = graph.source;
    return { connect: (to: unknown) => source.connected.push(to) };
  }
  createAnalyser() {
    return (graph.analyser = new FakeAnalyser());
  }
}

beforeEach(() => {
  resetVisualizerForTests();
  Object.assign(graph, { bytes: [], made: 0, failFirst: 0, source: null, analyser: null });
  vi.stubGlobal('AudioContext', FakeContext);
});

describe('visualizerOn', () => {
  it('starts from "kelvo.visualizer" and stores every change as 1 or 0', () => {
    expect(get(visualizerOn)).toBe(true);
    visualizerOn.set(false);
    expect(localStorage.getItem('kelvo.visualizer')).toBe('0');
    visualizerOn.set(true);
    expect(localStorage.getItem('kelvo.visualizer')).toBe('1');
  });
});

describe('spectrumFrame in a browser', () => {
  it('reads 24 log-spaced bins from 1 to 63, never bin 0', () => {
    expect(BAND_BINS).toEqual([1, 1, 1, 1, 2, 2, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 18, 21, 25, 31, 37, 44, 53, 63]);
    const bins = Array.from({ length: 64 }, (_, i) => i * 4);
    expect(bandsFromBins(bins)[0]).toBe(4 / 255);
    expect(bandsFromBins(bins)[23]).toBe(252 / 255);
  });

  it('attaches one analyser of 64 bins between the audio element and the output, once', async () => {
    graph.bytes = Array.from({ length: 64 }, (_, i) => (i === 0 ? 255 : i));
    const levels = await spectrumFrame();
    const analyser = graph.analyser!;
    expect(levels).toHaveLength(24);
    expect(levels[0]).toBe(1 / 255);
    expect(levels[23]).toBe(63 / 255);
    expect(analyser.fftSize).toBe(128);
    expect(graph.source!.element).toBe(playerElement);
    expect(graph.source!.connected).toEqual([analyser]);
    expect(analyser.connected).toEqual([{ kind: 'speakers' }]);
    analyser.bytes = Array(64).fill(51);
    expect(await spectrumFrame()).toEqual(Array(24).fill(0.2));
    expect(graph.made).toBe(1);
  });

  it('answers an empty list when the audio graph cannot be made, and tries again next time', async () => {
    graph.failFirst = 1;
    expect(await spectrumFrame()).toEqual([]);
    expect(await spectrumFrame()).toHaveLength(24);
    expect(graph.made).toBe(2);
  });
});
