// Sign-in and the signed-in services: verifying the token, the services started on each
// successful verification, the ones started once per page (notifications, the accent, the 30 s
// refresh), the test-token swap and the deep links of the address.

import { get, writable } from 'svelte/store';
import { api, setToken, token } from './api';
import { endControlBridge, startControlBridge } from './bridge';
import { startEvents, stopEvents } from './events';
import { browsable, refreshLibrary, refreshNotifications, refreshRecents, username } from './library';
import { getPrefill, go } from './nav';
import type { LibraryTab } from './nav';
import { fullscreen, nowPlaying, stopPlayback } from './player';
import { restoreRadio } from './radio';

export const INSTALL_ID_KEY = 'kelvo.installId';
export const ACCENT_KEY = 'kelvo.accent';
const REFRESH_MS = 30_000;
/** How long sign-out waits for the side windows and the server to hear of it. */
const SIGN_OUT_PUSH_MS = 1000;
const ACCENT = /^#[0-9a-fA-F]{6}$/;

/** The service accepted the token; never goes back to false while the page lives. */
export const signedIn = writable(false);

export type SessionResult = 'ok' | 'unauthorized' | 'unreachable';

const ignore = () => {};

/** Four base-36 characters, made once per installation and kept in local storage. */
export function installId(): string {
  let id = localStorage.getItem(INSTALL_ID_KEY);
  if (!id) {
    id = (Math.random().toString(36).slice(2) + '0000').slice(0, 4);
    localStorage.setItem(INSTALL_ID_KEY, id);
  }
  return id;
}

/** "Desktop · {platform} · {installId}". */
export function deviceName(): string {
  const platform = (typeof navigator === 'undefined' ? '' : navigator.platform).trim().split(/\s+/)[0];
  return `Desktop · ${platform || 'Desktop'} · ${installId()}`;
}

export function isUnauthorized(error: unknown): boolean {
  return error instanceof Error && /^401\b/.test(error.message);
}

export async function verifySession(): Promise<SessionResult> {
  let reply: { username: string };
  try {
    reply = await api.verify();
  } catch (error) {
    if (isUnauthorized(error)) {
      setToken(null);
      stopEvents();
      return 'unauthorized';
    }
    return 'unreachable';
  }
  username.set(reply.username);
  signedIn.set(true);
  void refreshLibrary().catch(ignore);
  void refreshRecents().catch(ignore);
  startControlBridge();
  startEvents();
  void restoreRadio().catch(ignore);
  return 'ok';
}

/**
 * Signing out: playback stops and queue and bar are emptied, the mini player and the widget are
 * told that nothing plays, the control server drops the waiting commands and stops the native
 * player, the token goes, and the page starts again signed out.
 */
export async function signOut(reload: () => void = () => location.reload()): Promise<void> {
  stopPlayback();
  await Promise.race([endControlBridge(), new Promise((done) => setTimeout(done, SIGN_OUT_PUSH_MS))]);
  setToken(null);
  reload();
}

export function setAccent(colour: string): void {
  document.documentElement.style.setProperty('--accent', colour);
}

export async function loadAccent(): Promise<void> {
  const stored = localStorage.getItem(ACCENT_KEY);
  if (stored) setAccent(stored);
  try {
    const accent = (await api.preferences())?.preferences?.accent;
    if (typeof accent === 'string' && ACCENT.test(accent)) {
      setAccent(accent);
      localStorage.setItem(ACCENT_KEY, accent);
    }
  } catch {
    // Keep the local accent.
  }
}

let started = false;
let refreshTimer: ReturnType<typeof setInterval> | null = null;

/** The once-per-page services after the first successful verification; later calls do nothing. */
export function afterSignIn(): void {
  if (started) return;
  started = true;
  void refreshNotifications();
  void loadAccent();
  refreshTimer = setInterval(() => {
    void refreshLibrary().catch(ignore);
    void refreshRecents().catch(ignore);
    void refreshNotifications();
  }, REFRESH_MS);
}

/** For tests: forget that `afterSignIn` ran and stop its timer. */
export function resetSessionForTests(): void {
  started = false;
  if (refreshTimer !== null) clearInterval(refreshTimer);
  refreshTimer = null;
  signedIn.set(false);
}

export interface AddressParams {
  /** The token handed over in the address, if any. */
  token: string | null;
  /** The `view` parameter, if present. */
  view: string | null;
}

/** Reads `?tok=`, `#tok=` (percent-decoded) and `?view=` from an address. */
export function readAddress(href: string): AddressParams {
  const url = new URL(href);
  let handed = url.searchParams.get('tok');
  if (!handed && url.hash.startsWith('#tok=')) {
    try {
      handed = decodeURIComponent(url.hash.slice(5));
    } catch {
      handed = null;
    }
  }
  return { token: handed || null, view: url.searchParams.get('view') };
}

/** Swaps the build's test token for a device token of this installation; failures keep it. */
export async function rotateTestToken(testToken: string): Promise<void> {
  if (!testToken || token() !== testToken) return;
  try {
    const reply = await api.rotateToken(deviceName());
    if (reply?.token) setToken(reply.token);
  } catch {
    // The test token stays; verification decides what it is worth.
  }
}

const LIBRARY_TABS = new Map<string, LibraryTab>([
  ['songs', 'Songs'],
  ['albums', 'Albums'],
  ['artists', 'Artists'],
  ['favorites', 'Favorites'],
]);

/** Follows the `view` parameter of the start address; unknown values do nothing. */
export async function followDeepLink(value: string): Promise<void> {
  if (value === 'get' || value === 'notifications' || value === 'settings') {
    go({ kind: value });
  } else if (value.startsWith('get:')) {
    getPrefill.set(value.slice(4));
    go({ kind: 'get' });
  } else if (LIBRARY_TABS.has(value)) {
    go({ kind: 'library', tab: LIBRARY_TABS.get(value)! });
  } else if (value.startsWith('playlist:')) {
    const name = value.slice(9);
    const match = (await api.playlists().catch(() => [])).find((p) => p.name === name);
    if (match) go({ kind: 'playlist', id: match.id, name: match.name });
  } else if (value.startsWith('album:')) {
    const rest = value.slice(6);
    const cut = rest.indexOf('::');
    if (cut !== -1) go({ kind: 'album', albumArtist: rest.slice(0, cut), album: rest.slice(cut + 2) });
  } else if (value.startsWith('artist:')) {
    go({ kind: 'artist', name: value.slice(7) });
  } else if (value === 'fs') {
    const first = get(browsable)[0];
    if (first) {
      nowPlaying.set(first);
      fullscreen.set(true);
    }
  }
}

/** The start-up sequence up to the moment the splash gives way. */
export async function startUp(href: string, testToken: string): Promise<SessionResult | null> {
  const params = readAddress(href);
  const bare = () => history.replaceState(history.state, '', location.pathname);
  if (params.token) {
    setToken(params.token);
    bare();
  }
  await rotateTestToken(testToken);
  if (!token()) return null;
  const result = await verifySession();
  if (result === 'ok') {
    afterSignIn();
    if (params.view !== null) {
      await followDeepLink(params.view).catch(ignore);
      bare();
    }
  }
  return result;
}
