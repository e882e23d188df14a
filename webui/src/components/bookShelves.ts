// The audiobook library as the Audiobooks tab and an author's page shelve it: by author, then
// by series.
import type { LibraryBook } from '../lib/types';

export function authorKey(book: Pick<LibraryBook, 'authors'>): string {
  return (book.authors ?? '').trim() || 'Unknown Author';
}

export interface AuthorGroup {
  name: string;
  books: LibraryBook[];
  cover: string | null;
}

export function groupAuthors(books: readonly LibraryBook[]): AuthorGroup[] {
  const map = new Map<string, AuthorGroup>();
  for (const b of books) {
    const key = authorKey(b);
    let g = map.get(key);
    if (!g) {
      g = { name: key, books: [], cover: null };
      map.set(key, g);
    }
    g.books.push(b);
    if (!g.cover && b.cover_url) g.cover = b.cover_url;
  }
  return [...map.values()].sort((a, b) => a.name.localeCompare(b.name));
}

function seriesNumber(v: LibraryBook['series_position']): number {
  const n = typeof v === 'number' ? v : parseFloat(v ?? '');
  return Number.isFinite(n) ? n : 0;
}

export interface AuthorShelf {
  series: { name: string; books: LibraryBook[] }[];
  standalone: LibraryBook[];
}

export function authorShelf(books: readonly LibraryBook[], author: string): AuthorShelf {
  const mine = books.filter((b) => authorKey(b) === author);
  const series = new Map<string, LibraryBook[]>();
  const standalone: LibraryBook[] = [];
  for (const b of mine) {
    if (b.series_name) {
      const list = series.get(b.series_name) ?? [];
      list.push(b);
      series.set(b.series_name, list);
    } else {
      standalone.push(b);
    }
  }
  return {
    series: [...series.entries()]
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([name, list]) => ({
        name,
        books: list.sort((a, b) => seriesNumber(a.series_position) - seriesNumber(b.series_position)),
      })),
    standalone: standalone.sort((a, b) => a.title.localeCompare(b.title)),
  };
}

export function hasProgress(book: LibraryBook): boolean {
  return (book.progress_chapter || 0) !== 0 || (book.progress_position || 0) !== 0;
}

export function bookCount(n: number): string {
  return n === 1 ? '1 book' : `${n} books`;
}
