// What a play of a queue track leaves behind: the play events sent to the service ("start", then
// one closing "skip" or "complete"), the listened mark after 30 s with the recent plays, and the
// listeners told of each track played.

import { get, writable } from 'svelte/store';
import { api } from './api';
import { recentIds } from './library';
import { playerElement } from './playerElement';
import { nowPlaying } from './playerStores';
import type { LibraryTrack, PlayEvent, PlayEventType } from './types';

const LISTENED_AT_SEC = 30;
const RECENTS_LIMIT = 30;

/** Tracks heard for 30 s since the page loaded, plus the discovery picks marked as listened. */
export const listenedIds = writable<Set<number>>(new Set());

const playedListeners = new Set<(trackId: number) => void>();
/** Wall-clock milliseconds at which the play of `nowPlaying` started; 0 before the first. */
let playStartedAt = 0;
let listenMarked = false;

/** `listener` hears the id of each queue track played: heard to its end, handed over to the
 *  next one, or left with the user's "next". Returns the way to stop listening. */
export function onTrackPlayed(listener: (trackId: number) => void): () => void {
  playedListeners.add(listener);
  return () => playedListeners.delete(listener);
}

export function reportPlayed(track: LibraryTrack | null): void {
  if (track) for (const listener of playedListeners) listener(track.id);
}

/** A play of `nowPlaying` starts now: a new start time, not yet listened. */
export function beginPlay(): void {
  listenMarked = false;
  playStartedAt = Date.now();
}

function uuid(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** Each event travels alone: one request, no retry; a failure loses it. */
function postPlayEvent(track: LibraryTrack, type: PlayEventType, playedSec: number, playedAt: number): void {
  const event: PlayEvent = {
    track_id: track.id,
    event_type: type,
    played_sec: playedSec,
    track_duration: track.duration_sec,
    context_type: 'desktop',
    played_at: new Date(playedAt).toISOString(),
    client_event_id: uuid(),
  };
  try {
    void api.sendPlayEvents([event]).catch(() => {});
  } catch {
    // Lost, like a failed request.
  }
}

/** The "start" event of a play of `track` starting now. */
export function sendStartEvent(track: LibraryTrack): void {
  postPlayEvent(track, 'start', 0, Date.now());
}

/** The closing event ("skip" or "complete") of the play of `nowPlaying`, at the element's
 *  position. */
export function sendPlayEvent(type: 'skip' | 'complete'): void {
  const track = get(nowPlaying);
  if (!track) return;
  const at = Number(playerElement.currentTime);
  postPlayEvent(track, type, Number.isFinite(at) ? at : 0, playStartedAt || Date.now());
}

/** The "complete" event of `track`, heard to its end and handed over to the next stream: the
 *  element's position is already the next one's. */
export function sendHandedOverEvent(track: LibraryTrack): void {
  postPlayEvent(track, 'complete', track.duration_sec, playStartedAt || Date.now());
}

function markListened(): void {
  listenMarked = true;
  const track = get(nowPlaying);
  if (!track) return;
  listenedIds.update((ids) => (ids.has(track.id) ? ids : new Set(ids).add(track.id)));
  recentIds.update((ids) => [track.id, ...ids.filter((id) => id !== track.id)].slice(0, RECENTS_LIMIT));
}

/** The play of `nowPlaying` has reached `atSec`: from 30 s on it counts as listened, once. */
export function noteListenedAt(atSec: number): void {
  if (!listenMarked && atSec >= LISTENED_AT_SEC) markListened();
}

/** For tests: no play under way and nothing listened. */
export function resetReportsForTests(): void {
  listenedIds.set(new Set());
  listenMarked = false;
  playStartedAt = 0;
}
