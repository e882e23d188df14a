// Library search: word-start matching of every query word over normalised fields.
import type { LibraryTrack } from './types';

export function normalize(text: string | null | undefined): string {
  if (!text) return '';
  return text.normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase().trim().replace(/\s+/g, ' ');
}

function startsWord(field: string, token: string): boolean {
  return field.startsWith(token) || field.includes(' ' + token);
}

function tokensOf(query: string): string[] {
  return normalize(query)
    .split(' ')
    .filter((t) => t.length > 0);
}

function matchesTokens(tokens: string[], fields: string[]): boolean {
  return tokens.length > 0 && tokens.every((t) => fields.some((f) => startsWord(f, t)));
}

export function matchesAllTokens(query: string, ...fields: string[]): boolean {
  return matchesTokens(tokensOf(query), fields);
}

const SEARCH_LIMIT = 200;
// Normalised fields per track object; a reload brings new objects, so stale entries fall away.
const fieldCache = new WeakMap<LibraryTrack, string[]>();

function fieldsOf(t: LibraryTrack): string[] {
  let f = fieldCache.get(t);
  if (!f) {
    f = [normalize(t.title), normalize(t.artist), normalize(t.album_artist), normalize(t.album)];
    fieldCache.set(t, f);
  }
  return f;
}

export function searchLibrary(browsable: LibraryTrack[], query: string): LibraryTrack[] {
  if (query.trim() === '') return [];
  const tokens = tokensOf(query);
  const out: LibraryTrack[] = [];
  for (const t of browsable) {
    if (matchesTokens(tokens, fieldsOf(t))) {
      out.push(t);
      if (out.length >= SEARCH_LIMIT) break;
    }
  }
  return out;
}
