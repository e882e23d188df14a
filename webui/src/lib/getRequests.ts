// The user's get requests while the Get page is open: loaded as it opens, again every 2 s,
// whenever the event stream says they changed and after each get or cancel. A request that
// finishes during the visit reloads the library, so that its songs show.

import { derived, writable, type Readable } from 'svelte/store';
import { api } from './api';
import { newlyDone, requestListParts } from './getPageRules';
import { refreshLibrary, requestsVersion } from './library';
import type { CatalogAlbum, CatalogGetRequest, CatalogRequest, CatalogTrack } from './types';

export const REQUESTS_REFRESH_MS = 2000;

/** What "Get" on an album sends: the album's identity and cover. */
export type AlbumToGet = Pick<CatalogAlbum, 'deezer_id' | 'artist' | 'album' | 'cover_url'>;

export interface GetRequests {
  /** "Your requests" as listed: the unfinished ones, then the latest done. */
  listed: Readable<CatalogRequest[]>;
  getTrack(track: CatalogTrack): Promise<void>;
  getAlbum(album: AlbumToGet): Promise<void>;
  cancel(request: CatalogRequest): Promise<void>;
  /** The visit ends: no more refreshes, and a reply still on its way changes nothing. */
  stop(): void;
}

function trackGet(t: CatalogTrack): CatalogGetRequest {
  return { kind: 'track', deezer_id: t.deezer_id, artist: t.artist, title: t.title, album: t.album, cover_url: t.cover_url };
}

function albumGet(a: AlbumToGet): CatalogGetRequest {
  return { kind: 'album', deezer_id: a.deezer_id, artist: a.artist, album: a.album, cover_url: a.cover_url };
}

/** Which lists bring requests newly done. The requests done when the page opened are known, not
 *  news, so the first list only takes them in; after a first refresh that failed nothing was
 *  taken in, and the next list counts every done request as new. */
function doneNews() {
  const seen = new Set<CatalogRequest['id']>();
  let primed = false;
  return {
    refreshFailed() {
      primed = true;
    },
    anyIn(list: readonly CatalogRequest[]): boolean {
      const fresh = newlyDone(list, seen);
      if (primed) return fresh.length > 0;
      primed = true;
      return false;
    },
  };
}

/** Calls `refresh` every 2 s and at each change of the requests' version after the current one;
 *  gives back what stops both. */
function watchRequests(refresh: () => void): () => void {
  const timer = setInterval(refresh, REQUESTS_REFRESH_MS);
  let current = true;
  const unsubscribe = requestsVersion.subscribe(() => {
    if (current) current = false;
    else refresh();
  });
  return () => {
    clearInterval(timer);
    unsubscribe();
  };
}

export function openGetRequests(): GetRequests {
  const requests = writable<CatalogRequest[]>([]);
  const news = doneNews();
  let stopped = false;
  // Refreshes overlap (the timer, the event stream, a get); a reply to an older one that arrives
  // after a newer one would show a request going back a step, so it is dropped.
  let asked = 0;
  let shown = 0;

  async function refresh() {
    const n = ++asked;
    let list: CatalogRequest[];
    try {
      list = (await api.catalogRequests()) ?? [];
    } catch {
      // Whatever is shown stays (a newer refresh may have answered meanwhile).
      news.refreshFailed();
      return;
    }
    if (stopped || n < shown) return;
    shown = n;
    requests.set(list);
    if (news.anyIn(list)) void refreshLibrary().catch(() => undefined);
  }

  async function send(request: CatalogGetRequest) {
    await api.catalogGet(request).catch(() => undefined);
    void refresh();
  }

  void refresh();
  const unwatch = watchRequests(() => void refresh());
  return {
    listed: derived(requests, (list) => {
      const parts = requestListParts(list);
      return [...parts.active, ...parts.done];
    }),
    getTrack: (t) => send(trackGet(t)),
    getAlbum: (a) => send(albumGet(a)),
    async cancel(r) {
      try {
        await api.cancelGet(r.id);
      } catch {
        return;
      }
      void refresh();
    },
    stop() {
      stopped = true;
      unwatch();
    },
  };
}
