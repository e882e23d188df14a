import { beforeEach, describe, expect, it } from 'vitest';
import { MODES, applyFrame, barHeight, freshState, nextMode, readMode, trailScale } from './vizLogic';

describe('the stored mode', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [null, 'tunnel'],
    ['1', 'scope'],
    ['6', 'plasma'],
    ['3', 'bars'],
    ['-1', 'bars'],
    ['2.7', 'plasma'],
    ['nope', 'tunnel'],
  ])('"%s" opens in %s', (text, mode) => {
    if (text !== null) localStorage.setItem('kelvo.vizmode', text);
    expect(MODES[readMode()]).toBe(mode);
  });

  it('four clicks come back to the same mode, each one stored', () => {
    localStorage.setItem('kelvo.vizmode', '6');
    let mode = readMode();
    const seen = [];
    for (let i = 0; i < 4; i++) {
      mode = nextMode(mode);
      seen.push([MODES[mode], localStorage.getItem('kelvo.vizmode')]);
    }
    expect(seen).toEqual([
      ['bars', '3'],
      ['tunnel', '0'],
      ['scope', '1'],
      ['plasma', '2'],
    ]);
    expect(readMode()).toBe(2);
  });
});

describe('levels, peaks and beat', () => {
  const loud = Array(24).fill(1);
  const silence = Array(24).fill(0);

  it('levels rise at once and fall by 18 % per frame; peaks fall by 0.008 to the 2 px floor', () => {
    const s = freshState();
    applyFrame(s, loud);
    expect([s.levels[0], s.peaks[0]]).toEqual([1, 1]);
    const bars: number[] = [];
    for (let n = 1; n <= 200; n++) {
      applyFrame(s, silence);
      if (n <= 3) {
        expect(s.levels[5]).toBeCloseTo(0.82 ** n, 12);
        expect(s.peaks[5]).toBeCloseTo(1 - 0.008 * n, 12);
      }
      bars.push(barHeight(s.levels[5]!, 420));
    }
    expect(bars.slice(0, 3).map((h) => Math.round(h))).toEqual([339, 278, 228]);
    expect(bars.at(-1)).toBe(2);
    expect(barHeight(s.peaks[5]!, 420)).toBe(2);
    applyFrame(s, [0.5]); // a short frame: the missing bands count as 0
    expect([s.levels[0], s.peaks[0], s.levels[1]! < 1e-9]).toEqual([0.5, 0.5, true]);
  });

  it('a bass more than 1.25 times its running average is a beat, which then decays by 12 % per frame', () => {
    const s = freshState();
    const bass = (v: number) => [v, v, v, v, ...Array(20).fill(0)];
    applyFrame(s, bass(0.4)); // the average starts at 0: any sound is a beat
    expect([s.beat, s.bassAverage]).toEqual([1, 0.04000000000000001]);
    s.bassAverage = 0.4;
    applyFrame(s, bass(0.5)); // exactly 1.25 times: no beat
    expect(s.beat).toBeCloseTo(0.88, 12);
    expect(s.bassAverage).toBeCloseTo(0.41, 12);
    applyFrame(s, bass(0.7)); // 0.7 > 1.25 × 0.41
    expect(s.beat).toBe(1);
    for (let i = 0; i < 3; i++) applyFrame(s, bass(0));
    expect(s.beat).toBeCloseTo(0.88 ** 3, 12);
    expect(s.bassAverage).toBeCloseTo((0.9 * 0.41 + 0.07) * 0.9 ** 3, 12);
  });

  it('the trail zooms in for plasma, out for tunnel, and a little for scope', () => {
    expect([trailScale('plasma', 1), trailScale('tunnel', 1), trailScale('scope', 1)].map((k) => +k.toFixed(3))).toEqual([
      1.045, 0.962, 1.006,
    ]);
  });
});
