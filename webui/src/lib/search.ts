// Library search: every word of the query must begin a word of one of the fields. Fields are
// normalised once per library change (`searchIndex`), so a keystroke only compares texts.

import { derived } from 'svelte/store';
import type { Readable } from 'svelte/store';
import type { LibraryTrack } from './types';

export const SEARCH_LIMIT = 200;

const COMBINING_MARKS = /\p{M}/gu;
const WHITE_SPACE = /\s+/g;

/** Compatibility-decomposed, marks removed, lower-cased, trimmed, inner white space as one blank. */
export function normalize(text: string | null | undefined): string {
  if (!text) return '';
  return text
    .normalize('NFKD')
    .replace(COMBINING_MARKS, '')
    .toLowerCase()
    .trim()
    .replace(WHITE_SPACE, ' ');
}

/** The field begins with the token, or has a blank directly followed by it. */
export function startsWord(field: string, token: string): boolean {
  return field.startsWith(token) || field.includes(' ' + token);
}

export function queryTokens(query: string | null | undefined): string[] {
  return normalize(query)
    .split(' ')
    .filter((piece) => piece.length > 0);
}

function tokensMatch(tokens: string[], fields: readonly string[]): boolean {
  if (tokens.length === 0) return false;
  return tokens.every((token) => fields.some((field) => startsWord(field, token)));
}

/** The fields must already be normalised. */
export function matchesAllTokens(query: string, ...fields: string[]): boolean {
  return tokensMatch(queryTokens(query), fields);
}

export interface SearchEntry {
  track: LibraryTrack;
  /** Normalised title, artist, album artist and album. */
  fields: [string, string, string, string];
}

// Normalising 80,000 texts on every library change is most of the cost of the index; the texts
// rarely change, so the last pass's results are reused. Rebuilt each pass, so it never outgrows
// the library.
let memo = new Map<string, string>();

export function buildSearchIndex(list: readonly LibraryTrack[]): SearchEntry[] {
  const previous = memo;
  const next = new Map<string, string>();
  const norm = (text: string | null | undefined): string => {
    if (!text) return '';
    let value = next.get(text);
    if (value === undefined) {
      value = previous.get(text) ?? normalize(text);
      next.set(text, value);
    }
    return value;
  };
  const index = list.map((track) => ({
    track,
    fields: [norm(track.title), norm(track.artist), norm(track.album_artist), norm(track.album)] as [
      string,
      string,
      string,
      string,
    ],
  }));
  memo = next;
  return index;
}

/** The first 200 tracks of the index, in its order, that match every word of the query. */
export function searchLibrary(query: string, index: readonly SearchEntry[]): LibraryTrack[] {
  if (query.trim() === '') return [];
  const tokens = queryTokens(query);
  if (tokens.length === 0) return [];
  const results: LibraryTrack[] = [];
  for (const entry of index) {
    if (tokensMatch(tokens, entry.fields)) {
      results.push(entry.track);
      if (results.length === SEARCH_LIMIT) break;
    }
  }
  return results;
}

export function searchIndexOf(source: Readable<LibraryTrack[]>): Readable<SearchEntry[]> {
  return derived(source, buildSearchIndex);
}
