// The playback controller: starting a track, the transport and the queue operations callers
// use. Its parts live beside it, each with what it holds:
//
// - playerStores.ts: what the controller shows (the track playing, position, failure);
// - playerElement.ts: the one player element, its browser and desktop roads, and the volume;
// - playbackMode.ts: the modes (an audiobook) that take the element over from the queue;
// - playerEvents.ts: what the element's events do;
// - playQueue.ts: the queue, its current entry and the moves on them;
// - nativeHandover.ts: the gapless announcements to the native player;
// - playReports.ts: the play events, the listened mark and the listeners of played tracks;
// - loudness.ts: the normalisation gain.
//
// Callers import all of it from here. The controller imports none of the modules built on it:
// an audiobook takes the element over as a `PlaybackMode` it enters; radio hears of each track
// played through `onTrackPlayed`.
//
// Everything runs on the page's one event loop; queue operations finish without waiting.

import { get } from 'svelte/store';
import { streamUrl } from './api';
import { holdTrackCopies, liveState, rateTrack, trackStateOverride } from './library';
import { gainDbFor } from './loudness';
import { updateMediaSession } from './mediaSession';
import {
  clearAnnouncement,
  clearAnnouncementsForNewPlay,
  preloadUpcoming,
  reannounceAfterReload,
  resetHandoverForTests,
} from './nativeHandover';
import { activeMode, leaveMode, resetModeForTests } from './playbackMode';
import {
  loadStream,
  playElement,
  playerElement,
  reloadFailedStream,
  releaseElement,
  resetElementForTests,
  setPlaybackRate,
} from './playerElement';
import { listenToElement } from './playerEvents';
import { durationSec, fullscreen, nowPlaying, playbackFailed, playing, positionSec } from './playerStores';
import {
  advanceIn,
  appendUnlessAhead,
  emptyQueue,
  insertAfterCurrent,
  moveTo,
  queue,
  queueFrom,
  removeEntry,
  replaceQueue,
  repeatOne,
  resetQueueForTests,
  shuffleAround,
  shuffled,
  shuffleOn,
  stepBackIn,
} from './playQueue';
import { beginPlay, reportPlayed, resetReportsForTests, sendPlayEvent, sendStartEvent } from './playReports';
import type { LibraryTrack, Rating } from './types';

export { gainDbFor } from './loudness';
export { enterMode, exitMode, type PlaybackMode } from './playbackMode';
export { preloadUpcoming } from './nativeHandover';
export {
  isDesktop,
  playElement,
  playerElement,
  releaseElement,
  setPlaybackRate,
  streamCanSeek,
  volume,
  type PlayerElement,
} from './playerElement';
export { durationSec, fullscreen, nowPlaying, playbackFailed, playing, positionSec } from './playerStores';
export { getCurrentIndex, queue, repeatOne, shuffled, shuffleOn } from './playQueue';
export { listenedIds, onTrackPlayed, sendPlayEvent } from './playReports';

/** Past this, "previous" restarts the track rather than going back one. */
const RESTART_AFTER_SEC = 3;

// Handing the element to a mode.

/** For a mode about to take the element: the music track playing is left (a skip) and the queue
 *  empties. */
export function leaveMusic(): void {
  sendPlayEvent('skip');
  nowPlaying.set(null);
  emptyQueue();
}

/** For a mode: loads its stream with no duration and no loudness gain (books play at the plain
 *  volume). */
export function loadPlainStream(url: string): void {
  loadStream(url, 0, 0);
  clearAnnouncement();
}

// Starting a track.

function loadIntoElement(track: LibraryTrack): void {
  loadStream(streamUrl(track.id), track.duration_sec, gainDbFor(track));
  clearAnnouncementsForNewPlay();
}

const mediaActions = {
  play: () => void playElement(),
  pause: () => playerElement.pause(),
  next: () => next(),
  previous: () => previous(),
  seek: (seconds: number) => seek(seconds),
};

export async function startTrack(track: LibraryTrack, reportSkip = true): Promise<void> {
  if (reportSkip) sendPlayEvent('skip');
  leaveMode();
  // Book speeds stay with the player (the native one keeps its rate across loads).
  setPlaybackRate(1);
  nowPlaying.set(track);
  beginPlay();
  loadIntoElement(track);
  positionSec.set(0);
  durationSec.set(track.duration_sec);
  await playElement();
  sendStartEvent(track);
  void updateMediaSession(track, mediaActions).catch(() => {});
  preloadUpcoming();
}

/** For radio: the queue and its current entry replaced together; the next entry is announced on
 *  the next turn of the event loop, once the store has changed. */
