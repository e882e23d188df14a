// The order of a playlist's entries: moved by hand, shuffled, or Discovery Weekly's unheard first.
import type { LibraryTrack } from '../lib/types';

export const DISCOVERY_NAME = 'Discovery Weekly';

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

// Row keys for a list that may hold a track more than once: the id and its occurrence number.
export function occurrenceKeys(list: readonly { id: number }[]): string[] {
  const seen = new Map<number, number>();
  return list.map((t) => {
    const n = (seen.get(t.id) ?? 0) + 1;
    seen.set(t.id, n);
    return `${t.id}#${n}`;
  });
}
