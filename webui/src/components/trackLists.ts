// The library's tracks as the home, artist and album pages and the Favourites tab list them.
import type { AlbumEntry } from '../lib/library';
import type { LibraryTrack } from '../lib/types';

export function recentsOf(ids: readonly number[], all: readonly LibraryTrack[]): LibraryTrack[] {
  const byId = new Map(all.map((t) => [t.id, t]));
  const out: LibraryTrack[] = [];
  for (const id of ids) {
    const t = byId.get(id);
    if (t) out.push(t);
  }
  return out;
}

export function favouritesOf(list: readonly LibraryTrack[]): LibraryTrack[] {
  return list.filter((t) => t.state === 'favorited');
}

export function artistTracksOf(list: readonly LibraryTrack[], name: string): LibraryTrack[] {
  return list.filter((t) => t.album_artist === name);
}

export function artistAlbumsOf(list: readonly AlbumEntry[], name: string): AlbumEntry[] {
  return list.filter((a) => a.albumArtist === name);
}

// Disc, then track number (a missing number counts as 0); ties keep library order.
export function albumTracksOf(list: readonly LibraryTrack[], albumArtist: string, album: string): LibraryTrack[] {
  return list
    .filter((t) => t.album_artist === albumArtist && (t.album ?? '') === album)
    .map((t, i) => ({ t, i }))
    .sort((a, b) => (a.t.disc_no ?? 0) - (b.t.disc_no ?? 0) || (a.t.track_no ?? 0) - (b.t.track_no ?? 0) || a.i - b.i)
    .map((x) => x.t);
}
