// Library records for tests and benchmarks.

import type { LibraryTrack } from './types';

export function makeTrack(fields: Partial<LibraryTrack> & { id: number }): LibraryTrack {
  return {
    title: `Track ${fields.id}`,
    artist: 'Artist',
    album: 'Album',
    album_artist: 'Artist',
    year: null,
    duration_sec: 200,
    loudness_lufs: null,
    state: 'neutral',
    disc_no: null,
    track_no: null,
    ...fields,
  };
}

const WORDS = ['night', 'blue', 'river', 'électrique', 'gold', 'café', 'echo', 'summer', 'glass', 'north'];

/** A deterministic library of `count` tracks: about 10 tracks an album, 4 albums an artist. */
export function makeLibrary(count: number): LibraryTrack[] {
  const list: LibraryTrack[] = [];
  for (let i = 0; i < count; i++) {
    const album = Math.floor(i / 10);
    const artist = Math.floor(album / 4);
    const w = (n: number) => WORDS[(i * 7 + n * 3) % WORDS.length]!;
    list.push(
      makeTrack({
        id: i + 1,
        title: `${w(1)} ${w(2)} ${i}`,
        artist: `Artist ${artist}`,
        album_artist: artist % 7 === 0 ? `artist ${artist}` : `Artist ${artist}`,
        album: album % 13 === 0 ? '' : `Album ${album} ${WORDS[album % WORDS.length]}`,
        year: album % 5 === 0 ? null : 1980 + (album % 40),
        state: i % 11 === 0 ? 'favorited' : 'neutral',
        origin: i % 97 === 0 ? 'radio' : null,
      }),
    );
  }
  return list;
}

const MIXED_WORDS = ['Night', 'blue', 'Café', 'ÉCHO', 'hip-hop', 'Ångström', 'ﬁve', 'gold', 'north', 'x'];

/**
 * A deterministic library of uneven shape for comparing fast paths with plain ones: albums
 * whose tracks are scattered or follow each other, artists equal but for case or accents,
 * empty and missing albums and years, odd white space, tracks with an origin.
 */
export function makeMixedLibrary(count: number, seed: number): LibraryTrack[] {
  let state = seed >>> 0 || 1;
  const next = (n: number) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return (state >>> 16) % n;
  };
  const word = () => MIXED_WORDS[next(MIXED_WORDS.length)]!;
  const artists = ['Alpha', 'alpha', 'Beta', 'Ångström', 'angstrom', 'Zed', 'zed ', ' Mu  Band', 'Ωmega', ''];
  const list: LibraryTrack[] = [];
  let album = `${word()} 0`;
  let artist = artists[0]!;
  for (let i = 0; i < count; i++) {
    if (next(4) === 0) {
      artist = artists[next(artists.length)]!;
      album = next(9) === 0 ? '' : `${word()} ${next(40)}`;
    }
    list.push(
      makeTrack({
        id: seed * 1_000_000 + i + 1,
        title: `${word()}${next(3) === 0 ? '  ' : ' '}${word()} ${i}`,
        artist: next(2) ? artist : `${word()} ${artist}`,
        album_artist: artist,
        album: next(15) === 0 ? null : album,
        year: next(3) === 0 ? null : 1990 + next(30),
        origin: next(25) === 0 ? 'radio' : null,
      }),
    );
  }
  return list;
}
