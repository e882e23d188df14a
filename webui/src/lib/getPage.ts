// The Get page's state: the catalogue search with its drill-down into artists and albums, the
// followed artists, the user's get requests and the playlist builder.
//
// The state lives as long as one visit of the page: `openGetPage` loads the requests and follows,
// refreshes the requests every 2 s and whenever the event stream says they changed, and takes
// over a search handed in through `getPrefill`; `close` stops all of that, and a reply that
// arrives after it changes nothing. The next visit opens a fresh state.

import { derived, get, writable, type Readable, type Writable } from 'svelte/store';
import { api } from './api';
import { builderAmount, newlyDone, requestListParts } from './getPageRules';
import { refreshLibrary, requestsVersion } from './library';
import { getPrefill } from './nav';
import { Debounce, SEARCH_PAUSE_MS, SearchSequence } from './searchPacing';
import type {
  CatalogAlbum,
  CatalogArtist,
  CatalogRequest,
  CatalogSearchResult,
  CatalogTrack,
  FollowedArtist,
} from './types';

export type GetMode = 'music' | 'books' | 'create';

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

/** What "Get" on an album sends: the album's identity and cover. */
export type AlbumToGet = Pick<CatalogAlbum, 'deezer_id' | 'artist' | 'album' | 'cover_url'>;

export const REQUESTS_REFRESH_MS = 2000;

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
  builder: {
    prompt: Writable<string>;
    name: Writable<string>;
    size: Writable<string>;
    findNew: Writable<boolean>;
    building: Readable<boolean>;
    builtPlaylistId: Readable<number | null>;
    canBuild: Readable<boolean>;
  };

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

