// The user's library as the pages see it: tracks, playlists, discovery picks, recent plays,
// notifications and ratings, kept as stores and reloaded from the service (every 30 s, on its
// events, after the menus' changes). A failed load keeps what was there, except the recents.
//
// Ratings are optimistic: `setTrackState` applies one everywhere at once (the library and the
// copies other modules hold, the queue and the now-playing track among them) and remembers it in
// `trackStateOverride`, so rows holding an older copy of a track still show the latest rating
// through `liveState`. This module imports none of the modules that hold copies: they hand
// themselves in with `holdTrackCopies`.
//
// The derived stores follow every change of `tracks` (libraries of 20,000 tracks): each pass is
// one linear grouping and one sort, skipped when no grouping field changed (a rating). The
// search index of the browsable tracks is built in slices right after each change.
//
// The service's events reach these stores through `events.ts`; the control bridge reads them for
// the side windows.

import { derived, get, writable } from 'svelte/store';
import { api, ensureArtKey } from './api';
import { warmSearchIndex } from './search';
import type { DiscoveryPicks, LibraryTrack, NotificationList, PlaylistSummary, Rating } from './types';

const RECENTS_LIMIT = 30;

export const username = writable<string | null>(null);
export const tracks = writable<LibraryTrack[]>([]);
export const playlists = writable<PlaylistSummary[]>([]);
export const discovery = writable<DiscoveryPicks | null>(null);
export const recentIds = writable<number[]>([]);
export const notifications = writable<NotificationList>({ items: [], unread: 0 });
export const trackStateOverride = writable<Map<number, Rating>>(new Map());
export const playlistVersion = writable(0);
export const requestsVersion = writable(0);
/** Whether the first load of each has answered (a failure counts): until then a page shows
 *  nothing rather than an empty state. */
export const libraryLoaded = writable(false);
export const recentsLoaded = writable(false);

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

/** Ordinary library tracks; a track with an `origin` serves another purpose and is not browsed. */
export function browsableOf(list: readonly LibraryTrack[]): LibraryTrack[] {
  return list.filter((track) => !track.origin);
}

const collator = new Intl.Collator();

/**
 * Sort ranks of names compared without regard to case: both lower-cased, then in the user's
 * locale order. Names equal but for case share a rank. Locale comparison is by far the dearest
 * step of the grouping, so it runs once per distinct name rather than once per comparison of
 * the entries.
 */
function caseInsensitiveRanks(names: Iterable<string>): Map<string, number> {
  const lowered = new Map<string, string>();
  for (const name of names) if (!lowered.has(name)) lowered.set(name, name.toLowerCase());
  const keys = [...new Set(lowered.values())].sort(collator.compare);
  const keyRank = new Map<string, number>();
  keys.forEach((key, i) => keyRank.set(key, i));
  const ranks = new Map<string, number>();
  for (const [name, key] of lowered) ranks.set(name, keyRank.get(key)!);
  return ranks;
}

export function groupArtists(list: readonly LibraryTrack[]): ArtistEntry[] {
  const groups = new Map<string, { entry: ArtistEntry; albums: Set<string> }>();
  // Tracks of one artist mostly follow each other, so the last group usually answers without a
  // lookup; fresh texts from a reply hash anew on every lookup.
  let name: string | null = null;
  let group: { entry: ArtistEntry; albums: Set<string> } | undefined;
  let album: string | null = null;
  for (const track of list) {
    if (track.album_artist !== name || !group) {
      name = track.album_artist;
      album = null;
      group = groups.get(name);
      if (!group) {
        group = { entry: { name, trackCount: 0, albumCount: 0, artId: track.id }, albums: new Set() };
        groups.set(name, group);
      }
    }
    group.entry.trackCount++;
    if (track.album && track.album !== album) {
      album = track.album;
      group.albums.add(album);
    }
  }
  const entries: ArtistEntry[] = [];
  for (const { entry, albums } of groups.values()) {
    entry.albumCount = albums.size;
    entries.push(entry);
  }
  const ranks = caseInsensitiveRanks(groups.keys());
  return sortedBy(
    entries,
    (entry) => ranks.get(entry.name)!,
    () => 0,
  );
}

/**
 * The entries in order of their rank, then of their second key, descending; equal entries keep
 * their order. Each key is computed once per entry rather than once per comparison.
 */
