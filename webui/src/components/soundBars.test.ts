import { afterEach, describe, expect, it, vi } from 'vitest';
import { barHeight, soundBars } from './soundBars';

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

// The height a bar is drawn at: its fill layer's size (the second layer) plus the softened top row.
const drawnHeight = (bar: HTMLElement) => {
  const fill = bar.style.backgroundSize.split(',')[1]?.trim().split(' ')[1];
  return fill ? `${parseInt(fill, 10) + 1}px` : '';
};

describe('soundBars', () => {
  afterEach(() => vi.useRealTimers());

  it('gives each bar its height, staggered, and stops moving them once destroyed', () => {
    vi.useFakeTimers();
    const box = document.createElement('span');
    box.innerHTML = '<i></i><i></i><i></i>';
    const bars = Array.from(box.children) as HTMLElement[];
    const heights = () => bars.map(drawnHeight);
    const action = soundBars(box);
    expect(heights()).toEqual(['4px', '4px', '4px']);

    vi.advanceTimersByTime(500);
    expect(heights()).toEqual([`${barHeight(0.5)}px`, `${barHeight(0.3)}px`, `${barHeight(0.05)}px`]);
    expect(bars.every((b) => b.style.transform === '')).toBe(true);

    action.destroy();
    const last = heights();
    vi.advanceTimersByTime(400);
    expect(heights()).toEqual(last);
  });

  it('touches nothing while scrolled out of view or while the page is hidden, and resumes in step', () => {
    vi.useFakeTimers();
    let report: (entries: { isIntersecting: boolean }[]) => void = () => {};
    const disconnect = vi.fn();
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(callback: typeof report) {
          report = callback;
        }
        observe() {}
        disconnect = disconnect;
      },
    );
    let visibility: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    const box = document.createElement('span');
    box.innerHTML = '<i></i><i></i><i></i>';
    const bars = Array.from(box.children) as HTMLElement[];
    const writes = vi.fn();
    for (const bar of bars) {
      const set = bar.style.setProperty.bind(bar.style);
      bar.style.setProperty = (name: string, value: string | null) => {
        writes(name, value);
        set(name, value);
      };
    }
    const action = soundBars(box);
    vi.advanceTimersByTime(300);
    expect(writes).toHaveBeenCalled();

    report([{ isIntersecting: false }]);
    writes.mockClear();
    vi.advanceTimersByTime(1000);
    expect(writes).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);

    report([{ isIntersecting: true }]);
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    writes.mockClear();
    vi.advanceTimersByTime(1000);
    expect(writes).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);

    // Shown again 1.6 s after the start: the bars stand where the bounce has got to.
    vi.advanceTimersByTime(300);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    const heights = bars.map(drawnHeight);
    expect(heights).toEqual([`${barHeight(1.6)}px`, `${barHeight(1.4)}px`, `${barHeight(1.15)}px`]);

    action.destroy();
    expect(disconnect).toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });
});
