// The play queue, its current entry and the moves on them. The queue is circular: after the last
// entry comes the first. A track's index in a list is that of the first entry with its id.
//
// The moves here only rearrange the list and the current index; starting a track, reporting the
// play and announcing the next entry are the controller's (player.ts).

import { get, writable } from 'svelte/store';
import type { LibraryTrack } from './types';

/** The play queue; circular: after the last entry comes the first. */
export const queue = writable<LibraryTrack[]>([]);
export const shuffleOn = writable(false);
export const repeatOne = writable(false);

let currentIndex = 0;

const indexIn = (list: readonly LibraryTrack[], id: number) => list.findIndex((t) => t.id === id);

/** A copy in random order (Fisher–Yates). */
export function shuffled<T>(list: readonly T[]): T[] {
  const copy = [...list];
  for (let i = copy.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [copy[i], copy[j]] = [copy[j]!, copy[i]!];
  }
  return copy;
}

/** Index of the current queue entry (radio and the control bridge read it). */
export function getCurrentIndex(): number {
  return currentIndex;
}

/** The queue and its current entry replaced together. */
export function replaceQueue(list: LibraryTrack[], index: number): void {
  queue.set(list);
  currentIndex = index;
}

/** `list` becomes the queue, current at the first entry of `track`, else at the first entry. */
export function queueFrom(track: LibraryTrack, list: LibraryTrack[]): void {
  replaceQueue(list, Math.max(0, indexIn(list, track.id)));
}

export function emptyQueue(): void {
  queue.set([]);
  currentIndex = 0;
}

/** The entry after the current one in `list` (the queue as read before the move) becomes
 *  current; `list` must not be empty. */
export function advanceIn(list: readonly LibraryTrack[]): LibraryTrack {
  currentIndex = (currentIndex + 1) % list.length;
  return list[currentIndex]!;
}

/** The entry before the current one in `list`, first to last, becomes current; `list` must not
 *  be empty. */
export function stepBackIn(list: readonly LibraryTrack[]): LibraryTrack {
  currentIndex = (currentIndex - 1 + list.length) % list.length;
  return list[currentIndex]!;
}

/** The first entry of `id` becomes current; null, and nothing moves, when it is not queued. */
export function moveTo(id: number): LibraryTrack | null {
  const list = get(queue);
  const at = indexIn(list, id);
  if (at === -1) return null;
  currentIndex = at;
  return list[at]!;
}

/** What the queue plays after the current entry: `current` again while repeat one is on. */
export function entryAfterCurrent(current: LibraryTrack | null): LibraryTrack | null {
  const list = get(queue);
  if (list.length === 0) return null;
  if (get(repeatOne)) return current;
  return list[(currentIndex + 1) % list.length]!;
}

/** Removes the first entry of `id` unless it is the current entry; false when nothing changed. */
export function removeEntry(id: number): boolean {
  const list = get(queue);
  const at = indexIn(list, id);
  if (at === -1 || at === currentIndex) return false;
  if (at < currentIndex) currentIndex--;
  queue.set(list.filter((_, i) => i !== at));
  return true;
}

/** Puts `track` right after the current entry, moving a copy of it that is not the current
 *  entry there rather than adding one. The queue must not be empty. */
export function insertAfterCurrent(track: LibraryTrack): void {
  const copy = [...get(queue)];
  const at = copy.findIndex((t, i) => t.id === track.id && i !== currentIndex);
  if (at !== -1) {
    copy.splice(at, 1);
    if (at < currentIndex) currentIndex--;
  }
  copy.splice(Math.min(currentIndex + 1, copy.length), 0, track);
  queue.set(copy);
}

/** Appends `track` unless it is queued after the current entry already; false when it was. The
 *  queue must not be empty. */
export function appendUnlessAhead(track: LibraryTrack): boolean {
  const list = get(queue);
  if (list.some((t, i) => t.id === track.id && i > currentIndex)) return false;
  queue.set([...list, track]);
  return true;
}

/** Shuffles the queue with `current` first and its other copies left out; the first entry
 *  becomes current. An empty queue stays empty. */
export function shuffleAround(current: LibraryTrack | null): void {
  const list = get(queue);
  if (list.length === 0) return;
  const rest = shuffled(current ? list.filter((t) => t.id !== current.id) : list);
  queue.set(current ? [current, ...rest] : rest);
  currentIndex = 0;
}

/** For tests: an empty queue, shuffle and repeat off. */
export function resetQueueForTests(): void {
  emptyQueue();
  shuffleOn.set(false);
  repeatOne.set(false);
}