export function openGetPage(): GetPage {
  const mode = writable<GetMode>('music');
  const query = writable('');
  const results = writable<CatalogSearchResult | null>(null);
  const searching = writable(false);
  const drill = writable<Drill | null>(null);
  const drillStack = writable<Drill[]>([]);
  const follows = writable<FollowedArtist[]>([]);
  const requests = writable<CatalogRequest[]>([]);
  const prompt = writable('');
  const name = writable('');
  const size = writable('25');
  const findNew = writable(false);
  const building = writable(false);
  const builtPlaylistId = writable<number | null>(null);

  // Bookkeeping that draws nothing.
  const seenDone = new Set<CatalogRequest['id']>();
  let primed = false;
  let closed = false;
  const searchSeq = new SearchSequence();
  const searchTimer = new Debounce(SEARCH_PAUSE_MS, () => void runSearch());

  // ---- search ----

  async function runSearch() {
    const text = get(query).trim();
    closeDrill();
    if (!text) {
      results.set(null);
      searching.set(false);
      searchSeq.cancel();
      return;
    }
    searching.set(true);
    const latest = searchSeq.begin();
    const reply = await api.catalogSearch(text).catch(() => null);
    if (!latest()) return;
    results.set(reply);
    searching.set(false);
  }

  // ---- drill-down ----

  // Raised whenever the drill-down closes (a new search, another mode): an artist or album still
  // loading then has no view to open into.
  let drillEra = 0;

  function closeDrill() {
    drill.set(null);
    drillStack.set([]);
    drillEra++;
  }

  function show(next: Drill) {
    const shown = get(drill);
    if (shown) drillStack.update((stack) => [...stack, shown]);
    drill.set(next);
  }

  async function openArtist(a: CatalogArtist) {
    const era = drillEra;
    const albums = await api.catalogArtist(a.deezer_id, a.name).catch(() => [] as CatalogAlbum[]);
    if (closed || era !== drillEra) return;
    show({ kind: 'artist', id: a.deezer_id, name: a.name, albums: albums ?? [] });
  }

  async function openAlbum(a: CatalogAlbum) {
    const era = drillEra;
    const tracks = await api.catalogAlbum(a.deezer_id).catch(() => [] as CatalogTrack[]);
    if (closed || era !== drillEra) return;
    show({
      kind: 'album',
      id: a.deezer_id,
      artist: a.artist,
      album: a.album,
      cover: a.cover_url,
      state: a.state,
      tracks: tracks ?? [],
    });
  }

  function drillBack() {
    const stack = get(drillStack);
    const top = stack[stack.length - 1];
    if (top) {
      drillStack.set(stack.slice(0, -1));
      drill.set(top);
    } else {
      drill.set(null);
    }
  }

  // ---- getting and following ----

  async function getTrack(t: CatalogTrack) {
    await api
      .catalogGet({
        kind: 'track',
        deezer_id: t.deezer_id,
        artist: t.artist,
        title: t.title,
        album: t.album,
        cover_url: t.cover_url,
      })
      .catch(() => undefined);
    void refreshRequests();
  }

  async function getAlbum(a: AlbumToGet) {
    await api
      .catalogGet({ kind: 'album', deezer_id: a.deezer_id, artist: a.artist, album: a.album, cover_url: a.cover_url })
      .catch(() => undefined);
    void refreshRequests();
  }

  async function toggleFollow(a: CatalogArtist) {
    if (isFollowed(get(follows), a.deezer_id)) {
      await api.unfollow(a.deezer_id).catch(() => undefined);
      follows.update((list) => list.filter((f) => f.deezer_id !== a.deezer_id));
    } else {
      await api.follow(a.name, a.deezer_id, a.picture_url).catch(() => undefined);
      follows.update((list) => [...list, { deezer_id: a.deezer_id, name: a.name, picture_url: a.picture_url }]);
    }
  }

  // ---- requests ----

  // Refreshes overlap (the timer, the event stream, a get); a reply to an older one that arrives
  // after a newer one would show a request going back a step, so it is dropped.
  let refreshesAsked = 0;
  let refreshShown = 0;

  async function refreshRequests() {
    const n = ++refreshesAsked;
    let list: CatalogRequest[];
    try {
      list = (await api.catalogRequests()) ?? [];
    } catch {
      // Whatever is shown stays (a newer refresh may have answered meanwhile). A first refresh
      // that fails primes nothing, so the next good one counts every done request as new.
      primed = true;
      return;
    }
    if (closed || n < refreshShown) return;
    refreshShown = n;
    requests.set(list);
    // The requests done when the page opened are known, not news.
    if (!primed) {
      newlyDone(list, seenDone);
      primed = true;
      return;
    }
    if (newlyDone(list, seenDone).length > 0) void refreshLibrary().catch(() => undefined);
  }

  async function cancel(r: CatalogRequest) {
    try {
      await api.cancelGet(r.id);
    } catch {
      return;
    }
    void refreshRequests();
  }

  // ---- modes and the builder ----

  function setMode(next: GetMode) {
    mode.set(next);
    if (next !== 'music') {
      query.set('');
      results.set(null);
      closeDrill();
      searching.set(false);
      searchTimer.stop();
      searchSeq.cancel();
    }
  }

  async function build() {
    const text = get(prompt).trim();
    const title = get(name).trim();
    if (get(building) || text === '' || title === '') return;
    building.set(true);
    builtPlaylistId.set(null);
    const { count, minutes } = builderAmount(get(size));
    try {
      const reply = await api.generatePlaylist({ prompt: text, name: title, count, minutes, allow_new: get(findNew) });
      builtPlaylistId.set(reply?.playlist_id ?? null);
      void refreshLibrary().catch(() => undefined);
    } catch {
      // Nothing is shown; the button comes back.
    } finally {
      building.set(false);
    }
  }

  // ---- life of the visit ----

  void refreshRequests();
  api
    .follows()
    .then((list) => {
      if (!closed) follows.set(list ?? []);
    })
    .catch(() => undefined);
  const refreshTimer = setInterval(() => void refreshRequests(), REQUESTS_REFRESH_MS);
  let firstVersion = true;
  const unsubVersion = requestsVersion.subscribe(() => {
    if (firstVersion) {
      firstVersion = false;
      return;
    }
    void refreshRequests();
  });
  const prefill = get(getPrefill);
  if (prefill) {
    getPrefill.set('');
    query.set(prefill);
    void runSearch();
  }

  return {
    mode,
    query,
    results,
    searching,
    nothingFound: derived(
      [results, searching],
      ([r, busy]) => r !== null && !busy && !r.top && !r.tracks?.length && !r.albums?.length && !r.artists?.length,
    ),
    drill,
    backLabel: derived(drillStack, (stack) => {
      const top = stack[stack.length - 1];
      return top?.kind === 'artist' ? top.name : 'results';
    }),
    follows,
    listed: derived(requests, (list) => {
      const parts = requestListParts(list);
      return [...parts.active, ...parts.done];
    }),
    builder: {
      prompt,
      name,
      size,
      findNew,
      building,
      builtPlaylistId,
      canBuild: derived(
        [prompt, name, building],
        ([p, n, busy]) => p.trim() !== '' && n.trim() !== '' && !busy,
      ),
    },
    setMode,
    typeQuery(text: string) {
      query.set(text);
      searchTimer.poke();
    },
    openArtist,
    openAlbum,
    drillBack,
    getTrack,
    getAlbum,
    toggleFollow,
    cancel,
    build,
    close() {
      closed = true;
      clearInterval(refreshTimer);
      searchTimer.stop();
      unsubVersion();
    },
  };
}
