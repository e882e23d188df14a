// What the player element's events do: while a mode holds the element they go to it; else they
// move the bar, mark the listen, watch the native hand-over window, show a failure, and at the
// end of a stream repeat it or go on with the queue, also when the native player has moved on
// to the announced stream by itself.

import { get } from 'svelte/store';
import {
  announcementDropped,
  clearAnnouncement,
  clearAnnouncementsForNewPlay,
  ensureNativePlays,
  preloadUpcoming,
  watchHandoverWindow,
} from './nativeHandover';
import { activeMode } from './playbackMode';
import { playElement, playerElement } from './playerElement';
import { durationSec, nowPlaying, playbackFailed, playing, positionSec } from './playerStores';
import { advanceIn, queue, repeatOne } from './playQueue';
import { beginPlay, noteListenedAt, reportPlayed, sendHandedOverEvent, sendPlayEvent, sendStartEvent } from './playReports';

/** Starts the next queue entry at the end of a stream, with no "skip": the controller's. */
let playNextEntry: () => void = () => {};

function onTimeUpdate(): void {
  const mode = activeMode();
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
  if (activeMode()) return;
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
  if (!get(nowPlaying) && !activeMode()) return;
  playbackFailed.set(true);
  playing.set(false);
}

function onPause(): void {
  playing.set(false);
  activeMode()?.paused();
}

function onEnded(): void {
  const mode = activeMode();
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
    playNextEntry();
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

/** Hands the element's events to the handlers here; `nextEntry` starts the queue's next entry
 *  when a stream has ended. Called once, by the controller. */
export function listenToElement(nextEntry: () => void): void {
  playNextEntry = nextEntry;
  playerElement.addEventListener('timeupdate', onTimeUpdate);
  playerElement.addEventListener('durationchange', onDurationChange);
  playerElement.addEventListener('play', onPlay);
  playerElement.addEventListener('pause', onPause);
  playerElement.addEventListener('ended', onEnded);
  playerElement.addEventListener('gaplessadvance', onGaplessAdvance);
  playerElement.addEventListener('error', onError);
  playerElement.addEventListener('preloaddropped', announcementDropped);
}
