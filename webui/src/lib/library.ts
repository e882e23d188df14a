// Minimal library stores and operations the views read; the full store module replaces it.
import { derived, writable } from 'svelte/store';
import { api, ensureArtKey } from './api';
import type { DiscoveryPicks, LibraryTrack, NotificationList, PlaylistSummary, Rating } from './types';

export interface ArtistEntry {
  name: string;
  trackCount: number;
  albumCount: number;
  artId: number;
}

export interface AlbumEntry {
  album: string;
  albumArtist: string;
  year: number | null;
  trackCount: number;
  artId: number;
  firstId: number;
}

export const username = writable<string | null>(null);
export const tracks = writable<LibraryTrack[]>([]);
export const playlists = writable<PlaylistSummary[]>([]);
export const discovery = writable<DiscoveryPicks | null>(null);
export const recentIds = writable<number[]>([]);
export const notifications = writable<NotificationList>({ items: [], unread: 0 });
export const trackStateOverride = writable<Map<number, Rating>>(new Map());
export const playlistVersion = writable(0);

export const browsable = derived(tracks, (ts) => ts.filter((t) => !t.origin));

const byName = (a: string, b: string) => a.toLowerCase().localeCompare(b.toLowerCase());

export const artists = derived(browsable, (ts) => {
  const map = new Map<string, ArtistEntry & { albumSet: Set<string> }>();
  for (const t of ts) {
    let e = map.get(t.album_artist);
    if (!e) {
      e = { name: t.album_artist, trackCount: 0, albumCount: 0, artId: t.id, albumSet: new Set() };
      map.set(t.album_artist, e);
    }
    e.trackCount++;
    if (t.album) e.albumSet.add(t.album);
  }
  return [...map.values()]
    .map(({ albumSet, ...e }) => ({ ...e, albumCount: albumSet.size }))
    .sort((a, b) => byName(a.name, b.name));
});

export const albums = derived(browsable, (ts) => {
  const map = new Map<string, AlbumEntry>();
  for (const t of ts) {
    if (!t.album) continue;
    const key = JSON.stringify([t.album_artist, t.album]);
    let e = map.get(key);
    if (!e) {
      e = { album: t.album, albumArtist: t.album_artist, year: null, trackCount: 0, artId: t.id, firstId: t.id };
      map.set(key, e);
    }
    e.trackCount++;
    if (e.year == null && t.year != null) e.year = t.year;
  }
  return [...map.values()].sort((a, b) => byName(a.albumArtist, b.albumArtist) || (b.year ?? 0) - (a.year ?? 0));
});

export async function refreshLibrary(): Promise<void> {
  await ensureArtKey();
  const [ts, ps, d] = await Promise.all([api.tracks(), api.playlists(), api.discoveryCurrent().catch(() => null)]);
  tracks.set(ts);
  playlists.set(ps);
  discovery.set(d);
}

export async function refreshRecents(): Promise<void> {
  const plays = await api.recentPlays(60).catch(() => []);
  const ids: number[] = [];
  for (const p of plays) if (p.is_counted_play && !ids.includes(p.track_id)) ids.push(p.track_id);
  recentIds.set(ids.slice(0, 30));
}

export function setTrackState(id: number, state: Rating): void {
  trackStateOverride.update((m) => new Map(m).set(id, state));
  tracks.update((ts) => ts.map((t) => (t.id === id ? { ...t, state } : t)));
}

export async function rateTrack(id: number, state: Rating): Promise<void> {
  setTrackState(id, state);
  try {
    await api.rate(id, state);
  } catch {
    await refreshLibrary().catch(() => undefined);
  }
}

export function liveState(track: LibraryTrack, overrides: Map<number, Rating>): Rating {
  return overrides.get(track.id) ?? track.state;
}
