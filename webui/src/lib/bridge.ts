// The interface control bridge: inside the desktop shell this page is the only place that knows
// what plays and the only one that can act on it. The bridge posts the playback state to the
// control server every second, posts a library summary whenever its version string changes
// (tested at start and every 45 s), and long-polls the server's command queue without end,
// running each command with the playback operations. The mini player, the desk widget, the
// song pop-up and the media keys all meet the page here. At sign-out it ends for good: the side
// windows hear that nothing plays, and the server drops the commands still waiting and stops the
// native player (/control/signout).
//
// Pushes never wait for each other; each is a full state, so a late one is corrected by the next.

import { get } from 'svelte/store';
import { api, apiBase, artUrl } from './api';
import { albums, artists, browsable, playlists, recentIds, tracks } from './library';
import {
  getCurrentIndex,
  jumpToQueued,
  next,
  nowPlaying,
  playAll,
  playbackFailed,
  playFrom,
  playing,
  positionSec,
  durationSec,
  previous,
  queue,
  rateCurrent,
  removeFromQueue,
  repeatOne,
  seek,
  shuffled,
  shuffleOn,
  toggle,
  toggleRepeatOne,
  toggleShuffle,
  volume,
} from './player';
import { readStored } from './storage';
import type { LibraryTrack, PlaylistSummary } from './types';

const STATE_MS = 1000;
const LIBRARY_MS = 45_000;
const POLL_RETRY_MS = 1000;
const STATE_QUEUE_LIMIT = 30;
const SNAPSHOT_RECENTS = 14;
const VERSION_RECENTS = 5;
const DEFAULT_ACCENT = '#ffb1cf';

let bridgeStarted = false;
let bridgeEnded = false;
let pushedLibraryVersion = '';
let base = '';
const timers: ReturnType<typeof setInterval>[] = [];
let polling: AbortController | null = null;

const artOrNull = (id: number): Promise<string | null> => artUrl(id).catch(() => null);

export interface ControlTrack {
  id: number;
  title: string;
  artist: string;
  album: string;
  state: string;
}

export interface ControlQueueEntry {
  id: number;
  title: string;
  artist: string;
  artUrl: string | null;
}

export interface ControlState {
  track: ControlTrack | null;
  artUrl: string | null;
  playing: boolean;
  position: number;
  duration: number;
  shuffle: boolean;
  repeatOne: boolean;
  volume: number;
  accent: string;
  libraryVersion: string;
  queue: ControlQueueEntry[];
  notifyPopups: boolean;
  notifyClickable: boolean;
  /** The current track could not be played (the mini player says so). */
  failed: boolean;
}

/** The control state from the stores as they are now; artwork URLs are awaited together. */
export async function buildControlState(): Promise<ControlState> {
  const track = get(nowPlaying);
  const list = get(queue);
  const at = getCurrentIndex();
  const upcoming = list.slice(at + 1, at + 1 + STATE_QUEUE_LIMIT);
  const values = {
    playing: get(playing),
    position: get(positionSec),
    duration: get(durationSec),
    shuffle: get(shuffleOn),
    repeatOne: get(repeatOne),
    volume: get(volume),
    accent: readStored('kelvo.accent') || DEFAULT_ACCENT,
    libraryVersion: pushedLibraryVersion,
    notifyPopups: readStored('kelvo.notifyPopups') !== '0',
    notifyClickable: readStored('kelvo.notifyClickable') !== '0',
    failed: get(playbackFailed),
  };
  const [art, ...queueArt] = await Promise.all([
    track ? artOrNull(track.id) : Promise.resolve(null),
    ...upcoming.map((t) => artOrNull(t.id)),
  ]);
  return {
    track: track
      ? { id: track.id, title: track.title, artist: track.artist, album: track.album ?? '', state: track.state }
      : null,
    artUrl: art ?? null,
    playing: values.playing,
    position: values.position,
    duration: values.duration,
    shuffle: values.shuffle,
    repeatOne: values.repeatOne,
    volume: values.volume,
    accent: values.accent,
    libraryVersion: values.libraryVersion,
    queue: upcoming.map((t, i) => ({ id: t.id, title: t.title, artist: t.artist, artUrl: queueArt[i] ?? null })),
    notifyPopups: values.notifyPopups,
    notifyClickable: values.notifyClickable,
    failed: values.failed,
  };
}

