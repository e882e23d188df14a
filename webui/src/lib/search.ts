// Library search: every word of the query must begin a word of one of the fields. Fields are
// normalised once per library change and kept in an index, so a keystroke only searches texts.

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
  return text.normalize('NFKD').replace(COMBINING_MARKS, '').toLowerCase().trim().replace(WHITE_SPACE, ' ');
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

// The index joins the normalised fields of each track into one text, " title artist album-artist
// album", a blank before each field, and the texts of a run of tracks into one string. A token
// holds no blank, so a token found right after a blank in that string lies within one field of
// one track, at the field's start or right after a blank inside it: exactly where `startsWord`
// looks. So a keystroke is a few substring searches over the whole string, not four calls per
// track.

/** The tracks of one run of the list: their texts joined, and where each one begins. */
interface Chunk {
  text: string;
  /** `starts[k]` is where the k-th track's text begins; the last entry is the text's length. */
  starts: Int32Array;
}

/** The tracks searched and their texts, in runs of `CHUNK` tracks. */
export interface SearchIndex {
  tracks: readonly LibraryTrack[];
  chunks: readonly Chunk[];
}

const CHUNK = 1000;

function sameTexts(a: LibraryTrack, b: LibraryTrack): boolean {
  return a === b || (a.title === b.title && a.artist === b.artist && a.album_artist === b.album_artist && a.album === b.album);
}

// Normalising 200,000 texts on every library change would be most of the cost of a rebuild, yet
// the texts of a track rarely change. So the last index is kept: a run of tracks whose texts are
// those of the same run in it takes its chunk whole, and any other track with unchanged texts
// takes its text from it, found at the same position in the common case, else by id. The tracks
// of an album follow each other, so a text equal to the previous one of its kind is normalised once.
let last: SearchIndex | null = null;

/** An index being built, a chunk at a time in list order. */
interface Build extends SearchIndex {
  chunks: Chunk[];
  /** How many chunks the index will have. */
  count: number;
  prev: SearchIndex | null;
  byId?: Map<number, number>;
  /** The last title, artist, album artist and album normalised, and what they came from. */
  raw: (string | null | undefined)[];
  norm: string[];
  /** Set while the build runs in slices. */
  ready?: Promise<void>;
}

let building: Build | null = null;

function startBuild(tracks: readonly LibraryTrack[]): Build {
  return { tracks, chunks: [], count: Math.ceil(tracks.length / CHUNK), prev: last, raw: [], norm: ['', '', '', ''] };
}

function normalized(build: Build, kind: number, text: string | null | undefined): string {
  if (text !== build.raw[kind]) {
    build.raw[kind] = text;
    build.norm[kind] = normalize(text);
  }
  return build.norm[kind]!;
}

function trackText(build: Build, i: number): string {
  const { prev } = build;
  const track = build.tracks[i]!;
  if (prev) {
    let j = prev.tracks[i]?.id === track.id ? i : -1;
    if (j < 0) {
      build.byId ??= new Map(prev.tracks.map((t, k) => [t.id, k]));
      j = build.byId.get(track.id) ?? -1;
    }
    if (j >= 0 && sameTexts(prev.tracks[j]!, track)) {
      const { text, starts } = prev.chunks[Math.floor(j / CHUNK)]!;
      const k = j % CHUNK;
      return text.slice(starts[k], starts[k + 1]);
    }
  }
  const artist = normalized(build, 1, track.artist);
  const albumArtist = track.album_artist === track.artist ? artist : normalized(build, 2, track.album_artist);
  return ` ${normalized(build, 0, track.title)} ${artist} ${albumArtist} ${normalized(build, 3, track.album)}`;
}

function buildChunk(build: Build): void {
  const { tracks, prev } = build;
  const c = build.chunks.length;
  const from = c * CHUNK;
  const to = Math.min(from + CHUNK, tracks.length);
  const old = prev?.chunks[c];
  let i = from;
  if (old?.starts.length === to - from + 1) while (i < to && sameTexts(prev!.tracks[i]!, tracks[i]!)) i++;
  if (i === to) {
    build.chunks.push(old!);
    return;
  }
  const texts: string[] = [];
  const starts = new Int32Array(to - from + 1);
  for (i = from; i < to; i++) {
    const text = trackText(build, i);
    texts.push(text);
    starts[i - from + 1] = starts[i - from]! + text.length;
  }
  build.chunks.push({ text: texts.join(''), starts });
}

function buildUntil(build: Build, count: number): void {
  while (build.chunks.length < Math.min(count, build.count)) buildChunk(build);
}

