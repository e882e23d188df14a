import { describe, expect, it } from 'vitest';
import { attenuationFor, gainDbFor } from './loudness';

describe('loudness', () => {
  it.each([
    [null, 0],
    [undefined, 0],
    [NaN, 0],
    [-14, 0],
    [-8, -6],
    [-30, 6],
    [10, -18],
    [-60, 6],
  ])('gainDbFor of %s LUFS is %s dB', (lufs, db) => {
    expect(gainDbFor({ loudness_lufs: lufs as number | null })).toBe(db);
  });

  it.each([
    [0, 1],
    [6, 1],
    [-6, 10 ** (-6 / 20)],
    [-18, 10 ** (-18 / 20)],
  ])('an element that only attenuates plays a gain of %s dB at %s of the volume', (db, factor) => {
    expect(attenuationFor(db)).toBeCloseTo(factor, 12);
  });
});
