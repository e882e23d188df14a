import { describe, expect, it } from 'vitest';
import { formatHours, skipRatePercent } from './statsFormat';

describe('formatHours', () => {
  it.each([
    [5400, '1.5'],
    [359_999, '100.0'],
    [360_000, '100'],
    [0, '0.0'],
    [1_800_000, '500'],
  ])('%s s gives %s', (s, text) => {
    expect(formatHours(s)).toBe(text);
  });
});

describe('skipRatePercent', () => {
  it.each([
    [0.125, 13],
    [0.145, 15],
    [0.124, 12],
    [0, 0],
    [1, 100],
  ])('%s gives %s', (rate, pct) => {
    expect(skipRatePercent(rate)).toBe(pct);
  });
});
