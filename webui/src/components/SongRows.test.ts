import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import SongRows from './SongRows.svelte';
import { render, track } from './testing';
import { proxyProps } from './testing.svelte';
import { keptHead } from './progressive.svelte';

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

const numbers = (root: ParentNode) => [...root.querySelectorAll('.row .num')].map((n) => Number(n.textContent));
const titles = (root: ParentNode) => [...root.querySelectorAll('.row .title')].map((n) => n.textContent?.trim());

describe('SongRows', () => {
  it('draws a long list a slice at a time until every row is there, numbered in order', () => {
    vi.useFakeTimers();
    const rows = Array.from({ length: 75 }, (_, i) => track(i + 1));
    const { target } = render(SongRows, { list: rows, rows });
    const first = numbers(target).length;
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(75);
    // Each slice schedules the next once it is drawn.
    for (let slice = 0; slice < 20 && numbers(target).length < 75; slice++) {
      vi.runAllTimers();
      flushSync();
    }
    expect(numbers(target)).toEqual(rows.map((_, i) => i + 1));
    expect(target.querySelectorAll('.head')).toHaveLength(1);
  });

  it('draws a short list at once and updates its rows in place on a reload', () => {
    const props = proxyProps({ list: [track(1), track(2)], rows: [track(1), track(2)] });
    const { target } = render(SongRows, props);
    expect(titles(target)).toEqual(['Song 1', 'Song 2']);
    const kept = target.querySelector('.row');
    props.rows = [track(1, { title: 'Renamed' }), track(3)];
    flushSync();
    expect(titles(target)).toEqual(['Renamed', 'Song 3']);
    expect(target.querySelector('.row')).toBe(kept);
  });

  it('keeps every drawn row through a reload of the same list, and draws a changed list again from its first change', () => {
    vi.useFakeTimers();
    const drawAll = (target: ParentNode, length: number) => {
      for (let slice = 0; slice < 20 && numbers(target).length < length; slice++) {
        vi.runAllTimers();
        flushSync();
      }
    };
    const rows = Array.from({ length: 400 }, (_, i) => track(i + 1));
    const props = proxyProps({ list: rows, rows });
    const { target } = render(SongRows, props);
    drawAll(target, 400);
    expect(numbers(target)).toHaveLength(400);

    // The 30 s refresh: new objects, same tracks in the same places. Nothing shrinks, so the scroll stays.
    props.rows = rows.map((t) => ({ ...t }));
    flushSync();
    expect(numbers(target)).toHaveLength(400);

    // A new search: the first 100 stay, the rest differs; only the kept head (or the first slice) is drawn before a paint.
    const next = [...rows.slice(0, 100), ...Array.from({ length: 300 }, (_, i) => track(1000 + i))];
    props.rows = next;
    flushSync();
    expect(numbers(target)).toHaveLength(100);
    expect(titles(target).at(-1)).toBe('Song 100');
    drawAll(target, 400);
    expect(titles(target).at(-1)).toBe('Song 1299');

    // A list that changes at its head draws just the first slice at once.
    props.rows = next.slice(1);
    flushSync();
    const first = numbers(target).length;
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(100);
  });
});

describe('keptHead', () => {
  const same = (a: number, b: number) => a === b;
  it.each([
    [[1, 2, 3], [1, 2, 3], 10, 3],
    [[1, 2, 3], [1, 2, 4], 10, 2],
    [[1, 2, 3], [9, 2, 3], 10, 0],
    [[1, 2, 3], [1, 2], 10, 2],
    [[1, 2, 3], [1, 2, 3], 1, 1],
    [[], [1], 10, 0],
  ])('of %j and %j, looking %i far, is %i', (prev, next, limit, kept) => {
    expect(keptHead(prev, next, same, limit)).toBe(kept);
  });
});
