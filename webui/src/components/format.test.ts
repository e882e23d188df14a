import { describe, expect, it } from 'vitest';
import { countOf, formatAlbumsSongs, formatDuration, greetingFor, totalDuration } from './format';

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

describe('greetingFor', () => {
  it.each([
    [0, 'Up late'],
    [4, 'Up late'],
    [5, 'Good morning'],
    [11, 'Good morning'],
    [12, 'Good afternoon'],
    [17, 'Good afternoon'],
    [18, 'Good evening'],
    [23, 'Good evening'],
  ])('hour %i greets %s', (h, text) => {
    expect(greetingFor(h)).toBe(text);
  });

  it('follows the local clock at the minute edges', () => {
    expect(greetingFor(new Date(2026, 0, 1, 4, 59).getHours())).toBe('Up late');
    expect(greetingFor(new Date(2026, 0, 1, 5, 0).getHours())).toBe('Good morning');
    expect(greetingFor(new Date(2026, 0, 1, 17, 59).getHours())).toBe('Good afternoon');
    expect(greetingFor(new Date(2026, 0, 1, 18, 0).getHours())).toBe('Good evening');
  });
});

describe('counts', () => {
  it('say one thing in the singular', () => {
    expect([countOf(0, 'song'), countOf(1, 'song'), countOf(2, 'song'), countOf(1, 'play'), countOf(3, 'hr', 'hr')]).toEqual([
      '0 songs',
      '1 song',
      '2 songs',
      '1 play',
      '3 hr',
    ]);
    expect([formatAlbumsSongs(1, 1), formatAlbumsSongs(2, 12)]).toEqual(['1 album · 1 song', '2 albums · 12 songs']);
  });
});
