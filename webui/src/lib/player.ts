// The playback controller: the modes that take the player element over, starting a track, the
// element's events, the transport and the queue operations callers use. Its parts live beside
// it, each with what it holds:
//
// - playerStores.ts: what the controller shows (the track playing, position, failure);
// - playerElement.ts: the one player element, its browser and desktop roads, and the volume;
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
  announcementDropped,
  clearAnnouncement,
  clearAnnouncementsForNewPlay,
  ensureNativePlays,
  preloadUpcoming,
  reannounceAfterReload,
  resetHandoverForTests,
  watchHandoverWindow,
} from './nativeHandover';
import {
  loadStream,
  playElement,
  playerElement,
  reloadFailedStream,
  releaseElement,
  resetElementForTests,
  setPlaybackRate,
} from './playerElement';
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
import { beginPlay, noteListenedAt, reportPlayed, resetReportsForTests, sendHandedOverEvent, sendPlayEvent, sendStartEvent } from './playReports';
import type { LibraryTrack, Rating } from './types';

export { gainDbFor } from './loudness';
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

// Modes.

/**
 * A mode that takes the player element over from the queue (an audiobook). While one is
 * entered, the element's events, the transport and seeks go to it, positions are its own, and
 * there is no now-playing track.
 */
export interface PlaybackMode {
  timeUpdate(): void;
  ended(): void;
  /** The element has paused. */
  paused(): void;
  next(): void;
  previous(): void;
  seek(seconds: number): void;
  /** A music track takes the element back: the mode keeps what it must and ends. */
  leave(): void;
}

let mode: PlaybackMode | null = null;

/** The mode the element is handed to from now on. */
export function enterMode(next: PlaybackMode): void {
  mode = next;
}

/** The element goes back to the queue, unless another mode has taken it since. */
export function exitMode(leaving: PlaybackMode): void {
  if (mode === leaving) mode = null;
}

/** The mode entered gives the element back, saving what it must while the element still holds
 *  it. */
function leaveMode(): void {
  const left = mode;
  mode = null;
  left?.leave();
}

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

// Element events.

function onTimeUpdate(): void {
  if (mode) {
    mode.timeUpdate();
    return;
  }
  // With nothing current the bar stays empty, whatever the element still holds (the native
  // player keeps its last stream across a reload of the page).
  if (!get(nowPlaying)) {
    positionSec.set(0);
    return;
  }
  const at = playerElement.currentTime;
  positionSec.set(at);
  noteListenedAt(at);
  watchHandoverWindow();
}

function onDurationChange(): void {
  if (mode) return;
  if (!get(nowPlaying)) {
    durationSec.set(0);
    return;
  }
  const d = playerElement.duration;
  durationSec.set(Number.isFinite(d) && d > 0 ? d : (get(nowPlaying)?.duration_sec ?? 0));
}

function onPlay(): void {
  playing.set(true);
  playbackFailed.set(false);
}

/** The element could not play its stream (the web element's "error"; the bridge's, from the
 *  native player's error): it is shown, and the queue stays on the entry until Play or a move. */
function onError(): void {
  if (!get(nowPlaying) && !mode) return;
  playbackFailed.set(true);
  playing.set(false);
}

function onPause(): void {
  playing.set(false);
  mode?.paused();
}

function onEnded(): void {
  if (mode) {
    mode.ended();
    return;
  }
  // The stream has run dry: nothing announced can follow it any more.
  clearAnnouncement();
  sendPlayEvent('complete');
  reportPlayed(get(nowPlaying));
  if (get(repeatOne)) {
    playerElement.currentTime = 0;
    void playElement();
    beginPlay();
  } else {
    next(false);
  }
}

/** The native player has moved on to the announced stream by itself: the queue follows it, or,
 *  where the queue changed too late for the announcement, the wanted stream is loaded. */
function onGaplessAdvance(): void {
  const old = get(nowPlaying);
  clearAnnouncementsForNewPlay();
  if (old) {
    reportPlayed(old);
    sendHandedOverEvent(old);
  }
  const list = get(queue);
  if (list.length === 0) return;
  if (old && get(repeatOne)) {
    // Repeat one switched on too late to take the announcement of another track back: play
    // this one again, with no "start" event.
    ensureNativePlays(old);
    positionSec.set(0);
    beginPlay();
    return;
  }
  const track = advanceIn(list);
  nowPlaying.set(track);
  beginPlay();
  positionSec.set(0);
  durationSec.set(track.duration_sec);
  ensureNativePlays(track);
  sendStartEvent(track);
  preloadUpcoming();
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

playerElement.addEventListener('timeupdate', onTimeUpdate);
playerElement.addEventListener('durationchange', onDurationChange);
playerElement.addEventListener('play', onPlay);
playerElement.addEventListener('pause', onPause);
playerElement.addEventListener('ended', onEnded);
playerElement.addEventListener('gaplessadvance', onGaplessAdvance);
playerElement.addEventListener('error', onError);
playerElement.addEventListener('preloaddropped', announcementDropped);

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
  mode = null;
  resetElementForTests();
  resetHandoverForTests();
}
