import { describe, expect, it } from 'vitest';
import { authorShelf, groupAuthors, hasProgress } from './bookShelves';
import type { LibraryBook } from '../lib/types';

function book(id: number, extra: Partial<LibraryBook> = {}): LibraryBook {
  return {
    id,
    title: `B${id}`,
    authors: 'Ann',
    cover_url: '',
    series_name: null,
    series_position: null,
    progress_chapter: 0,
    progress_position: 0,
    ...extra,
  };
}

describe('audiobooks', () => {
  const books = [
    book(1, { authors: '  Ann  ', series_name: 'Zeta', series_position: '2' }),
    book(2, { authors: 'Ann', series_name: 'Zeta', series_position: 1, cover_url: 'c2' }),
    book(3, { authors: 'Ann', series_name: 'Alpha', series_position: 'x' }),
    book(4, { authors: 'Ann', title: 'Beta' }),
    book(5, { authors: 'Ann', title: 'alpha' }),
    book(6, { authors: '', cover_url: 'c6' }),
  ];

  it('groups by trimmed author, "Unknown Author" for none, with the first cover found', () => {
    const groups = groupAuthors(books);
    expect(groups.map((g) => [g.name, g.books.length, g.cover])).toEqual([
      ['Ann', 5, 'c2'],
      ['Unknown Author', 1, 'c6'],
    ]);
  });

  it('splits an author into series by name and numbered position, then standalone books by title', () => {
    const shelf = authorShelf(books, 'Ann');
    expect(shelf.series.map((s) => [s.name, s.books.map((b) => b.id)])).toEqual([
      ['Alpha', [3]],
      ['Zeta', [2, 1]],
    ]);
    expect(shelf.standalone.map((b) => b.title)).toEqual(['alpha', 'Beta']);
  });

  it('saved progress is a chapter or a position other than zero', () => {
    expect(hasProgress(book(1))).toBe(false);
    expect(hasProgress(book(1, { progress_chapter: 2 }))).toBe(true);
    expect(hasProgress(book(1, { progress_position: 12.5 }))).toBe(true);
  });
});
