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
        album: album % 13 === 0 ? '' : `Album ${album} ${w(3)}`,
        year: album % 5 === 0 ? null : 1980 + (album % 40),
        state: i % 11 === 0 ? 'favorited' : 'neutral',
        origin: i % 97 === 0 ? 'radio' : null,
      }),
    );
  }
  return list;
}
