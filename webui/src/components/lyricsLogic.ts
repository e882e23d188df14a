// Pure pieces of the lyrics panel: reading timed (LRC) lyrics, the clock that follows the polled
// position smoothly, where the lyric time falls in the lines and in the words of a line, and the
// sync offset the user keeps in local storage.

import { readStoredNumber, writeStored } from '../lib/storage';

export interface LyricLine {
  /** Start, in seconds. */
  t: number;
  /** The next line's start; 5 s after the start for the last line. */
  end: number;
  words: string[];
  /** One per word: (its length + 1) over the line's sum of (length + 1). */
  weights: number[];
}

const OFFSET_KEY = 'kelvo.lyricoffset';
const LAST_LINE_SEC = 5;
const MIN_LINE_SEC = 0.5;
/** The lyrics run this far ahead of the audio. */
export const LEAD_SEC = 0.35;
/** Backward steps of the position smaller than this are polling jitter, not seeks. */
export const HOLD_BACK_SEC = 1.2;
/** The clock runs at most this far past the last polled position. Positions come every 250-300 ms
 *  while the audio moves; when they stop coming (a stalled stream, a starved audio thread) the
 *  lyrics wait for the audio instead of running ahead and jumping back when it reports again. */
export const MAX_AHEAD_SEC = 0.75;
const TAG = /^\[(\d+):(\d+(?:\.\d+)?)\](.*)$/;

/** The timed lines of an LRC text, in text order; untimed lines (tags, blanks) are dropped. */
export function parseLrc(text: string): LyricLine[] {
  const timed: { t: number; text: string }[] = [];
  for (const raw of text.split('\n')) {
    const m = TAG.exec(raw.trim());
    if (m) timed.push({ t: Number(m[1]) * 60 + Number(m[2]), text: m[3]!.trim() });
  }
  return timed.map(({ t, text: words_ }, i) => {
    const words = words_ ? words_.split(/\s+/) : ['♪'];
    const sum = words.reduce((a, w) => a + w.length + 1, 0);
    return { t, end: timed[i + 1]?.t ?? t + LAST_LINE_SEC, words, weights: words.map((w) => (w.length + 1) / sum) };
  });
}

/** The position the lyrics show this frame, from the last polled position and when it came. */
export function nextClock(previous: number, value: number, elapsedSec: number, playing: boolean): number {
  const estimate = playing ? value + Math.min(elapsedSec, MAX_AHEAD_SEC) : value;
  return estimate < previous && previous - estimate < HOLD_BACK_SEC ? previous : estimate;
}

/** The last line, in list order, that has started by `s`; -1 before every line. */
export function currentLine(lines: readonly LyricLine[], s: number): number {
  let at = -1;
  lines.forEach((line, i) => {
    if (line.t <= s) at = i;
  });
  return at;
}

/** How far `s` is through a line, 0..1; a line shorter than 0.5 s is swept over 0.5 s. */
export function lineProgress(line: LyricLine | undefined, s: number): number {
  if (!line) return 0;
  return Math.min(1, Math.max(0, (s - line.t) / Math.max(MIN_LINE_SEC, line.end - line.t)));
}

/** Word index being sung (whole part) and how far into it (fraction). */
export function wordPosition(line: Pick<LyricLine, 'words' | 'weights'>, progress: number): number {
  let sum = 0;
  for (let n = 0; n < line.weights.length; n++) {
    const w = line.weights[n]!;
    sum += w;
    if (sum > progress) return n + 1 - (sum - progress) / w;
  }
  return line.words.length;
}

export type WordState = 'sung' | 'singing' | '';

/** Each word's look for a word position, and the sung percentage of the singing word. */
export function wordStates(count: number, position: number): { state: WordState; sweep: number }[] {
  const whole = Math.floor(position);
  return Array.from({ length: count }, (_, i) => ({
    state: i < whole ? 'sung' : i === whole ? 'singing' : '',
    sweep: i === whole ? Math.round((position - i) * 100) : 0,
  }));
}

export function readOffset(): number {
  const value = readStoredNumber(OFFSET_KEY);
  return Number.isFinite(value) ? value : 0;
}

/** Moves the offset by `delta`, to the nearest tenth, and stores it for every later song. */
export function stepOffset(offset: number, delta: number): number {
  const value = Math.round((offset + delta) * 10) / 10 || 0;
  writeStored(OFFSET_KEY, String(value));
  return value;
}

export function offsetLabel(offset: number): string {
  if (offset === 0) return 'sync';
  return `${offset > 0 ? '+' : ''}${offset.toFixed(1)}s`;
}