/** "tracks|playlist:count,…|recent.ids": changes with counts and ids only, never with a rating. */
export function libraryVersion(
  all: readonly LibraryTrack[],
  lists: readonly PlaylistSummary[],
  recents: readonly number[],
): string {
  const listPart = lists.map((p) => `${p.id}:${p.track_count}`).join(',');
  return `${all.length}|${listPart}|${recents.slice(0, VERSION_RECENTS).join('.')}`;
}

export interface LibrarySnapshot {
  version: string;
  playlists: { id: number; name: string; count: number }[];
  favoritesCount: number;
  totalCount: number;
  recents: ControlQueueEntry[];
  artists: { name: string; count: number }[];
  albums: { albumArtist: string; album: string; year: number | null; count: number; artUrl: string | null }[];
}

export async function buildLibrarySnapshot(version: string): Promise<LibrarySnapshot> {
  const all = get(tracks);
  const byId = new Map(all.map((t) => [t.id, t]));
  const lists = get(playlists);
  const shown = get(browsable);
  const artistList = get(artists);
  const albumList = get(albums);
  // One artwork URL after the other: the first use of an id costs a signature.
  const recents: ControlQueueEntry[] = [];
  for (const id of get(recentIds).slice(0, SNAPSHOT_RECENTS)) {
    const t = byId.get(id);
    if (t) recents.push({ id: t.id, title: t.title, artist: t.artist, artUrl: await artOrNull(t.id) });
  }
  const albumEntries: LibrarySnapshot['albums'] = [];
  for (const a of albumList) {
    albumEntries.push({
      albumArtist: a.albumArtist,
      album: a.album,
      year: a.year,
      count: a.trackCount,
      artUrl: await artOrNull(a.artId),
    });
  }
  return {
    version,
    playlists: lists.map((p) => ({ id: p.id, name: p.name, count: p.track_count })),
    favoritesCount: shown.filter((t) => t.state === 'favorited').length,
    totalCount: shown.length,
    recents,
    artists: artistList.map((a) => ({ name: a.name, count: a.trackCount })),
    albums: albumEntries,
  };
}

export async function pushState(final = false): Promise<void> {
  try {
    const state = await buildControlState();
    // A push built before the end must not land after the last one.
    if (bridgeEnded && !final) return;
    await fetch(`${base}/control/state`, { method: 'POST', body: JSON.stringify(state) });
  } catch {
    // Dropped; the next push follows a second later.
  }
}

export async function pushLibrary(): Promise<void> {
  const all = get(tracks);
  if (all.length === 0) return;
  const version = libraryVersion(all, get(playlists), get(recentIds));
  if (version === pushedLibraryVersion) return;
  try {
    const snapshot = await buildLibrarySnapshot(version);
    const res = await fetch(`${base}/control/library`, { method: 'POST', body: JSON.stringify(snapshot) });
    // Only an accepted snapshot counts; otherwise the next tick builds and sends it again.
    if (res.ok) pushedLibraryVersion = version;
  } catch {
    // Tried again at the next tick.
  }
}

// Commands.

type Command = Record<string, unknown>;

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
/** True unless exactly false. */
const shuffledFlag = (value: unknown) => value !== false;

async function playPlaylist(id: number, shuffle: boolean): Promise<void> {
  const entries = await api.playlistTracks(id).catch(() => []);
  const byId = new Map(get(tracks).map((t) => [t.id, t]));
  const list = [...(Array.isArray(entries) ? entries : [])]
    .sort((a, b) => a.position - b.position)
    .map((e) => byId.get(e.track_id))
    .filter((t): t is LibraryTrack => t !== undefined);
  if (list.length > 0) playAll(list, shuffle);
}

/** The browsable tracks that pass `keep`, played from the start unless none does. */
function playBrowsable(keep: (t: LibraryTrack) => boolean, shuffle: boolean): void {
  const list = get(browsable).filter(keep);
  if (list.length > 0) playAll(list, shuffle);
}

function playAlbum(albumArtist: unknown, album: unknown): void {
  const list = get(browsable)
    .filter((t) => t.album_artist === albumArtist && t.album === album)
    .sort((a, b) => (a.disc_no ?? 0) - (b.disc_no ?? 0) || (a.track_no ?? 0) - (b.track_no ?? 0));
  if (list.length > 0) playAll(list, false);
}

