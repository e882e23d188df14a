// Minimal service client: the calls the library views and menus make. The full client replaces it.
import type {
  DiscoveryPicks,
  LibraryBook,
  LibraryTrack,
  NotificationList,
  PlaylistEntry,
  PlaylistSummary,
  Rating,
  RecentPlay,
  Station,
} from './types';

const TOKEN_KEY = 'kelvo.token';

export function apiBase(): string {
  const w = window as unknown as Record<string, unknown>;
  if (w.__KELVO_SHELL__ || location.protocol === 'kelvo:') return 'http://127.0.0.1:17600';
  return '/api';
}

export function token(): string | null {
  return localStorage.getItem(TOKEN_KEY);
}

async function apiRequest<T>(path: string, init: { method?: string; body?: unknown } = {}): Promise<T> {
  const headers: Record<string, string> = { Authorization: `Bearer ${token() ?? ''}` };
  let body: string | undefined;
  if (init.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(init.body);
  }
  const res = await fetch(apiBase() + path, { method: init.method ?? 'GET', headers, body });
  if (!res.ok) throw new Error(`${res.status} on ${path}`);
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

export const api = {
  tracks: () => apiRequest<LibraryTrack[]>('/library/tracks'),
  rate: (id: number, state: Rating) => apiRequest<void>(`/track/${id}/rate`, { method: 'POST', body: { state } }),
  discoveryCurrent: () => apiRequest<DiscoveryPicks>('/discovery/current'),
  artworkKey: () => apiRequest<{ key: string }>('/artwork-key'),
  recentPlays: (limit = 60) => apiRequest<RecentPlay[]>(`/play-events/recent?limit=${limit}`),
  playlists: () => apiRequest<PlaylistSummary[]>('/playlists'),
  playlistTracks: (id: number) => apiRequest<PlaylistEntry[]>(`/playlists/${id}`),
  createPlaylist: (name: string) => apiRequest<{ id: number }>('/playlists', { method: 'POST', body: { name } }),
  renamePlaylist: (id: number, name: string) =>
    apiRequest<void>(`/playlists/${id}`, { method: 'PATCH', body: { name } }),
  deletePlaylist: (id: number) => apiRequest<void>(`/playlists/${id}`, { method: 'DELETE' }),
  addToPlaylist: (id: number, track_ids: number[]) =>
    apiRequest<void>(`/playlists/${id}/tracks`, { method: 'POST', body: { track_ids } }),
  reorderPlaylist: (id: number, track_ids: number[]) =>
    apiRequest<void>(`/playlists/${id}/tracks`, { method: 'PUT', body: { track_ids } }),
  removeFromPlaylist: (id: number, track_id: number) =>
    apiRequest<void>(`/playlists/${id}/tracks/${track_id}`, { method: 'DELETE' }),
  radioStart: (kind: string, seed: Record<string, string>) =>
    apiRequest<Station>('/radio', { method: 'POST', body: { kind, seed } }),
  follow: (name: string, deezer_id: string | null = null, picture_url: string | null = null) =>
    apiRequest<void>('/follows', { method: 'PUT', body: { name, deezer_id, picture_url } }),
  notifications: () => apiRequest<NotificationList>('/notifications'),
  bookLibrary: () => apiRequest<LibraryBook[]>('/books/library'),
};

let artKey: Promise<string> | null = null;
const signatureCache = new Map<number, string>();

export function ensureArtKey(): Promise<string> {
  if (!artKey) {
    artKey = api.artworkKey().then(
      (r) => r.key,
      (e: unknown) => {
        artKey = null;
        throw e;
      },
    );
  }
  return artKey;
}

async function hmacHex(key: string, message: string): Promise<string> {
  const enc = new TextEncoder();
  const k = await crypto.subtle.importKey('raw', enc.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const sig = new Uint8Array(await crypto.subtle.sign('HMAC', k, enc.encode(message)));
  return Array.from(sig, (b) => b.toString(16).padStart(2, '0')).join('');
}

export async function artUrl(id: number): Promise<string> {
  const key = await ensureArtKey();
  let s = signatureCache.get(id);
  if (!s) {
    s = (await hmacHex(key, String(id))).slice(0, 32);
    signatureCache.set(id, s);
  }
  return `${apiBase()}/art/${id}?s=${s}`;
}
