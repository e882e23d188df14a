// The page's one player element, made once when this module loads, and the two roads it takes.
//
// Inside the desktop shell it is a `NativePlayerBridge`: it drives the native player over the
// control server's player routes and turns the polled status back into audio-element events;
// the native player applies the loudness gain itself. In a plain browser it is an audio element
// that plays the stream itself and can only attenuate, so the gain is folded into its volume.
//
// Everything here only loads, plays and sets the element; what the queue does with it is the
// controller's.

import { get, writable } from 'svelte/store';
import { apiBase } from './api';
import { attenuationFor } from './loudness';
import { NativePlayerBridge } from './nativePlayer';
import { playbackFailed } from './playerStores';
import { readStoredNumber, writeStored } from './storage';

const VOLUME_KEY = 'kelvo.volume';
/** `HTMLMediaElement.HAVE_METADATA`. */
const HAVE_METADATA = 1;

/** Inside the desktop shell: the one test every playback piece uses. */
export const isDesktop = (): boolean => apiBase().includes('127.0.0.1');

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

function storedVolume(): number {
  const value = readStoredNumber(VOLUME_KEY);
  return Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 1;
}

/** Master volume 0..1, kept under "kelvo.volume". */
export const volume = writable(storedVolume());

/** The volume factor of the stream loaded on the web element (1 on the native player). */
let webGainFactor = 1;

/** The desktop road; null in a plain browser. */
export const native: NativePlayerBridge | null = isDesktop() ? new NativePlayerBridge(apiBase()) : null;
/** The browser road; null inside the desktop shell. */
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

/** Loads a stream with its duration and loudness gain in dB; a book's stream has neither. */
export function loadStream(url: string, durationSec: number, gainDb: number): void {
  playbackFailed.set(false);
  if (native) {
    native.loadTrack(url, durationSec, gainDb);
  } else if (audio) {
    webGainFactor = attenuationFor(gainDb);
    audio.volume = get(volume) * webGainFactor;
    audio.src = url;
  }
}

export async function playElement(): Promise<void> {
  try {
    await playerElement.play();
  } catch {
    // Refused (autoplay rules, no source): `playing` follows the element's events.
  }
}

/** Loads the stream that failed again and plays it, as Play after its end does. */
export function reloadFailedStream(): void {
  playbackFailed.set(false);
  if (native) {
    // The bridge loads its last stream again after a failure.
    void native.play();
    return;
  }
  try {
    audio?.load();
  } catch {
    // The play below reports what is wrong.
  }
  void playElement();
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

/** For tests: the element as on a freshly loaded page (the native poll goes on). */
export function resetElementForTests(): void {
  native?.forgetLoads();
  webGainFactor = 1;
}
