// The one client of the Kelvo music service. Inside the desktop shell every call goes to the local
// control server, which answers the player and control routes itself and forwards the rest to the
// service; in a plain browser the same-origin prefix "/api" serves the service's API.
//
// Every named call goes through `apiRequest`: the bearer token (read afresh each time), JSON bodies,
// and one error form, "<status> on <path>". Callers decide what a failure means.

import type {
  Bookmark,
  BookDetail,
  BookGetRequest,
  BookSeries,
  BookSummary,
  CatalogAlbum,
  CatalogGetRequest,
  CatalogRequest,
  CatalogSearchResult,
  CatalogTrack,
  DiscoveryPicks,
  EnrollmentStatus,
  EnrollmentTicket,
  FollowedArtist,
  GeneratePlaylistRequest,
  LibraryBook,
  LibraryTrack,
  ListeningTotals,
  LyricsReply,
  NotificationList,
  OnThisDayEntry,
  PlayEvent,
  PlaylistEntry,
  PlaylistSummary,
  Preferences,
  Rating,
  RecentPlay,
  ServerEvent,
  Station,
  StationKind,
  StationSeed,
  StatsPeriod,
  TopArtist,
  TopTrack,
  YearInReview,
} from './types';

declare global {
  interface Window {
    /** Set by the desktop shell's user script before the page's own scripts run. */
    __KELVO_SHELL__?: unknown;
  }
}

export const SHELL_BASE = 'http://127.0.0.1:17600';
export const WEB_BASE = '/api';
const SHELL_SCHEME = 'kelvo:';
const SHELL_HOST = 'localhost';
const TOKEN_KEY = 'kelvo.token';
const EVENTS_RECONNECT_MS = 5000;

interface PageLike {
  __KELVO_SHELL__?: unknown;
  location: { protocol: string; hostname: string };
}

/** The base for a given page; `apiBase` applies it to this page. */
export function baseFor(page: PageLike | undefined): string {
  if (!page) return WEB_BASE;
  if (page.__KELVO_SHELL__ !== undefined) return SHELL_BASE;
  if (page.location.protocol === SHELL_SCHEME) return SHELL_BASE;
  if (page.location.hostname === SHELL_HOST) return SHELL_BASE;
  return WEB_BASE;
}

export function apiBase(): string {
  return baseFor(typeof window === 'undefined' ? undefined : window);
}

export function token(): string | null {
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function setToken(value?: string | null): void {
  if (value) localStorage.setItem(TOKEN_KEY, value);
  else localStorage.removeItem(TOKEN_KEY);
}

interface RequestOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: unknown;
}

