import { describe, expect, it } from 'vitest';
import { albumTracksOf, recentsOf } from './trackLists';
import { makeTrack } from '../test/fixtures.svelte';
import type { LibraryTrack } from '../lib/types';

/** A track of the album "Al" by "A". */
const track = (id: number, extra: Partial<LibraryTrack> = {}) =>
  makeTrack({ id, title: `T${id}`, artist: 'A', album: 'Al', album_artist: 'A', duration_sec: 180, ...extra });

describe('lists', () => {
  it('recents keep recentIds order and skip ids not in the library', () => {
    const all = [track(1), track(2, { origin: 'radio' }), track(3)];
    expect(recentsOf([3, 9, 2, 1], all).map((t) => t.id)).toEqual([3, 2, 1]);
  });

  it('album tracks sort by disc then track number, missing as 0, ties in library order', () => {
    const list = [
      track(1, { disc_no: 2, track_no: 1 }),
      track(2, { disc_no: 1, track_no: 2 }),
      track(3, { disc_no: null, track_no: 5 }),
      track(4, { disc_no: 1, track_no: 1 }),
      track(5, { disc_no: 1, track_no: 1 }),
      track(6, { album: 'Other' }),
    ];
    expect(albumTracksOf(list, 'A', 'Al').map((t) => t.id)).toEqual([3, 4, 5, 2, 1]);
  });

  it('an album view with the empty album lists tracks without an album', () => {
    const list = [track(1, { album: null }), track(2, { album: '' }), track(3)];
    expect(albumTracksOf(list, 'A', '').map((t) => t.id)).toEqual([1, 2]);
  });
});
