import { describe, expect, it } from 'vitest';
import { drawnItems, linesNear } from './nearRows.svelte';

describe('linesNear', () => {
  it.each([
    // lines, pitch, top, height, margin -> start, end
    [100, 10, 0, 50, 0, 0, 5],
    [100, 10, 0, 50, 20, 0, 7],
    [100, 10, 305, 50, 20, 28, 38],
    [100, 10, 990, 50, 20, 97, 100],
    [100, 10, 5000, 50, 20, 100, 100],
    [100, 10, -400, 50, 20, 0, 0],
    [0, 10, 0, 50, 20, 0, 0],
    [100, 0, 0, 50, 20, 0, 0],
  ])('%i lines of %i px, view at %i (%i high, margin %i): %i to %i', (lines, pitch, top, height, margin, start, end) => {
    expect(linesNear(lines, pitch, top, height, margin)).toEqual([start, end]);
  });
});

describe('drawnItems', () => {
  const items = Array.from({ length: 10 }, (_, i) => i);
  const shape = (r: ReturnType<typeof drawnItems<number>>) => {
    expect(r.index).toEqual(r.drawn);
    return { drawn: r.drawn.map((item, i) => (r.skip[i] ? `${r.skip[i]}+${item}` : `${item}`)).join(' '), after: r.after };
  };
  it.each([
    // per line, start, end, pinned -> drawn (skip+item), lines after
    [1, 3, 6, [], '3+3 4 5', 4],
    [1, 3, 6, [0, 9], '0 2+3 4 5 3+9', 0],
    [1, 0, 10, [0, 9, 4], '0 1 2 3 4 5 6 7 8 9', 0],
    [1, 5, 7, [0, 1, 2, 8], '0 1 2 2+5 6 1+8', 1],
    [1, 8, 20, [-1, 0, 1], '0 1 6+8 9', 0],
    // A grid of 3 a line: lines are 0-2, 3-5, 6-8, 9.
    [3, 1, 2, [0, 3], '0 1 2 3 4 5 1+9', 0],
    [3, 2, 3, [], '2+6 7 8', 1],
  ])('%i a line, lines %i to %i, pinned %j: %s', (perLine, start, end, pinned, drawn, after) => {
    expect(shape(drawnItems(items, perLine, start, end, pinned))).toEqual({ drawn, after });
  });
});
