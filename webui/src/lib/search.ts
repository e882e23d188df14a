// Library search: every word of the query must begin a word of one of the fields. Fields are
// normalised once per library change and kept in an index, so a keystroke only compares texts.

import type { LibraryTrack } from './types';

export const SEARCH_LIMIT = 200;

const COMBINING_MARKS = /\p{M}/gu;
const WHITE_SPACE = /\s+/g;
const MULTI_BLANK = / {2,}/g;
// Printable ASCII has nothing to decompose and no white space but the blank.
const PRINTABLE_ASCII = /^[\x20-\x7e]*$/;

/** Compatibility-decomposed, marks removed, lower-cased, trimmed, inner white space as one blank. */
export function normalize(text: string | null | undefined): string {
  if (!text) return '';
  if (PRINTABLE_ASCII.test(text)) {
    const lowered = text.toLowerCase().trim();
    return lowered.includes('  ') ? lowered.replace(MULTI_BLANK, ' ') : lowered;
  }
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

/** The tracks searched and their normalised title, artist, album artist and album, four a track. */
export interface SearchIndex {
  tracks: readonly LibraryTrack[];
  fields: readonly string[];
}

const FIELDS = 4;

function sameTexts(a: LibraryTrack, b: LibraryTrack): boolean {
  return (
    a === b ||
    (a.title === b.title && a.artist === b.artist && a.album_artist === b.album_artist && a.album === b.album)
  );
}

// Normalising 80,000 texts on every library change would be most of the cost of a rebuild, yet
// the texts of a track rarely change. So the last index is kept and a track whose texts are
// unchanged takes its fields from it: found at the same position in the common case, else by id.
let last: SearchIndex | null = null;

export function buildSearchIndex(list: readonly LibraryTrack[]): SearchIndex {
  const prev = last;
  const fields = new Array<string>(list.length * FIELDS);
  let prevById: Map<number, number> | null = null;
  for (let i = 0; i < list.length; i++) {
    const track = list[i]!;
    const out = i * FIELDS;
    let j = -1;
    if (prev) {
      if (prev.tracks[i]?.id === track.id) {
        j = i;
      } else {
        if (!prevById) {
          prevById = new Map();
          prev.tracks.forEach((t, k) => prevById!.set(t.id, k));
        }
        j = prevById.get(track.id) ?? -1;
      }
    }
    if (j >= 0 && sameTexts(prev!.tracks[j]!, track)) {
      for (let f = 0; f < FIELDS; f++) fields[out + f] = prev!.fields[j * FIELDS + f]!;
    } else {
      fields[out] = normalize(track.title);
      fields[out + 1] = normalize(track.artist);
      fields[out + 2] = normalize(track.album_artist);
      fields[out + 3] = normalize(track.album);
    }
  }
  last = { tracks: list, fields };
  return last;
}

function matchesAt(tokens: string[], spaced: string[], fields: readonly string[], at: number): boolean {
  for (let k = 0; k < tokens.length; k++) {
    const token = tokens[k]!;
    const afterBlank = spaced[k]!;
    let found = false;
    for (let f = at; f < at + FIELDS && !found; f++) {
      const field = fields[f]!;
      found = field.startsWith(token) || field.includes(afterBlank);
    }
    if (!found) return false;
  }
  return true;
}

/** The first 200 tracks of the index, in its order, that match every word of the query. */
export function searchIndexed(query: string, index: SearchIndex): LibraryTrack[] {
  if (query.trim() === '') return [];
  const tokens = queryTokens(query);
  if (tokens.length === 0) return [];
  // `startsWord` without building " " + token for every field of every track.
  const spaced = tokens.map((token) => ' ' + token);
  const results: LibraryTrack[] = [];
  for (let i = 0; i < index.tracks.length; i++) {
    if (matchesAt(tokens, spaced, index.fields, i * FIELDS)) {
      results.push(index.tracks[i]!);
      if (results.length === SEARCH_LIMIT) break;
    }
  }
  return results;
}

/**
 * The library search over `list` (the browsable tracks): the first 200 in list order that match
 * every word of the query. Keystrokes on the same list reuse its index.
 */
export function searchLibrary(list: readonly LibraryTrack[], query: string): LibraryTrack[] {
  if (query.trim() === '') return [];
  return searchIndexed(query, last?.tracks === list ? last : buildSearchIndex(list));
}