async function apiRequest<T>(path: string, options: RequestOptions = {}): Promise<T> {
  const headers = new Headers(options.headers);
  headers.set('Authorization', `Bearer ${token() ?? ''}`);
  const init: RequestInit = { method: options.method ?? 'GET', headers };
  if (options.body !== undefined) {
    headers.set('Content-Type', 'application/json');
    init.body = JSON.stringify(options.body);
  }
  const res = await fetch(apiBase() + path, init);
  if (!res.ok) throw new Error(`${res.status} on ${path}`);
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

const get = <T>(path: string) => apiRequest<T>(path);
const send = <T>(method: string, path: string, body?: unknown) => apiRequest<T>(path, { method, body });

/** Percent-encodes a query value as a URI component. */
const q = (text: string) => encodeURIComponent(text);

export const api = {
  // Sign-in.
  verify: () => send<{ username: string }>('POST', '/auth/verify'),
  rotateToken: (device_name: string) => send<{ token?: string }>('POST', '/auth/rotate', { device_name }),

  // Library, ratings and plays.
  tracks: () => get<LibraryTrack[]>('/library/tracks'),
  disliked: () => get<LibraryTrack[]>('/library/disliked'),
  rate: (id: number, state: Rating) => send<void>('POST', `/track/${id}/rate`, { state }),
  lyrics: (id: number) => get<LyricsReply>(`/track/${id}/lyrics`),
  discoveryCurrent: () => get<DiscoveryPicks>('/discovery/current'),
  artworkKey: () => get<{ key: string }>('/artwork-key'),
  recentPlays: (limit: number = 60) => get<RecentPlay[]>(`/play-events/recent?limit=${limit}`),
  sendPlayEvents: (events: PlayEvent[]) => send<void>('POST', '/play-events', { events }),

  // Playlists.
  playlists: () => get<PlaylistSummary[]>('/playlists'),
  playlistTracks: (id: number) => get<PlaylistEntry[]>(`/playlists/${id}`),
  createPlaylist: (name: string) => send<{ id: number }>('POST', '/playlists', { name }),
  renamePlaylist: (id: number, name: string) => send<void>('PATCH', `/playlists/${id}`, { name }),
  deletePlaylist: (id: number) => send<void>('DELETE', `/playlists/${id}`),
  addToPlaylist: (id: number, track_ids: number[]) => send<void>('POST', `/playlists/${id}/tracks`, { track_ids }),
  reorderPlaylist: (id: number, track_ids: number[]) => send<void>('PUT', `/playlists/${id}/tracks`, { track_ids }),
  removeFromPlaylist: (id: number, track_id: number) => send<void>('DELETE', `/playlists/${id}/tracks/${track_id}`),
  generatePlaylist: (request: GeneratePlaylistRequest) =>
    send<{ playlist_id: number }>('POST', '/playlists/generate', {
      prompt: request.prompt,
      name: request.name,
      count: request.count ?? null,
      minutes: request.minutes ?? null,
      allow_new: request.allow_new,
    }),

  // Radio.
  radioStart: (kind: StationKind, seed: StationSeed) => send<Station>('POST', '/radio', { kind, seed }),
  radioCurrent: () => get<Station | null | undefined>('/radio/current'),
  radioPlayed: (id: Station['id'], row_id: number | string) => send<Station>('POST', `/radio/${id}/played`, { row_id }),
  radioSteer: (id: Station['id'], direction: string) => send<Station>('POST', `/radio/${id}/steer`, { direction }),
  radioSave: (id: Station['id'], name: string) => send<{ playlist_id: number }>('POST', `/radio/${id}/save`, { name }),
  radioEnd: (id: Station['id']) => send<void>('DELETE', `/radio/${id}`),

  // Catalogue and follows.
  catalogSearch: (query: string) => get<CatalogSearchResult>(`/catalog/search?q=${q(query)}`),
  catalogArtist: (deezer_id: number | string, name: string) =>
    get<CatalogAlbum[]>(`/catalog/artist/${deezer_id}?name=${q(name)}`),
  catalogAlbum: (deezer_id: number | string) => get<CatalogTrack[]>(`/catalog/album/${deezer_id}`),
  catalogGet: (request: CatalogGetRequest) =>
    send<void>(
      'POST',
      '/catalog/get',
      request.kind === 'track'
        ? {
            kind: 'track',
            deezer_id: request.deezer_id,
            artist: request.artist,
            title: request.title,
            album: request.album,
            cover_url: request.cover_url,
          }
        : {
            kind: 'album',
            deezer_id: request.deezer_id,
            artist: request.artist,
            album: request.album,
            cover_url: request.cover_url,
          },
    ),
  catalogRequests: () => get<CatalogRequest[]>('/catalog/requests'),
  cancelGet: (id: CatalogRequest['id']) => send<void>('DELETE', `/catalog/requests/${id}`),
  follows: () => get<FollowedArtist[]>('/follows'),
  follow: (name: string, deezer_id?: number | string | null, picture_url?: string | null) =>
    send<void>('PUT', '/follows', {
      name,
      deezer_id: deezer_id ?? null,
      picture_url: picture_url ?? null,
    }),
  unfollow: (deezer_id: number | string) => send<void>('DELETE', `/follows/${deezer_id}`),

  // Notifications and preferences.
  notifications: () => get<NotificationList>('/notifications'),
  markNotificationRead: (id: number | string) => send<void>('POST', `/notifications/${id}/read`),
  markAllNotificationsRead: () => send<void>('POST', '/notifications/read-all'),
  preferences: () => get<{ preferences?: Preferences }>('/me/preferences'),
  setPreferences: (preferences: Preferences) => send<void>('PUT', '/me/preferences', { preferences }),

  // Statistics.
  top: (metric: 'artists' | 'tracks', period: StatsPeriod, limit: number = 20) =>
    get<TopArtist[] | TopTrack[]>(`/stats/top?metric=${metric}&period=${period}&limit=${limit}`),
  listeningTime: (period: StatsPeriod) => get<ListeningTotals>(`/stats/listening-time?period=${period}`),
  onThisDay: () => get<OnThisDayEntry[]>('/stats/on-this-day'),
  wrapped: (year: number) => get<YearInReview>(`/stats/wrapped/${year}`),

  // Audiobooks.
  bookSearch: (query: string) => get<BookSummary[]>(`/books/search?q=${q(query)}`),
  bookDetail: (asin: string) => get<BookDetail>(`/books/${asin}`),
  bookSeries: (series_asin: string) => get<BookSeries>(`/books/series/${series_asin}`),
  bookGet: (request: BookGetRequest) =>
    send<void>('POST', '/books/get', {
      asin: request.asin,
      title: request.title,
      author: request.author ?? null,
    }),
  bookLibrary: () => get<LibraryBook[]>('/books/library'),
  bookLibraryDetail: (id: LibraryBook['id']) => get<LibraryBook>(`/books/library/${id}`),
  bookProgress: (id: LibraryBook['id'], chapter_idx: number, position_sec: number) =>
    send<void>('PUT', `/books/library/${id}/progress`, { chapter_idx, position_sec }),
  addBookmark: (id: LibraryBook['id'], chapter_idx: number, position_sec: number, note?: string | null) =>
    send<void>('POST', `/books/library/${id}/bookmarks`, {
      chapter_idx,
      position_sec,
      note: note ?? null,
    }),
  deleteBookmark: (id: LibraryBook['id'], bookmark_id: Bookmark['id']) =>
    send<void>('DELETE', `/books/library/${id}/bookmarks/${bookmark_id}`),
  deleteBook: (id: LibraryBook['id']) => send<void>('DELETE', `/books/library/${id}`),
};

// Media URLs: the players load these without headers, so the token rides in the query.

export function streamUrl(id: number): string {
  return `${apiBase()}/stream/${id}?access_token=${q(token() ?? '')}`;
}

export function chapterStreamUrl(bookId: LibraryBook['id'], n: number): string {
  return `${apiBase()}/books/library/${bookId}/chapters/${n}/stream?access_token=${q(token() ?? '')}`;
}

// Artwork signing. One key request is shared by every caller for the life of the page; a failed
// one is forgotten so the next caller asks again. Signatures are kept per track id.

let artKey: Promise<string> | null = null;
const signatureCache = new Map<number, string>();
let fallbackHmac: Promise<typeof import('./hmac')> | null = null;

export function ensureArtKey(): Promise<string> {
  if (!artKey) {
    const pending = api.artworkKey().then((reply) => reply.key);
    artKey = pending;
    pending.catch(() => {
      if (artKey === pending) artKey = null;
    });
  }
  return artKey;
}

function toHex(bytes: Uint8Array): string {
  let hex = '';
  for (const byte of bytes) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

/** Lower-case hex HMAC-SHA256 of `message` under `key`, both taken as UTF-8 text. */
export async function hmacHex(key: string, message: string): Promise<string> {
  const subtle = globalThis.crypto?.subtle;
  if (subtle) {
    const enc = new TextEncoder();
    const cryptoKey = await subtle.importKey('raw', enc.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return toHex(new Uint8Array(await subtle.sign('HMAC', cryptoKey, enc.encode(message))));
  }
  if (!fallbackHmac) {
    const loading = import('./hmac');
    fallbackHmac = loading;
    loading.catch(() => {
      if (fallbackHmac === loading) fallbackHmac = null;
    });
  }
  return (await fallbackHmac).hmacSha256Hex(key, message);
}

export async function artUrl(id: number): Promise<string> {
  const key = await ensureArtKey();
  let signature = signatureCache.get(id);
  if (signature === undefined) {
    signature = (await hmacHex(key, String(id))).slice(0, 32);
    signatureCache.set(id, signature);
  }
  return `${apiBase()}/art/${id}?s=${signature}`;
}

// Device enrolment: the two calls that need no token.

export async function enrollRequest(username: string, device_name: string): Promise<EnrollmentTicket> {
  const res = await fetch(`${apiBase()}/device-requests`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, device_name }),
  });
  if (res.status !== 201) return { ok: false };
  const reply = (await res.json()) as { request_id: string; secret: string; code: string };
  return { ok: true, requestId: reply.request_id, secret: reply.secret, code: reply.code };
}

