// The playback controller: the play queue and its current entry, the transport, loudness
// normalisation, gapless preloading, the listened mark and recent plays, and the play events
// reported to the service.
//
// All playback goes through one player element, made once when this module loads. Inside the
// desktop shell it is a `NativePlayerBridge`: it drives the native player over the control
// server's player routes and turns the polled status back into audio-element events; the
// native player applies the loudness gain and hands over to the preloaded stream by itself,
// which the bridge reports as "gaplessadvance". In a plain browser it is an audio element that
// plays the stream itself and only ever attenuates.
//
// Keeping the native hand-over in step with the queue: the native player queues the announced
// stream behind the current one in the current stream's last 12 s and ignores newer preloads
// from then on, and each preload opens and downloads its stream anew. So the controller
// remembers which track it announced, announces a track only when it is not the announced one
// already, and stops announcing once the hand-over may be fixed. Until then a preload replaces
// the last one, which is how an announcement is taken back: repeat one switched on, or a queue
// cut to one entry, announces the current track again, so the native player repeats it by
// itself. At the hand-over the controller compares the announced track with the one the queue
// now wants (the current track again while repeat one is on, else the entry after the current
// one); when they differ — an edit in the fixed window — it loads the wanted stream, so the
// interface never shows one track while another plays.
//
// The controller owns the queue and the player element and imports none of the modules built
// on it. An audiobook takes the element over as a `PlaybackMode` it enters; radio hears of each
// track played through `onTrackPlayed`.
//
// Everything runs on the page's one event loop; queue operations finish without waiting.

import { get, writable } from 'svelte/store';
import { api, apiBase, streamUrl } from './api';
import { holdTrackCopies, liveState, rateTrack, recentIds, trackStateOverride } from './library';
import { updateMediaSession } from './mediaSession';
import { NativePlayerBridge } from './nativePlayer';
import { readStoredNumber, writeStored } from './storage';
import type { LibraryTrack, PlayEvent, PlayEventType, Rating } from './types';

const VOLUME_KEY = 'kelvo.volume';
const LISTENED_AT_SEC = 30;
const RECENTS_LIMIT = 30;
const RESTART_AFTER_SEC = 3;
/** The native player fixes its next stream in the current one's last 12 s; this adds room for a
 *  poll that is up to 300 ms old and a preload still on its way. */
const HANDOVER_FIXED_SEC = 14;
/** `HTMLMediaElement.HAVE_METADATA`. */
const HAVE_METADATA = 1;

/** Inside the desktop shell: the one test every playback piece uses. */
export const isDesktop = (): boolean => apiBase().includes('127.0.0.1');

function storedVolume(): number {
  const value = readStoredNumber(VOLUME_KEY);
  return Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 1;
}

/** The music track being played; null while nothing or an audiobook plays. */
export const nowPlaying = writable<LibraryTrack | null>(null);
/** The play queue; circular: after the last entry comes the first. */
export const queue = writable<LibraryTrack[]>([]);
/** The player element reports playback running. */
export const playing = writable(false);
/** Playback position in seconds (within the chapter while a book plays). */
export const positionSec = writable(0);
/** Duration in seconds (of the chapter while a book plays). */
export const durationSec = writable(0);
export const shuffleOn = writable(false);
export const repeatOne = writable(false);
/** Master volume 0..1, kept under "kelvo.volume". */
export const volume = writable(storedVolume());
/** The full-screen player is open. */
export const fullscreen = writable(false);
/** Tracks heard for 30 s since the page loaded, plus the discovery picks marked as listened. */
export const listenedIds = writable<Set<number>>(new Set());
/** The stream of the current track (or book) could not be played; Play loads it again. */
export const playbackFailed = writable(false);

/** What the controller needs of either element. */
export interface PlayerElement extends EventTarget {
  currentTime: number;
  readonly duration: number;
  readonly paused: boolean;
  volume: number;
  preload: string;
  playbackRate: number;
  play(): Promise<void>;
  pause(): void;
}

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
const playedListeners = new Set<(trackId: number) => void>();

let currentIndex = 0;
let listenMarked = false;
let playStartedAt = 0;
let webGainFactor = 1;
/** The track last announced to the native player; null after a load or a hand-over. */
let announced: LibraryTrack | null = null;
/** The native player may already have fixed `announced` as its next stream. */
let handoverFixed = false;
/** The track announced again since the last start after the native player gave up its preload. */
let reannounced: number | null = null;

