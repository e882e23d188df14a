// Values as the views show them: lengths, counts and the home page's greeting.
import type { LibraryTrack } from '../lib/types';

// Minutes and two-digit seconds; hours are not split off (3725 s is 62:05).
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The length of a list to the nearest minute: "45 min", or "1 hr 5 min" from an hour up.
export function totalDuration(list: readonly Pick<LibraryTrack, 'duration_sec'>[]): string {
  const seconds = list.reduce((sum, t) => sum + (t.duration_sec || 0), 0);
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} hr ${minutes % 60} min`;
}

/** A count with its noun, the noun singular for exactly one: "1 song", "2 songs", "0 songs". */
export function countOf(n: number, noun: string, plural = `${noun}s`): string {
  return `${n} ${n === 1 ? noun : plural}`;
}

export function formatAlbumsSongs(albumCount: number, songCount: number): string {
  return `${countOf(albumCount, 'album')} · ${countOf(songCount, 'song')}`;
}

export function greetingFor(hour: number): string {
  if (hour < 5) return 'Up late';
  if (hour < 12) return 'Good morning';
  if (hour < 18) return 'Good afternoon';
  return 'Good evening';
}
