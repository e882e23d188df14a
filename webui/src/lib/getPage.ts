// The Get page's state: the catalogue search with its drill-down into artists and albums, the
// followed artists, the user's get requests and the playlist builder. Each of them has a module
// of its own (catalogSearch, catalogDrill, getRequests, playlistBuilder; the follows are here);
// `openGetPage` puts them together into what the page's components read.
//
// The state lives as long as one visit of the page: `openGetPage` loads the requests and follows,
// refreshes the requests every 2 s and whenever the event stream says they changed, and takes
// over a search handed in through `getPrefill`; `close` stops all of that, and a reply that
// arrives after it changes nothing. The next visit opens a fresh state.

import { get, writable, type Readable } from 'svelte/store';
import { api } from './api';
import { openCatalogDrill, type Drill } from './catalogDrill';
import { openCatalogSearch } from './catalogSearch';
import { openGetRequests, type AlbumToGet } from './getRequests';
import { getPrefill } from './nav';
import { openPlaylistBuilder, type BuilderState } from './playlistBuilder';
import type { CatalogAlbum, CatalogArtist, CatalogRequest, CatalogSearchResult, CatalogTrack, FollowedArtist } from './types';

export type { AlbumView, ArtistView, Drill } from './catalogDrill';
export type { AlbumToGet } from './getRequests';
export { REQUESTS_REFRESH_MS } from './getRequests';

export type GetMode = 'music' | 'books' | 'create';

export interface GetPage {
  mode: Readable<GetMode>;
  query: Readable<string>;
  results: Readable<CatalogSearchResult | null>;
  searching: Readable<boolean>;
  /** A search answered with no row of any kind. */
  nothingFound: Readable<boolean>;
  /** The drill-down view shown in place of the results, if any. */
  drill: Readable<Drill | null>;
  /** What the back button of the drill-down returns to: the artist before, or "results". */
  backLabel: Readable<string>;
  follows: Readable<FollowedArtist[]>;
  /** "Your requests" as listed: the unfinished ones, then the latest done. */
  listed: Readable<CatalogRequest[]>;
  builder: BuilderState;

  setMode(mode: GetMode): void;
  /** The search text changed: the search runs once the typing pauses. */
  typeQuery(text: string): void;
  openArtist(artist: CatalogArtist): Promise<void>;
  openAlbum(album: CatalogAlbum): Promise<void>;
  drillBack(): void;
  getTrack(track: CatalogTrack): Promise<void>;
  getAlbum(album: AlbumToGet): Promise<void>;
  toggleFollow(artist: CatalogArtist): Promise<void>;
  cancel(request: CatalogRequest): Promise<void>;
  build(): Promise<void>;
  close(): void;
}

export function isFollowed(follows: readonly FollowedArtist[], id: CatalogArtist['deezer_id']): boolean {
  return follows.some((f) => f.deezer_id === id);
}

/** The followed artists, loaded as the page opens; a follow or unfollow shows at once. */
function openFollows() {
  const follows = writable<FollowedArtist[]>([]);
  let stopped = false;
  api
    .follows()
    .then((list) => {
      if (!stopped) follows.set(list ?? []);
    })
    .catch(() => undefined);

  async function toggleFollow(a: CatalogArtist) {
    if (isFollowed(get(follows), a.deezer_id)) {
      await api.unfollow(a.deezer_id).catch(() => undefined);
      follows.update((list) => list.filter((f) => f.deezer_id !== a.deezer_id));
    } else {
      await api.follow(a.name, a.deezer_id, a.picture_url).catch(() => undefined);
      follows.update((list) => [...list, { deezer_id: a.deezer_id, name: a.name, picture_url: a.picture_url }]);
    }
  }

  return {
    follows,
    toggleFollow,
    stop() {
      stopped = true;
    },
  };
}

export function openGetPage(): GetPage {
  const mode = writable<GetMode>('music');
  const drill = openCatalogDrill();
  const search = openCatalogSearch(drill.clear);
  const requests = openGetRequests();
  const follows = openFollows();
  const { builder, build } = openPlaylistBuilder();

  const prefill = get(getPrefill);
  if (prefill) {
    getPrefill.set('');
    void search.searchNow(prefill);
  }

  return {
    mode,
    query: search.query,
    results: search.results,
    searching: search.searching,
    nothingFound: search.nothingFound,
    drill: drill.drill,
    backLabel: drill.backLabel,
    follows: follows.follows,
    listed: requests.listed,
    builder,
    setMode(next) {
      mode.set(next);
      if (next === 'music') return;
      search.clear();
      drill.clear();
    },
    typeQuery: search.typeQuery,
    openArtist: drill.openArtist,
    openAlbum: drill.openAlbum,
    drillBack: drill.drillBack,
    getTrack: requests.getTrack,
    getAlbum: requests.getAlbum,
    toggleFollow: follows.toggleFollow,
    cancel: requests.cancel,
    build,
    close() {
      requests.stop();
      search.stop();
      drill.stop();
      follows.stop();
    },
  };
}
