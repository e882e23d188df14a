import { afterEach, describe, expect, it, vi } from 'vitest';
import { Debounce, SearchSequence } from './searchPacing';

describe('SearchSequence', () => {
  it('drops a reply to an older search once a newer one began', () => {
    const seq = new SearchSequence();
    const first = seq.begin();
    expect(first()).toBe(true);
    const second = seq.begin();
    expect(first()).toBe(false);
    expect(second()).toBe(true);
  });

  it('cancel makes the reply still out stale', () => {
    const seq = new SearchSequence();
    const out = seq.begin();
    seq.cancel();
    expect(out()).toBe(false);
  });
});

describe('Debounce', () => {
  afterEach(() => vi.useRealTimers());

  it('fires once, after the last poke has rested for its wait, and not after stop', () => {
    vi.useFakeTimers();
    const fire = vi.fn();
    const d = new Debounce(350, fire);
    d.poke();
    vi.advanceTimersByTime(200);
    d.poke();
    vi.advanceTimersByTime(349);
    expect(fire).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fire).toHaveBeenCalledTimes(1);
    d.poke();
    d.stop();
    vi.advanceTimersByTime(1000);
    expect(fire).toHaveBeenCalledTimes(1);
  });
});
