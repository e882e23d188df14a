import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import SongRows from './SongRows.svelte';
import { render, track } from './testing';
import { proxyProps } from './testing.svelte';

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
});
