// The desktop road's gapless hand-over: announcing the queue's next entry to the native player,
// which moves on to it by itself at the end of the current stream.
//
// Keeping the native hand-over in step with the queue: the native player queues the announced
// stream behind the current one in the current stream's last 12 s and ignores newer preloads
// from then on, and each preload opens and downloads its stream anew. So this module remembers
// which track it announced, announces a track only when it is not the announced one already, and
// stops announcing once the hand-over may be fixed. Until then a preload replaces the last one,
// which is how an announcement is taken back: repeat one switched on, or a queue cut to one
// entry, announces the current track again, so the native player repeats it by itself. At the
// hand-over the controller compares the announced track with the one the queue now wants (the
// current track again while repeat one is on, else the entry after the current one); when they
// differ (an edit in the fixed window) it loads the wanted stream, so the interface never shows
// one track while another plays.
//
// In a plain browser nothing is announced: every function here does nothing there.

import { get } from 'svelte/store';
import { streamUrl } from './api';
import { gainDbFor } from './loudness';
import { native } from './playerElement';
import { entryAfterCurrent, queue, repeatOne } from './playQueue';
import { nowPlaying } from './playerStores';
import type { LibraryTrack } from './types';

/** The native player fixes its next stream in the current one's last 12 s; this adds room for a
 *  poll that is up to 300 ms old and a preload still on its way. */
const HANDOVER_FIXED_SEC = 14;

/** The track last announced to the native player; null after a load or a hand-over. */
let announced: LibraryTrack | null = null;
/** The native player may already have fixed `announced` as its next stream. */
let handoverFixed = false;
/** The track announced again since the last start after the native player gave up its preload. */
let reannounced: number | null = null;

/** Announces the next queue entry to the native player for a gapless hand-over. */
export function preloadUpcoming(): void {
  if (!native) return;
  // Too late: the native player may have fixed its next stream; the hand-over reconciles.
  if (handoverFixed && announced !== null) return;
  const upcoming = entryAfterCurrent(get(nowPlaying));
  if (!upcoming || upcoming.id === announced?.id) return;
  // Repeat one and a one-entry queue announce nothing (the end reloads the track), except to
  // take back an announcement of another track.
  if ((get(repeatOne) || get(queue).length < 2) && announced === null) return;
  native.preloadNext(streamUrl(upcoming.id), upcoming.duration_sec, gainDbFor(upcoming));
  announced = upcoming;
}

/** The current stream has been replaced, or has run dry: nothing announced can follow it. */
export function clearAnnouncement(): void {
  announced = null;
  handoverFixed = false;
}

/** A queue track's stream starts (loaded or handed over to): nothing announced for it yet, and
 *  a dropped preload may be announced again once. */
export function clearAnnouncementsForNewPlay(): void {
  clearAnnouncement();
  reannounced = null;
}

/** The failed stream is loaded again: its next entry is announced anew on the next turn of the
 *  event loop. */
export function reannounceAfterReload(): void {
  if (!native) return;
  clearAnnouncement();
  setTimeout(preloadUpcoming, 0);
}

/** On each position of `nowPlaying`: notes when the native player may have fixed the announced
 *  stream as its next one. */
export function watchHandoverWindow(): void {
  if (!native || announced === null || handoverFixed) return;
  // The native player measures the rest against the duration sent with the stream.
  const total = get(nowPlaying)?.duration_sec ?? native.st.duration;
  if (total <= 0 || total - native.st.position < HANDOVER_FIXED_SEC) handoverFixed = true;
}

/** The native player gave up the announced preload (its open failed, or the device changed):
 *  it is announced again, once per start, so a track that cannot open is not fetched over and
 *  over. */
export function announcementDropped(): void {
  const dropped = announced;
  announced = null;
  if (dropped === null || dropped.id === reannounced) return;
  reannounced = dropped.id;
  preloadUpcoming();
}

/** After a hand-over: loads `track` unless the native player went to its stream, which it has
 *  not when the queue changed after the announcement was fixed. */
export function ensureNativePlays(track: LibraryTrack): void {
  if (native && native.url !== streamUrl(track.id)) {
    native.loadTrack(streamUrl(track.id), track.duration_sec, gainDbFor(track));
  }
}

/** For tests: nothing announced. */
export function resetHandoverForTests(): void {
  clearAnnouncementsForNewPlay();
}
