import { describe, expect, it } from 'vitest';
import { formatDuration, totalDuration } from './format';

describe('formatDuration', () => {
  it.each([
    [0, '0:00'],
    [-5, '0:00'],
    [59.4, '0:59'],
    [59.5, '1:00'],
    [61, '1:01'],
    [3725, '62:05'],
    [Number.NaN, '0:00'],
  ])('%s s gives %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

describe('totalDuration', () => {
  const list = (...secs: number[]) => secs.map((duration_sec) => ({ duration_sec }));

  it.each([
    [list(2700), '45 min'],
    [list(3900), '1 hr 5 min'],
    [list(1800, 1770), '1 hr 0 min'],
    [list(3569), '59 min'],
    [list(), '0 min'],
    [list(29, 0), '0 min'],
    [list(7200 + 89), '2 hr 1 min'],
  ])('%j gives %s', (l, text) => {
    expect(totalDuration(l)).toBe(text);
  });
});