export function setQueueAt(list: LibraryTrack[], index: number): void {
  replaceQueue(list, index);
  setTimeout(preloadUpcoming, 0);
}

// The library re-rates these copies with its own.
holdTrackCopies({
  ratingOf(id) {
    const current = get(nowPlaying);
    return current?.id === id ? current.state : get(queue).find((t) => t.id === id)?.state;
  },
  rerate(id, state) {
    const list = get(queue);
    if (list.some((t) => t.id === id)) queue.set(list.map((t) => (t.id === id ? { ...t, state } : t)));
    const current = get(nowPlaying);
    if (current && current.id === id) nowPlaying.set({ ...current, state });
  },
});

// A stream that ended goes on with the queue's next entry, as "next" does without its skip.
listenToElement(() => next(false));

// Queue operations.

export function playFrom(track: LibraryTrack, list: LibraryTrack[]): void {
  queueFrom(track, list);
  void startTrack(track);
}

export function playAll(list: LibraryTrack[], shuffle: boolean): void {
  if (list.length === 0) return;
  const order = shuffle ? shuffled(list) : [...list];
  shuffleOn.set(shuffle);
  playFrom(order[0]!, order);
}

export function jumpToQueued(track: LibraryTrack): void {
  const entry = moveTo(track.id);
  if (entry) void startTrack(entry);
}

export function removeFromQueue(id: number): void {
  if (removeEntry(id)) preloadUpcoming();
}

export function playNext(track: LibraryTrack): void {
  if (get(queue).length === 0) {
    playAll([track], false);
    return;
  }
  insertAfterCurrent(track);
  preloadUpcoming();
}

export function addToQueue(track: LibraryTrack): void {
  if (get(queue).length === 0) {
    playAll([track], false);
    return;
  }
  if (appendUnlessAhead(track)) preloadUpcoming();
}

export function toggleShuffle(): void {
  const turningOn = !get(shuffleOn);
  if (turningOn) shuffleAround(get(nowPlaying));
  shuffleOn.set(turningOn);
  setTimeout(preloadUpcoming, 0);
}

export function toggleRepeatOne(): void {
  repeatOne.update((on) => !on);
  // On: an announcement of the next entry is taken back; off: the next entry is announced.
  preloadUpcoming();
}

// The transport.

export function next(user = true): void {
  const mode = activeMode();
  if (mode) {
    mode.next();
    return;
  }
  const list = get(queue);
  if (list.length === 0) return;
  if (user) {
    sendPlayEvent('skip');
    reportPlayed(get(nowPlaying));
  }
  void startTrack(advanceIn(list), false);
}

export function previous(): void {
  const mode = activeMode();
  if (mode) {
    mode.previous();
    return;
  }
  if (playerElement.currentTime > RESTART_AFTER_SEC) {
    playerElement.currentTime = 0;
    return;
  }
  const list = get(queue);
  if (list.length === 0) return;
  void startTrack(stepBackIn(list));
}

export function toggle(): void {
  if (get(playbackFailed)) {
    reloadFailedStream();
    reannounceAfterReload();
  } else if (playerElement.paused) void playElement();
  else playerElement.pause();
}

export function seek(seconds: number): void {
  const mode = activeMode();
  if (mode) {
    mode.seek(seconds);
    return;
  }
  playerElement.currentTime = seconds;
}

/** Signing out: playback stops, a book keeps its place, and queue and bar are emptied. */
export function stopPlayback(): void {
  leaveMode();
  releaseElement();
  nowPlaying.set(null);
  emptyQueue();
  playing.set(false);
  positionSec.set(0);
  durationSec.set(0);
  playbackFailed.set(false);
  fullscreen.set(false);
  clearAnnouncement();
}

/** Rates the now-playing track from a control command, as the views' buttons do: shown at once
 *  everywhere, taken back when the service refuses it; a dislike skips the track. */
export async function rateCurrent(state: 'favorited' | 'disliked'): Promise<void> {
  const track = get(nowPlaying);
  if (!track) return;
  const rating: Rating = liveState(track, get(trackStateOverride)) === state ? 'neutral' : state;
  const sent = rateTrack(track.id, rating);
  if (rating === 'disliked') next();
  await sent;
}

/** For tests: everything back to the state of a freshly loaded page (the element stays; a book
 *  is reset with the books). */
export function resetPlayerForTests(): void {
  nowPlaying.set(null);
  resetQueueForTests();
  playing.set(false);
  positionSec.set(0);
  durationSec.set(0);
  fullscreen.set(false);
  resetReportsForTests();
  playbackFailed.set(false);
  resetModeForTests();
  resetElementForTests();
  resetHandoverForTests();
}
