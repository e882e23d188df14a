// Pure pieces of the transport and queue views, and the rating toggle their buttons share.

import { get } from 'svelte/store';
import { apiBase } from '../lib/api';
import { liveState, rateTrack, trackStateOverride } from '../lib/library';
import { next, nowPlaying } from '../lib/player';
import type { LibraryTrack, Rating } from '../lib/types';
import { formatDuration } from './format';

const UPCOMING_LIMIT = 50;

/** Whole seconds (at least 0) as minutes and two-digit seconds; minutes are not limited. */
export const formatClock = formatDuration;

/** The played part of the seek slider, in percent; 0 without a duration. */
export function playedPercent(position: number, duration: number): number {
  if (!duration) return 0;
  return (position / duration) * 100;
}

/** What follows the first copy of the now-playing track, at most 50, without wrapping. */
export function upcomingAfter(list: readonly LibraryTrack[], current: LibraryTrack | null): LibraryTrack[] {
  if (!current) return [];
  const at = list.findIndex((t) => t.id === current.id);
  if (at === -1) return [];
  return list.slice(at + 1, at + 1 + UPCOMING_LIMIT);
}

/** Row keys by track id; a later copy of the same id gets its count so keys stay unique. */
export function rowKeys(list: readonly LibraryTrack[]): string[] {
  const seen = new Map<number, number>();
  return list.map((t) => {
    const n = seen.get(t.id) ?? 0;
    seen.set(t.id, n + 1);
    return n === 0 ? String(t.id) : `${t.id}:${n}`;
  });
}

/** The rating a toggle gives: back to neutral when the track has the wanted one already. */
export function toggledRating(current: Rating, wanted: Rating): Rating {
  return current === wanted ? 'neutral' : wanted;
}

/** The bar's and full-screen player's rating buttons: a dislike also skips. */
export function toggleNowPlayingRating(wanted: 'favorited' | 'disliked'): void {
  const track = get(nowPlaying);
  if (!track) return;
  const rating = toggledRating(liveState(track, get(trackStateOverride)), wanted);
  void rateTrack(track.id, rating);
  if (rating === 'disliked') next();
}

/** Shows or hides the mini player window; outside the desktop shell the request just fails. */
export function toggleMiniPlayer(): void {
  try {
    void fetch(`${apiBase()}/mini/toggle`, { method: 'POST' }).catch(() => {});
  } catch {
    // Ignored.
  }
}