function sortedBy<T>(entries: T[], rank: (entry: T) => number, second: (entry: T) => number): T[] {
  const n = entries.length;
  const ranks = new Float64Array(n);
  const seconds = new Float64Array(n);
  // A plain array: a typed array's sort with a comparator is many times slower.
  const order = new Array<number>(n);
  for (let i = 0; i < n; i++) {
    ranks[i] = rank(entries[i]!);
    seconds[i] = second(entries[i]!);
    order[i] = i;
  }
  order.sort((a, b) => ranks[a]! - ranks[b]! || seconds[b]! - seconds[a]! || a - b);
  const sorted = new Array<T>(n);
  for (let i = 0; i < n; i++) sorted[i] = entries[order[i]!]!;
  return sorted;
}

export function groupAlbums(list: readonly LibraryTrack[]): AlbumEntry[] {
  // Album artist, then album: nested maps, as joined keys cost far more to build and hash.
  const groups = new Map<string, Map<string, AlbumEntry>>();
  const entries: AlbumEntry[] = [];
  // As for the artists: the tracks of an album mostly follow each other.
  let entry: AlbumEntry | undefined;
  for (const track of list) {
    if (!track.album) continue;
    if (!entry || track.album !== entry.album || track.album_artist !== entry.albumArtist) {
      let byAlbum = groups.get(track.album_artist);
      if (!byAlbum) {
        byAlbum = new Map();
        groups.set(track.album_artist, byAlbum);
      }
      entry = byAlbum.get(track.album);
      if (!entry) {
        entry = {
          album: track.album,
          albumArtist: track.album_artist,
          year: null,
          trackCount: 0,
          artId: track.id,
          firstId: track.id,
        };
        byAlbum.set(track.album, entry);
        entries.push(entry);
      }
    }
    entry.trackCount++;
    if (entry.year === null && track.year !== null && track.year !== undefined) entry.year = track.year;
  }
  const ranks = caseInsensitiveRanks(groups.keys());
  // An album without a year counts as year 0; equal artist and year keep the library order.
  return sortedBy(
    entries,
    (e) => ranks.get(e.albumArtist)!,
    (e) => e.year ?? 0,
  );
}

/**
 * `group` of the list, reusing the last result while no track's grouping fields changed: a
 * rating or a reload of the same library gives a new list but the same artists and albums, and
 * comparing the fields costs far less than grouping and sorting again.
 */
export function reuseGrouping<T>(group: (list: readonly LibraryTrack[]) => T): (list: readonly LibraryTrack[]) => T {
  let lastList: readonly LibraryTrack[] | null = null;
  let lastResult: T;
  return (list) => {
    const prev = lastList;
    const same =
      prev !== null &&
      prev.length === list.length &&
      list.every((t, i) => {
        const p = prev[i]!;
        return p === t || (p.id === t.id && p.album_artist === t.album_artist && p.album === t.album && p.year === t.year);
      });
    if (!same) lastResult = group(list);
    lastList = list;
    return lastResult;
  };
}

export const browsable = derived(tracks, browsableOf);
// The search index of each new library is built in the background, before the first keystroke.
browsable.subscribe((list) => void warmSearchIndex(list));
export const artists = derived(browsable, reuseGrouping(groupArtists));
export const albums = derived(browsable, reuseGrouping(groupAlbums));

/** Every field of the two tracks holds the same value (the fields are plain values). */
function sameTrack(a: LibraryTrack, b: LibraryTrack): boolean {
  if (a === b) return true;
  const keys = Object.keys(a) as (keyof LibraryTrack)[];
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) if (a[key] !== b[key]) return false;
  return true;
}

/**
 * The reloaded list with each track that did not change replaced by the object already held for
 * it (found at the same place, else by id). The list is still a new one, so the store's
 * subscribers run as on any set, but rows and groupings that compare tracks find the old
 * objects and have nothing to redo: the 30 s reload of an unchanged library of 50,000 tracks
 * then touches no row.
 */