export async function enrollStatus(requestId: string, secret: string): Promise<EnrollmentStatus> {
  const res = await fetch(`${apiBase()}/device-requests/${requestId}/status`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ secret }),
  });
  if (!res.ok) return { state: 'error' };
  return (await res.json()) as EnrollmentStatus;
}

// The service's event stream. EventSource cannot send the token header, so this reads the stream
// through fetch: events end at an empty line, and each "data: " line is one JSON value.

/**
 * Takes every complete event off the front of `buffer`, hands the value of each of its data lines
 * to `onEvent`, and gives back what is left (an event still being received).
 */
export function drainEvents(buffer: string, onEvent: (event: ServerEvent) => void): string {
  let end = buffer.indexOf('\n\n');
  while (end !== -1) {
    const block = buffer.slice(0, end);
    buffer = buffer.slice(end + 2);
    for (const line of block.split('\n')) {
      if (!line.startsWith('data: ')) continue;
      let value: unknown;
      try {
        value = JSON.parse(line.slice(6));
      } catch {
        continue;
      }
      try {
        onEvent(value as ServerEvent);
      } catch {
        // A faulty receiver must not end the stream.
      }
    }
    end = buffer.indexOf('\n\n');
  }
  return buffer;
}

async function readEventStream(signal: AbortSignal, onEvent: (event: ServerEvent) => void) {
  const res = await fetch(`${apiBase()}/events`, {
    headers: { Authorization: `Bearer ${token() ?? ''}` },
    signal,
  });
  if (!res.ok || !res.body) throw new Error(`${res.status} on /events`);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return;
    buffer = drainEvents(buffer + decoder.decode(value, { stream: true }), onEvent);
  }
}

/** Reads the event stream until the returned function is called, reconnecting 5 s after each end. */
export function openEvents(onEvent: (event: ServerEvent) => void): () => void {
  let stopped = false;
  let controller: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let wake: (() => void) | null = null;

  const loop = async () => {
    while (!stopped) {
      controller = new AbortController();
      try {
        await readEventStream(controller.signal, onEvent);
      } catch {
        // Failures and ends of stream are treated alike: wait, then connect again.
      }
      controller = null;
      if (stopped) return;
      await new Promise<void>((resolve) => {
        wake = resolve;
        timer = setTimeout(resolve, EVENTS_RECONNECT_MS);
      });
      timer = null;
      wake = null;
    }
  };
  void loop();

  return () => {
    stopped = true;
    controller?.abort();
    if (timer !== null) clearTimeout(timer);
    wake?.();
  };
}