const native: NativePlayerBridge | null = isDesktop() ? new NativePlayerBridge(apiBase()) : null;
const audio: HTMLAudioElement | null = native ? null : new Audio();
/** The one player element of the page. */
export const playerElement: PlayerElement = (native ?? audio)!;
playerElement.preload = 'auto';

volume.subscribe((level) => {
  try {
    playerElement.volume = level * Math.min(1, webGainFactor);
  } catch {
    // An element that refuses the level keeps the last one.
  }
  writeStored(VOLUME_KEY, String(level));
});

/** The mode the element is handed to from now on. */
export function enterMode(next: PlaybackMode): void {
  mode = next;
}

/** The element goes back to the queue, unless another mode has taken it since. */
export function exitMode(leaving: PlaybackMode): void {
  if (mode === leaving) mode = null;
}

/** For a mode about to take the element: the music track playing is left (a skip) and the queue
 *  empties. */
export function leaveMusic(): void {
  sendPlayEvent('skip');
  nowPlaying.set(null);
  queue.set([]);
  currentIndex = 0;
}

/** `listener` hears the id of each queue track played: heard to its end, handed over to the
 *  next one, or left with the user's "next". Returns the way to stop listening. */
export function onTrackPlayed(listener: (trackId: number) => void): () => void {
  playedListeners.add(listener);
  return () => playedListeners.delete(listener);
}

function reportPlayed(track: LibraryTrack | null): void {
  if (track) for (const listener of playedListeners) listener(track.id);
}

/** Index of the current queue entry (radio and the control bridge read it). */
export function getCurrentIndex(): number {
  return currentIndex;
}

/** For radio: the queue and its current entry replaced together; the next entry is announced on
 *  the next turn of the event loop, once the store has changed. */
export function setQueueAt(list: LibraryTrack[], index: number): void {
  queue.set(list);
  currentIndex = index;
  setTimeout(preloadUpcoming, 0);
}

// For the audiobook player: the element's source and speed, written once for both elements.

/** Loads a book stream: no duration and no loudness gain (books play at the plain volume). */
export function loadPlainStream(url: string): void {
  playbackFailed.set(false);
  if (native) {
    native.loadTrack(url, 0, 0);
    announced = null;
    handoverFixed = false;
  } else if (audio) {
    webGainFactor = 1;
    audio.volume = get(volume);
    audio.src = url;
  }
}

/** The stream loaded last can take a seek: the web element has its metadata (a stream whose
 *  length it never learns reports an infinite duration); the bridge has seen the native player
 *  open it (see `NativePlayerBridge.canSeek`). */
export function streamCanSeek(): boolean {
  if (native) return native.canSeek;
  return playerElement.duration > 0 || (audio !== null && audio.readyState >= HAVE_METADATA);
}

/** Pauses; the web element also lets go of its stream. */
export function releaseElement(): void {
  try {
    playerElement.pause();
    if (audio) {
      audio.removeAttribute('src');
      audio.load();
    }
  } catch {
    // Ignored.
  }
}

export function setPlaybackRate(rate: number): void {
  try {
    playerElement.playbackRate = rate;
  } catch {
    // An element that refuses the rate keeps its own.
  }
}

// Loudness.

/** Gain towards −14 LUFS in dB, limited to −18..+6; 0 without a loudness value. */
export function gainDbFor(track: Pick<LibraryTrack, 'loudness_lufs'>): number {
  const lufs = track.loudness_lufs;
  if (lufs === null || lufs === undefined || !Number.isFinite(lufs)) return 0;
  return Math.min(6, Math.max(-18, -14 - lufs));
}

// Play events.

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

/** The closing event ("skip" or "complete") of the play of `nowPlaying`. */
export function sendPlayEvent(type: 'skip' | 'complete'): void {
  const track = get(nowPlaying);
  if (!track) return;
  const at = Number(playerElement.currentTime);
  postPlayEvent(track, type, Number.isFinite(at) ? at : 0, playStartedAt || Date.now());
}

// Starting and preloading.

function loadIntoElement(track: LibraryTrack): void {
  playbackFailed.set(false);
  const gain = gainDbFor(track);
  if (native) {
    native.loadTrack(streamUrl(track.id), track.duration_sec, gain);
    announced = null;
    handoverFixed = false;
    reannounced = null;
  } else if (audio) {
    webGainFactor = Math.min(1, 10 ** (gain / 20));
    audio.volume = get(volume) * webGainFactor;
    audio.src = streamUrl(track.id);
  }
}

