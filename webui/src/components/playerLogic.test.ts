import { describe, expect, it } from 'vitest';
import { formatClock, playedPercent, rowKeys, upcomingAfter } from './playerLogic';
import { track } from '../test/fixtures.svelte';

describe('view helpers', () => {
  it.each([
    [4500.2, '75:00'],
    [-3, '0:00'],
    [59.5, '1:00'],
    [NaN, '0:00'],
  ])('formatClock(%s) is %s', (s, text) => expect(formatClock(s)).toBe(text));

  it('played percentage is 0 without a duration', () => {
    expect(playedPercent(30, 0)).toBe(0);
    expect(playedPercent(30, 120)).toBe(25);
  });

  it('the upcoming list follows the first copy, holds at most 50 and never wraps', () => {
    const list = Array.from({ length: 80 }, (_, i) => track(i + 1));
    expect(upcomingAfter(list, list[9]!).map((t) => t.id)).toEqual(list.slice(10, 60).map((t) => t.id));
    expect(upcomingAfter(list, list[79]!)).toEqual([]);
    expect(upcomingAfter(list, track(500))).toEqual([]);
    const twice = [track(1), track(2), track(3), track(2), track(4)];
    expect(upcomingAfter(twice, track(2)).map((t) => t.id)).toEqual([3, 2, 4]);
    expect(rowKeys([track(2), track(3), track(2)])).toEqual(['2', '3', '2:1']);
  });
});