/** The track first, then the rest of the browsable tracks shuffled. */
function playTrack(id: unknown): void {
  const track = get(tracks).find((t) => t.id === id);
  if (!track) return;
  const others = shuffled(get(browsable).filter((t) => t.id !== track.id));
  playFrom(track, [track, ...others]);
}

function jumpQueue(id: unknown): void {
  const entry = get(queue).find((t) => t.id === id);
  if (entry) jumpToQueued(entry);
}

/** An action that needs a finite number in `field`; without one it does nothing. */
const withNumber =
  (field: string, act: (value: number, c: Command) => void) =>
  (c: Command): void => {
    const value = c[field];
    if (isNumber(value)) act(value, c);
  };

/** What each action does with its command's fields. A Map, so that a name every object inherits
 *  ("__proto__", "toString") finds nothing. */
const COMMAND_ACTIONS = new Map<string, (c: Command) => void>([
  ['toggle', () => toggle()],
  ['next', () => next(true)],
  ['previous', () => previous()],
  ['seek', withNumber('value', (sec) => seek(sec))],
  ['shuffle', () => toggleShuffle()],
  ['repeat', () => toggleRepeatOne()],
  ['volume', withNumber('value', (level) => volume.set(Math.min(1, Math.max(0, level))))],
  ['thumbUp', () => void rateCurrent('favorited')],
  ['thumbDown', () => void rateCurrent('disliked')],
  ['shuffleAll', () => playAll(get(browsable), true)],
  ['playFavorites', () => playBrowsable((t) => t.state === 'favorited', true)],
  ['playPlaylist', withNumber('id', (id, c) => void playPlaylist(id, shuffledFlag(c.shuffled)))],
  ['playArtist', (c) => playBrowsable((t) => t.album_artist === c.name, shuffledFlag(c.shuffled))],
  ['playAlbum', (c) => playAlbum(c.albumArtist, c.album)],
  ['jumpQueue', (c) => jumpQueue(c.id)],
  ['removeQueue', withNumber('id', (id) => removeFromQueue(id))],
  ['playTrack', (c) => playTrack(c.id)],
]);

/** Runs one command; unknown actions and fields of the wrong type are ignored. */
export function runCommand(command: unknown): void {
  if (typeof command !== 'object' || command === null || Array.isArray(command)) return;
  const c = command as Command;
  if (typeof c.action === 'string') COMMAND_ACTIONS.get(c.action)?.(c);
}

/** One long poll; throws when the request fails or the reply is not JSON. */
export async function pollCommands(signal?: AbortSignal): Promise<void> {
  const res = await fetch(`${base}/control/commands`, { signal });
  if (!res.ok) throw new Error(`${res.status} on /control/commands`);
  const reply: unknown = await res.json();
  if (!Array.isArray(reply)) return;
  for (const command of reply) {
    try {
      runCommand(command);
    } catch {
      // One faulty command does not hold up the rest of its batch.
    }
  }
  if (reply.length > 0) void pushState();
}

async function commandLoop(): Promise<void> {
  while (!bridgeEnded) {
    polling = new AbortController();
    try {
      await pollCommands(polling.signal);
    } catch {
      if (!bridgeEnded) await new Promise((resolve) => setTimeout(resolve, POLL_RETRY_MS));
    }
  }
}

/**
 * Sign-out: no more polls, pushes or commands from this page; one last push of the state as it
 * is now (nothing plays), then the server is told. Does nothing when the bridge never ran.
 */
export async function endControlBridge(): Promise<void> {
  if (!bridgeStarted || bridgeEnded) return;
  bridgeEnded = true;
  for (const timer of timers.splice(0)) clearInterval(timer);
  polling?.abort();
  await pushState(true);
  await fetch(`${base}/control/signout`, { method: 'POST' }).catch(() => undefined);
}

/** Starts the bridge inside the desktop shell; nothing outside it and nothing on a second call. */
export function startControlBridge(): void {
  if (bridgeStarted || !apiBase().includes('127.0.0.1')) return;
  bridgeStarted = true;
  base = apiBase();
  timers.push(setInterval(() => void pushState(), STATE_MS));
  void commandLoop();
  timers.push(setInterval(() => void pushLibrary(), LIBRARY_MS));
  void pushLibrary();
}
