import { describe, expect, it } from 'vitest';
import { bookButton, seriesMark } from './bookSearchLabels';

describe('audiobook labels', () => {
  const pending = new Set(['B2']);
  it.each([
    [{ asin: 'B1', owned: true }, 'Owned', 'In your library', true],
    [{ asin: 'B2', owned: true }, 'Owned', 'In your library', true],
    [{ asin: 'B2', owned: false }, '…', 'Getting…', true],
    [{ asin: 'B3', owned: false }, 'Get', 'Get audiobook', false],
  ])('%j: %s / %s', (book, row, detail, disabled) => {
    expect(bookButton(book, pending, 'row')).toEqual({ label: row, disabled });
    expect(bookButton(book, pending, 'detail')).toEqual({ label: detail, disabled });
  });

  it.each([
    [{ series_name: 'Orbit', series_position: 3 }, ' · Orbit #3'],
    [{ series_name: 'Orbit', series_position: '2.5' }, ' · Orbit #2.5'],
    [{ series_name: 'Orbit', series_position: '' }, ' · Orbit'],
    [{ series_name: '', series_position: 3 }, ''],
  ])('series mark of %j is %j', (book, mark) => {
    expect(seriesMark(book)).toBe(mark);
  });
});