export async function playElement(): Promise<void> {
  try {
    await playerElement.play();
  } catch {
    // Refused (autoplay rules, no source): `playing` follows the element's events.
  }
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
  // A book being left saves its place while the element still holds it.
  const left = mode;
  mode = null;
  left?.leave();
  // Book speeds stay with the player (the native one keeps its rate across loads).
  setPlaybackRate(1);
  nowPlaying.set(track);
  listenMarked = false;
  playStartedAt = Date.now();
  loadIntoElement(track);
  positionSec.set(0);
  durationSec.set(track.duration_sec);
  await playElement();
  postPlayEvent(track, 'start', 0, Date.now());
  void updateMediaSession(track, mediaActions).catch(() => {});
  preloadUpcoming();
}

/** What the queue plays after the current entry: the current track again while repeat one is on. */
function entryAfterCurrent(): LibraryTrack | null {
  const list = get(queue);
  if (list.length === 0) return null;
  if (get(repeatOne)) return get(nowPlaying);
  return list[(currentIndex + 1) % list.length]!;
}

/** Announces the next queue entry to the native player for a gapless hand-over. */
export function preloadUpcoming(): void {
  if (!native) return;
  // Too late: the native player may have fixed its next stream; the hand-over reconciles.
  if (handoverFixed && announced !== null) return;
  const upcoming = entryAfterCurrent();
  if (!upcoming || upcoming.id === announced?.id) return;
  // Repeat one and a one-entry queue announce nothing (the end reloads the track), except to
  // take back an announcement of another track.
  if ((get(repeatOne) || get(queue).length < 2) && announced === null) return;
  native.preloadNext(streamUrl(upcoming.id), upcoming.duration_sec, gainDbFor(upcoming));
  announced = upcoming;
}

// Element events.

function markListened(): void {
  listenMarked = true;
  const track = get(nowPlaying);
  if (!track) return;
  listenedIds.update((ids) => (ids.has(track.id) ? ids : new Set(ids).add(track.id)));
  recentIds.update((ids) => [track.id, ...ids.filter((id) => id !== track.id)].slice(0, RECENTS_LIMIT));
}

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
  if (!listenMarked && at >= LISTENED_AT_SEC) markListened();
  if (native && announced !== null && !handoverFixed) {
    // The native player measures the rest against the duration sent with the stream.
    const total = get(nowPlaying)?.duration_sec ?? native.st.duration;
    if (total <= 0 || total - native.st.position < HANDOVER_FIXED_SEC) handoverFixed = true;
  }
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

/** Starts the current track over without a "start" event: repeat one. */
function repeatCurrent(): void {
  playStartedAt = Date.now();
  listenMarked = false;
}

function onEnded(): void {
  if (mode) {
    mode.ended();
    return;
  }
  // The stream has run dry: nothing announced can follow it any more.
  announced = null;
  handoverFixed = false;
  sendPlayEvent('complete');
  reportPlayed(get(nowPlaying));
  if (get(repeatOne)) {
    playerElement.currentTime = 0;
    void playElement();
    repeatCurrent();
  } else {
    next(false);
  }
}

