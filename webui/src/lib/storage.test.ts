import { afterEach, describe, expect, it, vi } from 'vitest';
import { readStored, readStoredNumber, writeStored } from './storage';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('local storage that may refuse', () => {
  it.each([
    ['nothing stored', null, null, NaN],
    ['a number', '0.5', '0.5', 0.5],
    ['an empty text', '', '', 0],
    ['a word', 'loud', 'loud', NaN],
  ])('reads %s', (_what, stored, text, number) => {
    if (stored !== null) localStorage.setItem('k', stored);
    expect(readStored('k')).toBe(text);
    expect(readStoredNumber('k')).toBe(number);
  });

  it('writes what a later read finds', () => {
    writeStored('k', '3');
    expect(readStoredNumber('k')).toBe(3);
  });

  it('answers nothing and drops writes when storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    const set = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(readStored('k')).toBeNull();
    expect(readStoredNumber('k')).toBeNaN();
    expect(() => writeStored('k', '1')).not.toThrow();
    expect(set).toHaveBeenCalledWith('k', '1');
  });
});
