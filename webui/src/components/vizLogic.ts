// Pure pieces of the visualiser: its stored mode, and how each fetched frame moves the levels,
// the falling peak marks and the beat.

import { readStoredNumber, writeStored } from '../lib/storage';

export const MODES = ['tunnel', 'scope', 'plasma', 'bars'] as const;
export type VizMode = (typeof MODES)[number];

const MODE_KEY = 'kelvo.vizmode';
const FALL = 0.82;
const PEAK_FALL = 0.008;
const BEAT_RATIO = 1.25;
const BEAT_DECAY = 0.88;

export interface VizState {
  levels: number[];
  peaks: number[];
  wave: number[];
  bassAverage: number;
  /** 1 on a beat, falling towards 0. */
  beat: number;
  /** Degrees. */
  hue: number;
}

export function freshState(): VizState {
  return { levels: Array(24).fill(0), peaks: Array(24).fill(0), wave: Array(512).fill(0), bassAverage: 0, beat: 0, hue: 0 };
}

const mod4 = (n: number) => ((Math.trunc(n) % 4) + 4) % 4;

/** The stored mode, modulo 4; 0 when absent or unreadable. */
export function readMode(): number {
  const n = readStoredNumber(MODE_KEY);
  return Number.isFinite(n) ? mod4(n) : 0;
}

/** The mode after a click, stored for the next opening. */
export function nextMode(mode: number): number {
  const n = mod4(mode + 1);
  writeStored(MODE_KEY, String(n));
  return n;
}

/** Folds one non-empty spectrum frame in: instant rise, 18 % fall, falling peaks, the beat. */
export function applyFrame(s: VizState, frame: readonly unknown[]): void {
  const value = (i: number) => (typeof frame[i] === 'number' ? (frame[i] as number) : 0);
  for (let i = 0; i < s.levels.length; i++) {
    const v = value(i);
    s.levels[i] = v > s.levels[i]! ? v : s.levels[i]! * FALL;
    s.peaks[i] = s.levels[i]! > s.peaks[i]! ? s.levels[i]! : s.peaks[i]! - PEAK_FALL;
  }
  const bass = (value(0) + value(1) + value(2) + value(3)) / 4;
  s.beat = bass > BEAT_RATIO * s.bassAverage ? 1 : s.beat * BEAT_DECAY;
  s.bassAverage = 0.9 * s.bassAverage + 0.1 * bass;
}

/** Height in pixels of a bar (or of a peak mark's place) for a level; at least 2. */
export const barHeight = (level: number, height: number) => Math.max(2, level * (height - 6));

/** The trail's zoom per mode (bars draw no trail). */
export function trailScale(mode: VizMode, beat: number): number {
  return mode === 'plasma' ? 1.015 + beat * 0.03 : mode === 'tunnel' ? 0.982 - beat * 0.02 : 1.006;
}