function finish(build: Build): SearchIndex {
  buildUntil(build, build.count);
  if (building === build) building = null;
  last = { tracks: build.tracks, chunks: build.chunks };
  return last;
}

export function buildSearchIndex(list: readonly LibraryTrack[]): SearchIndex {
  return finish(building?.tracks === list ? building : startBuild(list));
}

const WARM_CHUNKS = 2;

/**
 * Builds the index of `list` in slices of a few milliseconds between the page's other tasks, so
 * that the first keystroke after a library change finds it ready; a search that comes first
 * finishes the build itself. Resolves when the index of `list` is built or another list's build
 * has taken over.
 */
export function warmSearchIndex(list: readonly LibraryTrack[]): Promise<void> {
  if (last?.tracks === list) return Promise.resolve();
  if (building?.tracks === list && building.ready) return building.ready;
  // A keystroke may have begun this list's build already; carry it on.
  const build = building?.tracks === list ? building : startBuild(list);
  building = build;
  build.ready = new Promise((resolve) => {
    const step = () => {
      if (building !== build) return resolve();
      buildUntil(build, build.chunks.length + WARM_CHUNKS);
      if (build.chunks.length < build.count) setTimeout(step, 0);
      else {
        finish(build);
        resolve();
      }
    };
    setTimeout(step, 0);
  });
  return build.ready;
}

/** Where in `text`, from `from` on, the next word that begins with `token` begins; -1 if none. */
function wordStart(text: string, token: string, from: number): number {
  // Searching for the token alone and then looking behind it is faster than searching for
  // " " + token, a blank being the commonest character of the text.
  for (;;) {
    const at = text.indexOf(token, from);
    if (at < 0 || text.charCodeAt(at - 1) === 32) return at; // a blank
    from = at + 1;
  }
}

/**
 * Adds to `results` the tracks of the chunk where every token begins a word, until
 * `SEARCH_LIMIT`. The first token leads; each other one keeps its next place in the text, so
 * that every token's places are read once, in order, and a track where one is missing is
 * skipped to that one's next place.
 */
function scanChunk(chunk: Chunk, tokens: string[], tracks: readonly LibraryTrack[], base: number, results: LibraryTrack[]) {
  const { text, starts } = chunk;
  const next = tokens.map(() => -1);
  // The places only move forward, so the track that holds one is found by walking on from the last.
  let t = 0;
  let from = 0;
  seek: for (;;) {
    const hit = wordStart(text, tokens[0]!, from);
    if (hit < 0) return;
    while (starts[t + 1]! <= hit) t++;
    for (let k = 1; k < tokens.length; k++) {
      if (next[k]! < starts[t]!) {
        next[k] = wordStart(text, tokens[k]!, starts[t]!);
        if (next[k]! < 0) return;
      }
      if (next[k]! >= starts[t + 1]!) {
        while (starts[t + 1]! <= next[k]!) t++;
        from = starts[t]!;
        continue seek;
      }
    }
    results.push(tracks[base + t]!);
    if (results.length === SEARCH_LIMIT) return;
    from = starts[++t]!;
  }
}

// A search that comes while the index of its list is still being built normalises only as far
// as it reads: the chunks are built just before they are read, and the scan stops at the 200th
// match. The build it leaves is carried on by the background slices or the next keystroke.
function scan(query: string, index: SearchIndex, build?: Build): LibraryTrack[] {
  const tokens = queryTokens(query);
  if (tokens.length === 0) return [];
  // The longest word is likely the rarest: it leads.
  tokens.sort((a, b) => b.length - a.length);
  const { tracks, chunks } = index;
  const results: LibraryTrack[] = [];
  for (let c = 0; c * CHUNK < tracks.length && results.length < SEARCH_LIMIT; c++) {
    if (build) buildUntil(build, c + 1);
    scanChunk(chunks[c]!, tokens, tracks, c * CHUNK, results);
  }
  return results;
}

/** The first 200 tracks of the index, in its order, that match every word of the query. */
export function searchIndexed(query: string, index: SearchIndex): LibraryTrack[] {
  return scan(query, index);
}

/**
 * The library search over `list` (the browsable tracks): the first 200 in list order that match
 * every word of the query. Keystrokes on the same list reuse its index.
 */
export function searchLibrary(list: readonly LibraryTrack[], query: string): LibraryTrack[] {
  if (last?.tracks === list) return scan(query, last);
  if (query.trim() === '') return [];
  if (building?.tracks !== list) building = startBuild(list);
  const build = building;
  const results = scan(query, build, build);
  if (build.chunks.length === build.count) finish(build);
  return results;
}
