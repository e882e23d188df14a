// The Get page's drill-down: from the search results into an artist's albums and from there into
// an album's tracks. Each view opened is stacked on the one shown before it, so that "back"
// retraces the way in; a new search or another mode closes them all.

import { derived, get, writable, type Readable } from 'svelte/store';
import { api } from './api';
import type { CatalogAlbum, CatalogArtist, CatalogTrack } from './types';

export type ArtistView = { kind: 'artist'; id: CatalogArtist['deezer_id']; name: string; albums: CatalogAlbum[] };
export type AlbumView = {
  kind: 'album';
  id: CatalogAlbum['deezer_id'];
  artist: string;
  album: string;
  cover: string;
  state: string;
  tracks: CatalogTrack[];
};
/** One step of the drill-down: an artist's albums or an album's tracks. */
export type Drill = ArtistView | AlbumView;

export interface CatalogDrill {
  /** The view shown in place of the results, if any. */
  drill: Readable<Drill | null>;
  /** What the back button returns to: the artist before, or "results". */
  backLabel: Readable<string>;
  openArtist(artist: CatalogArtist): Promise<void>;
  openAlbum(album: CatalogAlbum): Promise<void>;
  drillBack(): void;
  /** Back to the results: every view closes, and one still loading opens nowhere. */
  clear(): void;
  /** The visit ends: a view still loading opens nowhere. */
  stop(): void;
}

function albumView(a: CatalogAlbum, tracks: CatalogTrack[]): AlbumView {
  return { kind: 'album', id: a.deezer_id, artist: a.artist, album: a.album, cover: a.cover_url, state: a.state, tracks };
}

export function openCatalogDrill(): CatalogDrill {
  const drill = writable<Drill | null>(null);
  const stack = writable<Drill[]>([]);
  // Raised whenever the drill-down closes: an artist or album still loading then has no view to
  // open into.
  let era = 0;
  let stopped = false;
  const stillWanted = (openedIn: number) => !stopped && openedIn === era;

  function show(next: Drill) {
    const shown = get(drill);
    if (shown) stack.update((views) => [...views, shown]);
    drill.set(next);
  }

  return {
    drill,
    backLabel: derived(stack, (views) => {
      const top = views[views.length - 1];
      return top?.kind === 'artist' ? top.name : 'results';
    }),
    async openArtist(a) {
      const openedIn = era;
      const albums = await api.catalogArtist(a.deezer_id, a.name).catch(() => [] as CatalogAlbum[]);
      if (stillWanted(openedIn)) show({ kind: 'artist', id: a.deezer_id, name: a.name, albums: albums ?? [] });
    },
    async openAlbum(a) {
      const openedIn = era;
      const tracks = await api.catalogAlbum(a.deezer_id).catch(() => [] as CatalogTrack[]);
      if (stillWanted(openedIn)) show(albumView(a, tracks ?? []));
    },
    drillBack() {
      const views = get(stack);
      const top = views[views.length - 1];
      if (top) stack.set(views.slice(0, -1));
      drill.set(top ?? null);
    },
    clear() {
      drill.set(null);
      stack.set([]);
      era++;
    },
    stop() {
      stopped = true;
    },
  };
}
