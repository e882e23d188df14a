// The lists and rules of the library views, kept apart from the components so they can be tested.
import type { AlbumEntry } from '../lib/library';
import { readStored, writeStored } from '../lib/storage';
import type { LibraryBook, LibraryTrack } from '../lib/types';

export const DISCOVERY_NAME = 'Discovery Weekly';

export function greetingFor(hour: number): string {
  if (hour < 5) return 'Up late';
  if (hour < 12) return 'Good morning';
  if (hour < 18) return 'Good afternoon';
  return 'Good evening';
}

// ---- library tabs ----

export const libraryTabs = ['Artists', 'Albums', 'Songs', 'Favorites', 'Audiobooks'] as const;
const TAB_ORDER_KEY = 'kelvo.tabOrder';

// The stored names that are tabs, each once and in stored order, then the missing tabs in
// default order. Anything but a JSON list gives the default order.
export function repairTabOrder(raw: string | null): string[] {
  let stored: unknown = [];
  if (raw != null) {
    try {
      stored = JSON.parse(raw);
    } catch {
      return [...libraryTabs];
    }
  }
  if (!Array.isArray(stored)) return [...libraryTabs];
  const out: string[] = [];
  for (const name of stored) {
    if (typeof name === 'string' && (libraryTabs as readonly string[]).includes(name) && !out.includes(name)) {
      out.push(name);
    }
  }
  for (const name of libraryTabs) if (!out.includes(name)) out.push(name);
  return out;
}

export function loadTabOrder(): string[] {
  return repairTabOrder(readStored(TAB_ORDER_KEY));
}

export function saveTabOrder(order: string[]): string[] {
  writeStored(TAB_ORDER_KEY, JSON.stringify(order));
  return order;
}

// Swaps the tab at index with its neighbour (delta -1 up, +1 down); past either end, the same order.
export function moveTab(order: string[], index: number, delta: -1 | 1): string[] {
  const to = index + delta;
  if (index < 0 || index >= order.length || to < 0 || to >= order.length) return order;
  const out = [...order];
  [out[index], out[to]] = [out[to], out[index]];
  return out;
}

// ---- playlists ----

// Removes the entry at `from` and inserts it at index `to` of the shortened list.
export function moveEntry<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}

export function shuffled<T>(list: readonly T[], random: () => number = Math.random): T[] {
  const out = [...list];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

// Unheard picks first, then the heard ones, each part in random order.
export function discoveryOrder(
  entries: readonly LibraryTrack[],
  heard: ReadonlySet<number>,
  random: () => number = Math.random,
): LibraryTrack[] {
  return [
    ...shuffled(
      entries.filter((t) => !heard.has(t.id)),
      random,
    ),
    ...shuffled(
      entries.filter((t) => heard.has(t.id)),
      random,
    ),
  ];
}

// ---- derived lists ----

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

// ---- audiobooks ----

export function authorKey(book: Pick<LibraryBook, 'authors'>): string {
  return (book.authors ?? '').trim() || 'Unknown Author';
}

export interface AuthorGroup {
  name: string;
  books: LibraryBook[];
  cover: string | null;
}

export function groupAuthors(books: readonly LibraryBook[]): AuthorGroup[] {
  const map = new Map<string, AuthorGroup>();
  for (const b of books) {
    const key = authorKey(b);
    let g = map.get(key);
    if (!g) {
      g = { name: key, books: [], cover: null };
      map.set(key, g);
    }
    g.books.push(b);
    if (!g.cover && b.cover_url) g.cover = b.cover_url;
  }
  return [...map.values()].sort((a, b) => a.name.localeCompare(b.name));
}

function seriesNumber(v: LibraryBook['series_position']): number {
  const n = typeof v === 'number' ? v : parseFloat(v ?? '');
  return Number.isFinite(n) ? n : 0;
}

export interface AuthorShelf {
  series: { name: string; books: LibraryBook[] }[];
  standalone: LibraryBook[];
}

export function authorShelf(books: readonly LibraryBook[], author: string): AuthorShelf {
  const mine = books.filter((b) => authorKey(b) === author);
  const series = new Map<string, LibraryBook[]>();
  const standalone: LibraryBook[] = [];
  for (const b of mine) {
    if (b.series_name) {
      const list = series.get(b.series_name) ?? [];
      list.push(b);
      series.set(b.series_name, list);
    } else {
      standalone.push(b);
    }
  }
  return {
    series: [...series.entries()]
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([name, list]) => ({
        name,
        books: list.sort((a, b) => seriesNumber(a.series_position) - seriesNumber(b.series_position)),
      })),
    standalone: standalone.sort((a, b) => a.title.localeCompare(b.title)),
  };
}

export function hasProgress(book: LibraryBook): boolean {
  return (book.progress_chapter || 0) !== 0 || (book.progress_position || 0) !== 0;
}

export function bookCount(n: number): string {
  return n === 1 ? '1 book' : `${n} books`;
}

export function formatAlbumsSongs(albumCount: number, songCount: number): string {
  return `${albumCount} albums · ${songCount} songs`;
}

// True while the keyboard focus is in a text field, a text area or an editable element.
export function isTyping(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag === 'INPUT') {
    const type = (el as HTMLInputElement).type;
    return !['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'color', 'file', 'image'].includes(type);
  }
  return el.closest('[contenteditable]:not([contenteditable="false"])') != null;
}

// Row keys for a list that may hold a track more than once: the id and its occurrence number.
export function occurrenceKeys(list: readonly { id: number }[]): string[] {
  const seen = new Map<number, number>();
  return list.map((t) => {
    const n = (seen.get(t.id) ?? 0) + 1;
    seen.set(t.id, n);
    return `${t.id}#${n}`;
  });
}
