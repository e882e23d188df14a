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
// The tracks of an album follow each other, so an artist or album text equal to the previous
// track's takes its field from there.
let last: SearchIndex | null = null;

/** An index being built: tracks before `done` have their fields. */
interface Build {
  list: readonly LibraryTrack[];
  fields: string[];
  done: number;
  prev: SearchIndex | null;
  prevById: Map<number, number> | null;
  /** Set while the build runs in slices. */
  ready?: Promise<void>;
}

let building: Build | null = null;

function startBuild(list: readonly LibraryTrack[]): Build {
  return { list, fields: new Array<string>(list.length * FIELDS), done: 0, prev: last, prevById: null };
}

function advance(build: Build, until: number): void {
  const { list, fields, prev } = build;
  for (let i = build.done; i < until; i++) {
    const track = list[i]!;
    const out = i * FIELDS;
    let j = -1;
    if (prev) {
      if (prev.tracks[i]?.id === track.id) {
        j = i;
      } else {
        if (!build.prevById) {
          const byId = new Map<number, number>();
          prev.tracks.forEach((t, k) => byId.set(t.id, k));
          build.prevById = byId;
        }
        j = build.prevById.get(track.id) ?? -1;
      }
    }
    if (j >= 0 && sameTexts(prev!.tracks[j]!, track)) {
      for (let f = 0; f < FIELDS; f++) fields[out + f] = prev!.fields[j * FIELDS + f]!;
      continue;
    }
    const before = i > 0 ? list[i - 1]! : null;
    fields[out] = normalize(track.title);
    fields[out + 1] = before && before.artist === track.artist ? fields[out - 3]! : normalize(track.artist);
    fields[out + 2] =
      before && before.album_artist === track.album_artist ? fields[out - 2]! : normalize(track.album_artist);
    fields[out + 3] = before && before.album === track.album ? fields[out - 1]! : normalize(track.album);
  }
  build.done = until;
}

function finish(build: Build): SearchIndex {
  advance(build, build.list.length);
  if (building === build) building = null;
  last = { tracks: build.list, fields: build.fields };
  return last;
}

export function buildSearchIndex(list: readonly LibraryTrack[]): SearchIndex {
  return finish(building?.list === list ? building : startBuild(list));
}

const WARM_SLICE = 2000;

/**
 * Builds the index of `list` in slices of a few milliseconds between the page's other tasks, so
 * that the first keystroke after a library change finds it ready; a search that comes first
 * finishes the build itself. Resolves when the index of `list` is built or another list's build
 * has taken over.
 */
export function warmSearchIndex(list: readonly LibraryTrack[]): Promise<void> {
  if (last?.tracks === list) return Promise.resolve();
  if (building?.list === list && building.ready) return building.ready;
  // A keystroke may have begun this list's build already; carry it on.
  const build = building?.list === list ? building : startBuild(list);
  building = build;
  build.ready = new Promise((resolve) => {
    const step = () => {
      if (building !== build) return resolve();
      advance(build, Math.min(build.done + WARM_SLICE, list.length));
      if (build.done < list.length) setTimeout(step, 0);
      else {
        finish(build);
        resolve();
      }
    };
    setTimeout(step, 0);
  });
  return build.ready;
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

// A search that comes while the index of its list is still being built normalises only as far
// as it reads: the scan goes in chunks, each built just before it is read, and stops at the
// 200th match. The build it leaves is carried on by the background slices or the next keystroke.
const SCAN_CHUNK = 512;

function scan(query: string, tracks: readonly LibraryTrack[], fields: readonly string[], build: Build | null) {
  if (query.trim() === '') return [];
  const tokens = queryTokens(query);
  if (tokens.length === 0) return [];
  // `startsWord` without building " " + token for every field of every track.
  const spaced = tokens.map((token) => ' ' + token);
  const results: LibraryTrack[] = [];
  for (let start = 0; start < tracks.length; start += SCAN_CHUNK) {
    const end = Math.min(start + SCAN_CHUNK, tracks.length);
    if (build && build.done < end) advance(build, end);
    for (let i = start; i < end; i++) {
      if (matchesAt(tokens, spaced, fields, i * FIELDS)) {
        results.push(tracks[i]!);
        if (results.length === SEARCH_LIMIT) return results;
      }
    }
  }
  return results;
}

/** The first 200 tracks of the index, in its order, that match every word of the query. */
export function searchIndexed(query: string, index: SearchIndex): LibraryTrack[] {
  return scan(query, index.tracks, index.fields, null);
}

/**
 * The library search over `list` (the browsable tracks): the first 200 in list order that match
 * every word of the query. Keystrokes on the same list reuse its index.
 */
export function searchLibrary(list: readonly LibraryTrack[], query: string): LibraryTrack[] {
  if (last?.tracks === list) return searchIndexed(query, last);
  if (query.trim() === '') return [];
  if (building?.list !== list) building = startBuild(list);
  const build = building;
  const results = scan(query, list, build.fields, build);
  if (build.done === list.length) finish(build);
  return results;
}
