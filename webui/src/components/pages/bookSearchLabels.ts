// What the audiobook search's rows and detail say of a book: its button and its series.
import type { BookSummary } from '../../lib/types';

export type BookButtonPlace = 'row' | 'detail';

export function bookButton(
  book: Pick<BookSummary, 'asin' | 'owned'>,
  pending: ReadonlySet<string>,
  place: BookButtonPlace,
): { label: string; disabled: boolean } {
  if (book.owned) return { label: place === 'row' ? 'Owned' : 'In your library', disabled: true };
  if (pending.has(book.asin)) return { label: place === 'row' ? '…' : 'Getting…', disabled: true };
  return { label: place === 'row' ? 'Get' : 'Get audiobook', disabled: false };
}

const isSet = (v: unknown) => v !== null && v !== undefined && v !== '';

export function seriesMark(book: Pick<BookSummary, 'series_name' | 'series_position'>): string {
  if (!book.series_name) return '';
  return ` · ${book.series_name}${isSet(book.series_position) ? ` #${book.series_position}` : ''}`;
}
