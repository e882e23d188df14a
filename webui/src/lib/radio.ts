// Radio stations. The service builds a station around a seed and keeps extending it; this module
// holds the latest copy, plays the rows that are ready, reports each one played and rebuilds the
// play queue from every new version of the station.
//
// A station starts playing by itself at most once per start: `autoStarted` is false after a start
// or an end, and true after a restore or once the first ready row has been started.
//
// Radio builds on the playback controller: it hears of each track played through
// `onTrackPlayed` and replaces the queue with the controller's operations.

import { get, writable } from 'svelte/store';
import { api } from './api';
import { refreshLibrary, tracks } from './library';
import { go } from './nav';
import { nowPlaying, onTrackPlayed, playFrom, setQueueAt } from './player';
import type { LibraryTrack, Station, StationKind, StationSeed, StationTrack } from './types';

export const radioSession = writable<Station | null>(null);

let autoStarted = false;

const active = (s: Station | null): s is Station => s !== null && s.status === 'active';

export function radioLabel(station: Pick<Station, 'kind' | 'seed'>): string {
  if (station.kind === 'song' || station.kind === 'artist') return `${station.seed?.artist ?? ''} radio`;
  return station.kind === 'prompt' ? 'Custom mix' : 'DJ';
}

/** The rows still ahead of the listener, in station order, at most `limit`. */
export function upcomingRows(station: Station, limit = 3): StationTrack[] {
  const at = station.position ?? 0;
  return station.tracks
    .filter((r) => r.state !== 'played' && r.state !== 'failed' && r.position > at)
    .sort((a, b) => a.position - b.position)
    .slice(0, limit);
}

/** Rebuilds the queue from the station's ready rows that are in the library. */
function queueFromStation(station: Station): void {
  const byId = new Map(get(tracks).map((t) => [t.id, t]));
  const list = station.tracks
    .filter((r) => r.state === 'ready' && r.track_id !== null)
    .sort((a, b) => a.position - b.position)
    .map((r) => byId.get(r.track_id!))
    .filter((t): t is LibraryTrack => t !== undefined);
  if (list.length === 0) return;
  const current = get(nowPlaying);
  const at = current ? list.findIndex((t) => t.id === current.id) : -1;
  if (at !== -1) {
    // The playing track goes on; only the queue around it changes.
    setQueueAt(list, at);
  } else if (!autoStarted) {
    autoStarted = true;
    playFrom(list[0]!, list);
  }
}

export async function refreshRadio(): Promise<void> {
  let station: Station | null = null;
  try {
    station = (await api.radioCurrent()) ?? null;
  } catch {
    // Counts as no station.
  }
  radioSession.set(station);
  if (active(station)) queueFromStation(station);
}

/** After start-up: the running station is shown again, but nothing starts by itself. */
export async function restoreRadio(): Promise<void> {
  autoStarted = true;
  await refreshRadio();
}

/** Starts a station; playback begins with the service's next "radio" event. */
export async function startRadio(kind: StationKind, seed: StationSeed): Promise<void> {
  autoStarted = false;
  go({ kind: 'radio' });
  radioSession.set(await api.radioStart(kind, seed));
}

/** Tells the station that the track with this id has been played (heard to its end or skipped). */
export function reportRadioAdvance(trackId: number | null | undefined): void {
  const station = get(radioSession);
  if (!active(station) || trackId === null || trackId === undefined) return;
  const row = station.tracks.find((r) => r.track_id === trackId && r.state === 'ready');
  if (!row) return;
  api.radioPlayed(station.id, row.row_id).then(
    (reply) => {
      radioSession.set(reply);
      if (active(reply)) queueFromStation(reply);
    },
    () => {},
  );
}

onTrackPlayed(reportRadioAdvance);

export async function steerRadio(direction: string): Promise<void> {
  const station = get(radioSession);
  if (!station) return;
  radioSession.set(await api.radioSteer(station.id, direction));
}

/** Saves the station as a playlist; its id, or null when there is no station or the save failed. */
export async function saveRadio(name: string): Promise<number | null> {
  const station = get(radioSession);
  if (!station) return null;
  let playlistId: number;
  try {
    playlistId = (await api.radioSave(station.id, name)).playlist_id;
  } catch {
    return null;
  }
  void refreshLibrary().catch(() => {});
  radioSession.update((s) => (s && s.id === station.id ? { ...s, playlist_id: playlistId } : s));
  return playlistId;
}

/** Ends the station; what was queued from it plays on as an ordinary queue. */
export async function endRadio(): Promise<void> {
  const station = get(radioSession);
  if (!station) return;
  try {
    await api.radioEnd(station.id);
  } catch {
    // Cleared locally all the same.
  }
  radioSession.set(null);
  autoStarted = false;
  void refreshLibrary().catch(() => {});
}

/** For tests: the state of a freshly loaded page. */
export function resetRadioForTests(): void {
  radioSession.set(null);
  autoStarted = false;
}
