// The sleep timer: pauses playback after 15, 30 or 60 minutes. It lives in the page; a reload
// drops it. When it fires it only pauses; the queue, the track and the position stay.

import { get, writable } from 'svelte/store';
import { playerElement } from './player';

const MINUTE_MS = 60_000;

/** Wall-clock milliseconds at which playback pauses, or null while no timer runs. */
export const sleepUntil = writable<number | null>(null);
let sleepTimeout: ReturnType<typeof setTimeout> | null = null;

/** The next deadline for m minutes left: off → 15 → 30 → 60 → off, by the time left. */
export function nextSleepDeadline(until: number | null, now: number): number | null {
  const left = until === null ? 0 : (until - now) / MINUTE_MS;
  if (left <= 0) return now + 15 * MINUTE_MS;
  if (left <= 15) return now + 30 * MINUTE_MS;
  if (left <= 30) return now + 60 * MINUTE_MS;
  return null;
}

export function cycleSleepTimer(): void {
  const now = Date.now();
  const deadline = nextSleepDeadline(get(sleepUntil), now);
  if (sleepTimeout !== null) clearTimeout(sleepTimeout);
  sleepTimeout = null;
  sleepUntil.set(deadline);
  if (deadline === null) return;
  sleepTimeout = setTimeout(() => {
    sleepTimeout = null;
    sleepUntil.set(null);
    playerElement.pause();
  }, deadline - now);
}

/** Minutes left as the player bar shows them: the nearest whole number, at least 1. */
export function sleepMinutesLeft(until: number, now: number): number {
  return Math.max(1, Math.round((until - now) / MINUTE_MS));
}