function onGaplessAdvance(): void {
  const old = get(nowPlaying);
  // What the native player now plays: the announced stream the bridge saw it go to.
  const playsNow = (track: LibraryTrack) => native?.url === streamUrl(track.id);
  announced = null;
  handoverFixed = false;
  reannounced = null;
  if (old) {
    reportPlayed(old);
    postPlayEvent(old, 'complete', old.duration_sec, playStartedAt || Date.now());
  }
  const list = get(queue);
  if (list.length === 0) return;
  if (old && get(repeatOne)) {
    // Repeat one switched on too late to take the announcement of another track back: play
    // this one again.
    if (!playsNow(old)) native?.loadTrack(streamUrl(old.id), old.duration_sec, gainDbFor(old));
    positionSec.set(0);
    repeatCurrent();
    return;
  }
  currentIndex = (currentIndex + 1) % list.length;
  const track = list[currentIndex]!;
  nowPlaying.set(track);
  listenMarked = false;
  playStartedAt = Date.now();
  positionSec.set(0);
  durationSec.set(track.duration_sec);
  // A queue edit after the announcement was fixed: the native player plays another stream.
  if (native && !playsNow(track)) {
    native.loadTrack(streamUrl(track.id), track.duration_sec, gainDbFor(track));
  }
  postPlayEvent(track, 'start', 0, Date.now());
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
// The native player gave up the announced preload (its open failed, or the device changed):
// announce it again, once per start, so a track that cannot open is not fetched over and over.
playerElement.addEventListener('preloaddropped', () => {
  const dropped = announced;
  announced = null;
  if (dropped === null || dropped.id === reannounced) return;
  reannounced = dropped.id;
  preloadUpcoming();
});

// Queue operations. The index of a track in a list is that of the first entry with its id.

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

export function playFrom(track: LibraryTrack, list: LibraryTrack[]): void {
  queue.set(list);
  currentIndex = Math.max(0, indexIn(list, track.id));
  void startTrack(track);
}

export function playAll(list: LibraryTrack[], shuffle: boolean): void {
  if (list.length === 0) return;
  const order = shuffle ? shuffled(list) : [...list];
  shuffleOn.set(shuffle);
  playFrom(order[0]!, order);
}

export function jumpToQueued(track: LibraryTrack): void {
  const list = get(queue);
  const at = indexIn(list, track.id);
  if (at === -1) return;
  currentIndex = at;
  void startTrack(list[at]!);
}

export function removeFromQueue(id: number): void {
  const list = get(queue);
  const at = indexIn(list, id);
  if (at === -1 || at === currentIndex) return;
  if (at < currentIndex) currentIndex--;
  queue.set(list.filter((_, i) => i !== at));
  preloadUpcoming();
}

export function playNext(track: LibraryTrack): void {
  const list = get(queue);
  if (list.length === 0) {
    playAll([track], false);
    return;
  }
  const copy = [...list];
  const at = copy.findIndex((t, i) => t.id === track.id && i !== currentIndex);
  if (at !== -1) {
    copy.splice(at, 1);
    if (at < currentIndex) currentIndex--;
  }
  copy.splice(Math.min(currentIndex + 1, copy.length), 0, track);
  queue.set(copy);
  preloadUpcoming();
}

export function addToQueue(track: LibraryTrack): void {
  const list = get(queue);
  if (list.length === 0) {
    playAll([track], false);
    return;
  }
  if (list.some((t, i) => t.id === track.id && i > currentIndex)) return;
  queue.set([...list, track]);
  preloadUpcoming();
}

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
  currentIndex = (currentIndex + 1) % list.length;
  void startTrack(list[currentIndex]!, false);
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
  currentIndex = (currentIndex - 1 + list.length) % list.length;
  void startTrack(list[currentIndex]!);
}

export function toggle(): void {
  if (get(playbackFailed)) retryStream();
  else if (playerElement.paused) void playElement();
  else playerElement.pause();
}

/** Loads the stream that failed again and plays it, as Play after its end does. */
function retryStream(): void {
  playbackFailed.set(false);
  if (native) {
    // The bridge loads its last stream again after a failure.
    void native.play();
    announced = null;
    handoverFixed = false;
    setTimeout(preloadUpcoming, 0);
    return;
  }
  try {
    audio?.load();
  } catch {
    // The play below reports what is wrong.
  }
  void playElement();
}

/** Signing out: playback stops, a book keeps its place, and queue and bar are emptied. */
export function stopPlayback(): void {
  const left = mode;
  mode = null;
  left?.leave();
  releaseElement();
  nowPlaying.set(null);
  queue.set([]);
  currentIndex = 0;
  playing.set(false);
  positionSec.set(0);
  durationSec.set(0);
  playbackFailed.set(false);
  fullscreen.set(false);
  announced = null;
  handoverFixed = false;
}

export function seek(seconds: number): void {
  if (mode) {
    mode.seek(seconds);
    return;
  }
  playerElement.currentTime = seconds;
}

export function toggleRepeatOne(): void {
  repeatOne.update((on) => !on);
  // On: an announcement of the next entry is taken back; off: the next entry is announced.
  preloadUpcoming();
}

export function toggleShuffle(): void {
  const list = get(queue);
  const turningOn = !get(shuffleOn);
  if (turningOn && list.length > 0) {
    const current = get(nowPlaying);
    const rest = shuffled(current ? list.filter((t) => t.id !== current.id) : list);
    queue.set(current ? [current, ...rest] : rest);
    currentIndex = 0;
  }
  shuffleOn.set(turningOn);
  setTimeout(preloadUpcoming, 0);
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
  queue.set([]);
  playing.set(false);
  positionSec.set(0);
  durationSec.set(0);
  shuffleOn.set(false);
  repeatOne.set(false);
  fullscreen.set(false);
  listenedIds.set(new Set());
  playbackFailed.set(false);
  mode = null;
  native?.forgetLoads();
  currentIndex = 0;
  listenMarked = false;
  playStartedAt = 0;
  webGainFactor = 1;
  announced = null;
  handoverFixed = false;
  reannounced = null;
}