export function keepUnchanged(held: readonly LibraryTrack[], next: LibraryTrack[]): LibraryTrack[] {
  let byId: Map<number, LibraryTrack> | null = null;
  for (let i = 0; i < next.length; i++) {
    const track = next[i]!;
    let old: LibraryTrack | undefined = held[i];
    if (old?.id !== track.id) {
      byId ??= new Map(held.map((t) => [t.id, t]));
      old = byId.get(track.id);
    }
    if (old && sameTrack(old, track)) next[i] = old;
  }
  return next;
}

// Loads. Callers that run them in the background swallow the failure; nothing is shown.

export async function refreshLibrary(): Promise<void> {
  try {
    // Rows need signed artwork, so there is no library without the key.
    await ensureArtKey();
    const [trackList, playlistList, picks] = await Promise.all([
      api.tracks(),
      api.playlists(),
      api.discoveryCurrent().catch(() => null),
    ]);
    tracks.set(keepUnchanged(get(tracks), trackList));
    playlists.set(playlistList);
    discovery.set(discoveryOf(picks));
  } finally {
    libraryLoaded.set(true);
  }
}

/** A discovery reply as the pages read it: one without a list of picks has none. */
function discoveryOf(reply: unknown): DiscoveryPicks | null {
  if (typeof reply !== 'object' || reply === null) return null;
  const picks = (reply as { picks?: unknown }).picks;
  return Array.isArray(picks) ? (reply as DiscoveryPicks) : { ...reply, picks: [] };
}

export async function refreshRecents(): Promise<void> {
  const plays = await api.recentPlays(60).catch(() => []);
  const seen = new Set<number>();
  const ids: number[] = [];
  for (const play of plays) {
    if (!play.is_counted_play || seen.has(play.track_id)) continue;
    seen.add(play.track_id);
    ids.push(play.track_id);
    if (ids.length === RECENTS_LIMIT) break;
  }
  recentIds.set(ids);
  recentsLoaded.set(true);
}

export async function refreshNotifications(): Promise<void> {
  try {
    notifications.set(await api.notifications());
  } catch {
    // Keep the last list.
  }
}

// Ratings.

/** Copies of library tracks that another module holds (the play queue, the now-playing track). */
export interface TrackCopies {
  /** The rating its copies of that track carry, if it holds one. */
  ratingOf(id: number): Rating | undefined;
  rerate(id: number, state: Rating): void;
}

const copyHolders: TrackCopies[] = [];

/** Hands copies in, so that every rating reaches them. */
export function holdTrackCopies(holder: TrackCopies): void {
  copyHolders.push(holder);
}

function rerateEverywhere(id: number, state: Rating): void {
  tracks.update((list) => list.map((track) => (track.id === id ? { ...track, state } : track)));
  for (const holder of copyHolders) holder.rerate(id, state);
}

/** The rating shown for a track now: its override, else the library's or a held copy's. */
function shownRating(id: number): Rating | undefined {
  const own = get(trackStateOverride).get(id) ?? get(tracks).find((t) => t.id === id)?.state;
  if (own !== undefined) return own;
  for (const holder of copyHolders) {
    const held = holder.ratingOf(id);
    if (held !== undefined) return held;
  }
  return undefined;
}

export function setTrackState(id: number, state: Rating): void {
  trackStateOverride.update((old) => new Map(old).set(id, state));
  rerateEverywhere(id, state);
}

/**
 * The user's rating of a track: shown at once, then sent. When sending fails, unless a newer
 * rating replaced it meanwhile, the override and every copy (library rows, queue, the player)
 * go back to the rating shown before, and the library is reloaded, so nothing shows a rating
 * the service never stored.
 */
export async function rateTrack(id: number, state: Rating): Promise<void> {
  const before = get(trackStateOverride).get(id);
  const shownBefore = shownRating(id);
  setTrackState(id, state);
  try {
    await api.rate(id, state);
  } catch {
    if (get(trackStateOverride).get(id) === state) {
      trackStateOverride.update((map) => {
        const restored = new Map(map);
        if (before === undefined) restored.delete(id);
        else restored.set(id, before);
        return restored;
      });
      if (shownBefore !== undefined) rerateEverywhere(id, shownBefore);
    }
    await refreshLibrary().catch(() => {});
  }
}

export function liveState(track: Pick<LibraryTrack, 'id' | 'state'>, overrides: Map<number, Rating>): Rating {
  return overrides.get(track.id) ?? track.state;
}
