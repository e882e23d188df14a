// The visualiser's data. Inside the desktop shell the band levels (and the waveform, which the
// component asks for itself) come from the native player's sample tap through the control
// server's "/player/spectrum" and "/player/waveform"; in a plain browser the levels come from a
// frequency analyser attached once to the page's audio element, and there is no waveform.

import { writable } from 'svelte/store';
import { apiBase } from './api';
import { playerElement } from './player';
import { readStored, writeStored } from './storage';

const ON_KEY = 'kelvo.visualizer';
const BANDS = 24;
const BINS = 64;

/** The full-screen player shows the visualiser instead of the artwork; kept under "kelvo.visualizer". */
export const visualizerOn = writable(readStored(ON_KEY) === '1');
visualizerOn.subscribe((on) => {
  writeStored(ON_KEY, on ? '1' : '0');
});

/** The analyser bin each band reads: logarithmic from bin 1 to bin 63 (bin 0 is never used). */
export const BAND_BINS = Array.from({ length: BANDS }, (_, n) => Math.min(BINS - 1, Math.floor(BINS ** (n / (BANDS - 1)))));

/** 24 band levels from bytes of an analyser's frequency data, lowest band first, 0..1. */
export function bandsFromBins(bins: ArrayLike<number>): number[] {
  return BAND_BINS.map((b) => (bins[b] ?? 0) / 255);
}

let webAnalyser: { node: AnalyserNode; data: Uint8Array<ArrayBuffer> } | null = null;

function attachAnalyser(): typeof webAnalyser {
  // Routing the element through the context is for the life of the page and cannot be undone, so
  // the element is taken last, onto a path that already reaches the output: a failure before it
  // leaves the element playing as it did.
  const context = new AudioContext();
  const node = context.createAnalyser();
  node.fftSize = BINS * 2;
  node.connect(context.destination);
  context.createMediaElementSource(playerElement as unknown as HTMLMediaElement).connect(node);
  if (context.state === 'suspended') void context.resume().catch(() => {});
  return { node, data: new Uint8Array(BINS) };
}

/** 24 levels from 0 to 1, lowest band first, or an empty list when none can be had. */
export async function spectrumFrame(): Promise<number[]> {
  if ('loadTrack' in playerElement) {
    try {
      const levels: unknown = await (await fetch(`${apiBase()}/player/spectrum`)).json();
      return Array.isArray(levels) ? levels : [];
    } catch {
      return [];
    }
  }
  try {
    webAnalyser ??= attachAnalyser();
  } catch {
    return [];
  }
  webAnalyser!.node.getByteFrequencyData(webAnalyser!.data);
  return bandsFromBins(webAnalyser!.data);
}

/** Resets the analyser between tests. */
export function resetVisualizerForTests(): void {
  webAnalyser = null;
}
