// Loudness normalisation: every track is played towards −14 LUFS. The native player applies the
// gain itself; the audio element of a plain browser can only attenuate.

import type { LibraryTrack } from './types';

const TARGET_LUFS = -14;
const MIN_GAIN_DB = -18;
const MAX_GAIN_DB = 6;

/** Gain towards −14 LUFS in dB, limited to −18..+6; 0 without a loudness value. */
export function gainDbFor(track: Pick<LibraryTrack, 'loudness_lufs'>): number {
  const lufs = track.loudness_lufs;
  if (lufs === null || lufs === undefined || !Number.isFinite(lufs)) return 0;
  return Math.min(MAX_GAIN_DB, Math.max(MIN_GAIN_DB, TARGET_LUFS - lufs));
}

/** The volume factor of a gain on an element that only attenuates: 10^(gain/20), at most 1. */
export function attenuationFor(gainDb: number): number {
  return Math.min(1, 10 ** (gainDb / 20));
}
