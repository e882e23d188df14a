import { describe, expect, it } from 'vitest';
import { barHeight } from './soundBars';

describe('barHeight', () => {
  it('bounces from 4 to 12 px and back within a second, in whole pixels', () => {
    const cases: [number, number][] = [
      [-0.2, 4], // before its start a bar rests low
      [0, 4],
      [0.25, 8],
      [0.5, 12],
      [0.75, 8],
      [1, 4],
      [1.5, 12], // the next second repeats
    ];
    for (const [t, px] of cases) expect(barHeight(t), `t=${t}`).toBe(px);
    for (let t = 0; t < 1; t += 0.01) {
      const h = barHeight(t);
      expect(Number.isInteger(h)).toBe(true);
      expect(h).toBeGreaterThanOrEqual(4);
      expect(h).toBeLessThanOrEqual(12);
    }
  });
});
