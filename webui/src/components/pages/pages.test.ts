import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, type Component } from 'svelte';
import { get } from 'svelte/store';
import GetPage from './GetPage.svelte';
import BookSearch from './BookSearch.svelte';
import SettingsPage from './SettingsPage.svelte';
import StatsPage from './StatsPage.svelte';
import NotificationsPage from './NotificationsPage.svelte';
import DislikedPage from './DislikedPage.svelte';
import { byText, click, empty, fakeFetch, json, render, settle, texts, track, type } from '../../test/fixtures.svelte';
import { api } from '../../lib/api';
import { notifications, rateTrack, refreshLibrary, refreshNotifications, requestsVersion, username } from '../../lib/library';
import { getPrefill, view } from '../../lib/nav';
import type { BookDetail, BookSummary, CatalogRequest, CatalogSearchResult, CatalogTrack } from '../../lib/types';

vi.mock(import('../../lib/api'), async (original) => {
  const real = await original();
  const none = async () => undefined;
  return {
    ...real,
    artUrl: vi.fn(async (id: number) => `/api/art/${id}?s=sig`),
    ensureArtKey: vi.fn(async () => 'key'),
    api: {
      ...real.api,
      catalogSearch: vi.fn(),
      catalogArtist: vi.fn(async () => []),
      catalogAlbum: vi.fn(async () => []),
      catalogGet: vi.fn(none),
      catalogRequests: vi.fn(async () => []),
      cancelGet: vi.fn(none),
      follows: vi.fn(async () => []),
      follow: vi.fn(none),
      unfollow: vi.fn(none),
      generatePlaylist: vi.fn(async () => ({ playlist_id: 9 })),
      bookSearch: vi.fn(async () => []),
      bookDetail: vi.fn(),
      bookSeries: vi.fn(),
      bookGet: vi.fn(none),
      setPreferences: vi.fn(none),
      listeningTime: vi.fn(),
      top: vi.fn(),
      onThisDay: vi.fn(async () => []),
      wrapped: vi.fn(),
      markNotificationRead: vi.fn(none),
      markAllNotificationsRead: vi.fn(none),
      disliked: vi.fn(async () => []),
    },
  };
});
vi.mock(import('../../lib/library'), async (original) => ({
  ...(await original()),
  refreshLibrary: vi.fn(async () => undefined),
  refreshNotifications: vi.fn(async () => undefined),
  rateTrack: vi.fn(async () => undefined),
}));

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function song(id: number, extra: Partial<CatalogTrack> = {}): CatalogTrack {
  return { deezer_id: id, title: `Tune ${id}`, artist: 'Aurora Vale', album: 'Glass Orchard', cover_url: '', state: 'new', ...extra };
}

function result(extra: Partial<CatalogSearchResult> = {}): CatalogSearchResult {
  return { top: null, tracks: [], albums: [], artists: [], ...extra };
}

function req(id: number, state: string, extra: Partial<CatalogRequest> = {}): CatalogRequest {
  return {
    id,
    kind: 'track',
    title: `Song ${id}`,
    album: '',
    artist: 'Aurora Vale',
    cover_url: '',
    state: state as CatalogRequest['state'],
    progress: state === 'done' ? 100 : 0,
    queue_position: '',
    detail: '',
    songs: [],
    ...extra,
  };
}

let page: ReturnType<typeof render> | null = null;
function mount<P extends Record<string, unknown>>(c: Component<P>) {
  page = render(c);
  return page.target;
}

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  getPrefill.set('');
  vi.mocked(api.catalogRequests).mockResolvedValue([]);
  vi.mocked(api.follows).mockResolvedValue([]);
  vi.mocked(api.catalogSearch).mockResolvedValue(result());
});
afterEach(() => {
  page?.destroy();
  page = null;
  delete window.__KELVO_SHELL__;
});

const searchBox = (root: HTMLElement) => root.querySelector<HTMLInputElement>('.search input')!;

describe('GetPage search', () => {
  it('sends one search per pause in typing and drops a reply to an older text', async () => {
    const first = deferred<CatalogSearchResult>();
    const second = deferred<CatalogSearchResult>();
    vi.mocked(api.catalogSearch).mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const root = mount(GetPage);
    await settle();
    type(searchBox(root), 'a');
    type(searchBox(root), 'au');
    type(searchBox(root), 'aur');
    await sleep(400);
    expect(vi.mocked(api.catalogSearch).mock.calls).toEqual([['aur']]);
    type(searchBox(root), ' aurora ');
    await sleep(400);
    expect(vi.mocked(api.catalogSearch).mock.calls[1]).toEqual(['aurora']);
    second.resolve(result({ tracks: [song(2, { title: 'New Reply' })] }));
    await settle();
    first.resolve(result({ tracks: [song(1, { title: 'Stale Reply' })] }));
    await settle();
    expect(texts(root, '.results .title')).toEqual(['New Reply']);
  });

  it('a cleared or blank box sends nothing and drops the reply still out', async () => {
    const out = deferred<CatalogSearchResult>();
    vi.mocked(api.catalogSearch).mockReturnValueOnce(out.promise);
    const root = mount(GetPage);
    type(searchBox(root), 'aur');
    await sleep(400);
    type(searchBox(root), '   ');
    await sleep(400);
    out.resolve(result({ tracks: [song(1)] }));
    await settle();
    expect(api.catalogSearch).toHaveBeenCalledTimes(1);
    expect(root.querySelector('.results')).toBeNull();
    expect(root.textContent).not.toContain('Nothing found for that.');
  });

  it('shows the sections with their buttons, and "Nothing found" for an empty reply', async () => {
    vi.mocked(api.catalogSearch).mockResolvedValueOnce(
      result({
        top: song(1, { title: 'Top Tune', state: 'in_pool', cover_url: '' }),
        tracks: [song(2, { state: 'have' }), song(3, { album: '' })],
        albums: [{ deezer_id: 20, album: 'Glass Orchard', artist: 'Aurora Vale', cover_url: 'c', state: 'new' }],
        artists: [{ deezer_id: 30, name: 'Aurora Vale', picture_url: '', album_count: 4 }],
      }),
    );
    const root = mount(GetPage);
    getPrefill.set(''); // the page took no prefill
    type(searchBox(root), 'aurora');
    await sleep(400);
    await settle();
    expect(texts(root, '.results .section')).toEqual(['Top result', 'Songs', 'Albums', 'Artists']);
    expect(root.querySelector('.top img')).toBeNull();
    expect(texts(root, '.top .sub')).toEqual(['Aurora Vale · Glass Orchard']);
    expect(texts(root, '.results .get')).toEqual(['Instant', 'In library', 'Get', 'Get']);
    expect([...root.querySelectorAll<HTMLButtonElement>('.results .get')].map((b) => b.disabled)).toEqual([false, true, false, false]);
    expect(texts(root, '.results .row .sub')).toContain('Aurora Vale');
    expect(texts(root, '.results .row .sub')).toContain('4 albums');
    click(byText(root, '.results .get', 'Instant'));
    await settle();
    expect(api.catalogGet).toHaveBeenCalledWith({
      kind: 'track',
      deezer_id: 1,
      artist: 'Aurora Vale',
      title: 'Top Tune',
      album: 'Glass Orchard',
      cover_url: '',
    });
    type(searchBox(root), 'zzz');
    await sleep(400);
    await settle();
    expect(root.textContent).toContain('Nothing found for that.');
  });

  it('a prefill searches at once and is taken only once', async () => {
    getPrefill.set('glass');
    mount(GetPage);
    await settle();
    expect(api.catalogSearch).toHaveBeenCalledWith('glass');
    expect(get(getPrefill)).toBe('');
  });
});

describe('GetPage drill-down and follows', () => {
  it('goes from an artist to an album and back, with the back labels', async () => {
    vi.mocked(api.catalogSearch).mockResolvedValue(
      result({ artists: [{ deezer_id: 30, name: 'Aurora Vale', picture_url: 'p', album_count: 2 }] }),
    );
    vi.mocked(api.catalogArtist).mockResolvedValue([
      { deezer_id: 20, album: 'Glass Orchard', artist: 'Aurora Vale', cover_url: '', state: 'have' },
    ]);
    vi.mocked(api.catalogAlbum).mockResolvedValue([song(1, { state: 'have' }), song(2)]);
    const root = mount(GetPage);
    type(searchBox(root), 'aurora');
    await sleep(400);
    await settle();
    click(root.querySelector('.results .link'));
    await settle();
    expect(api.catalogArtist).toHaveBeenCalledWith(30, 'Aurora Vale');
    expect(root.querySelector('.drill .back')?.textContent).toBe('‹ Back to results');
    expect(texts(root, '.drill .section')).toEqual(['Aurora Vale — albums']);
    click(root.querySelector('.drill .link'));
    await settle();
    expect(root.querySelector('.drill .back')?.textContent).toBe('‹ Back to Aurora Vale');
    const whole = byText(root, '.drill .get', 'Get whole album') as HTMLButtonElement;
    expect(whole.disabled).toBe(true);
    expect(texts(root, '.drill .track .num')).toEqual(['1', '2']);
    expect(texts(root, '.drill .track .get')).toEqual(['In library', 'Get']);
    click(root.querySelector('.drill .back'));
    expect(texts(root, '.drill .section')).toEqual(['Aurora Vale — albums']);
    click(root.querySelector('.drill .back'));
    expect(root.querySelector('.drill')).toBeNull();
    expect(texts(root, '.results .section')).toEqual(['Artists']);
  });

  it('follows and unfollows, changing the button even when the call fails', async () => {
    vi.mocked(api.follows).mockResolvedValue([{ deezer_id: 31, name: 'Basalt Choir', picture_url: '' }]);
    vi.mocked(api.catalogSearch).mockResolvedValue(
      result({
        artists: [
          { deezer_id: 30, name: 'Aurora Vale', picture_url: 'p', album_count: 2 },
          { deezer_id: 31, name: 'Basalt Choir', picture_url: '', album_count: 1 },
        ],
      }),
    );
    vi.mocked(api.follow).mockRejectedValueOnce(new Error('500 on /follows'));
    const root = mount(GetPage);
    type(searchBox(root), 'a');
    await sleep(400);
    await settle();
    expect(texts(root, '.follow')).toEqual(['Follow', 'Following ✓']);
    click(root.querySelectorAll('.follow')[0]);
    await settle();
    expect(api.follow).toHaveBeenCalledWith('Aurora Vale', 30, 'p');
    click(root.querySelectorAll('.follow')[1]);
    await settle();
    expect(api.unfollow).toHaveBeenCalledWith(31);
    expect(texts(root, '.follow')).toEqual(['Following ✓', 'Follow']);
  });

  it('an artist or album still loading when the mode changes or a new search runs opens nowhere', async () => {
    vi.mocked(api.catalogSearch).mockResolvedValue(
      result({
        albums: [{ deezer_id: 20, album: 'Glass Orchard', artist: 'Aurora Vale', cover_url: '', state: 'new' }],
        artists: [{ deezer_id: 30, name: 'Aurora Vale', picture_url: 'p', album_count: 2 }],
      }),
    );
    const artist = deferred<never[]>();
    const album = deferred<never[]>();
    vi.mocked(api.catalogArtist).mockReturnValueOnce(artist.promise);
    vi.mocked(api.catalogAlbum).mockReturnValueOnce(album.promise);
    const root = mount(GetPage);
    type(searchBox(root), 'aurora');
    await sleep(400);
    await settle();
    // The results list the album, then the artist.
    const links = () => root.querySelectorAll('.results .link');
    click(links()[1]);
    click(byText(root, '.mode', 'Create'));
    artist.resolve([]);
    await settle();
    expect(root.querySelector('.drill')).toBeNull();
    click(byText(root, '.mode', 'Music'));
    type(searchBox(root), 'aurora vale');
    await sleep(400);
    await settle();
    click(links()[0]);
    type(searchBox(root), 'basalt');
    await sleep(400);
    album.resolve([]);
    await settle();
    expect(root.querySelector('.drill')).toBeNull();
  });

  it('switching to another mode and back empties the search', async () => {
    vi.mocked(api.catalogSearch).mockResolvedValue(result({ tracks: [song(1)] }));
    const root = mount(GetPage);
    type(searchBox(root), 'aurora');
    await sleep(400);
    await settle();
    click(byText(root, '.mode', 'Books'));
    expect(root.querySelector('input[placeholder="Book, author, or series"]')).not.toBeNull();
    click(byText(root, '.mode', 'Music'));
    expect(searchBox(root).value).toBe('');
    expect(root.querySelector('.results')).toBeNull();
  });
});

describe('GetPage requests', () => {
  it('shows each state with its parts, and at most five done requests', async () => {
    const album = { kind: 'album' as const, album: 'Night Ferry', songs: [{ name: 'One', done: true }, { name: 'Two', done: false }] };
    vi.mocked(api.catalogRequests).mockResolvedValue([
      req(1, 'queued', { queue_position: 3 }),
      req(2, 'downloading', { ...album, progress: 40 }),
      req(3, 'importing', { ...album, progress: 100 }),
      req(4, 'failed', { detail: 'no source', progress: 100 }),
      req(5, 'done', { ...album }),
      req(6, 'done'),
      req(7, 'done', { progress: 90 }),
      req(8, 'done'),
      req(9, 'done'),
      req(10, 'done'),
      req(11, 'cancelled', { progress: 100 }),
    ]);
    const root = mount(GetPage);
    await settle();
    const rows = [...root.querySelectorAll<HTMLElement>('.request')];
    expect(rows.map((r) => r.querySelector('.status')?.textContent?.trim())).toEqual([
      'Queued — 3 ahead',
      'Downloading 40%',
      'Adding to library…',
      'Failed: no source',
      'In your library',
      'In your library',
      'In your library',
      'In your library',
      'In your library',
    ]);
    expect(rows.map((r) => r.querySelector('.title')?.textContent)).toEqual([
      'Song 1', 'Night Ferry', 'Night Ferry', 'Song 4', 'Night Ferry', 'Song 6', 'Song 7', 'Song 8', 'Song 9',
    ]);
    expect(rows.map((r) => !!r.querySelector('.cancel'))).toEqual([true, true, false, false, false, false, false, false, false]);
    expect(rows.map((r) => !!r.querySelector('.progress'))).toEqual([false, true, true, false, false, false, false, false, false]);
    expect(rows.map((r) => !!r.querySelector('.songs'))).toEqual([false, true, true, false, false, false, false, false, false]);
    expect(rows[1].querySelector<HTMLElement>('.progress > i')?.style.width).toBe('40%');
    expect(texts(rows[1], '.songs li')).toEqual(['✓ One', '· Two']);
    expect(rows[3].querySelector('.status.failed')).not.toBeNull();
    expect(rows[4].querySelector('.status.done')).not.toBeNull();
    expect(rows[0].querySelector('.cancel')?.getAttribute('title')).toBe('Cancel');
  });

  it('reloads the library once when requests newly reach done, never for the ones done at opening', async () => {
    vi.mocked(api.catalogRequests).mockResolvedValue([req(1, 'done'), req(2, 'downloading'), req(3, 'queued')]);
    mount(GetPage);
    await settle();
    requestsVersion.update((n) => n + 1);
    await settle();
    expect(refreshLibrary).not.toHaveBeenCalled();
    vi.mocked(api.catalogRequests).mockResolvedValue([req(1, 'done'), req(2, 'done'), req(3, 'done')]);
    requestsVersion.update((n) => n + 1);
    await settle();
    expect(refreshLibrary).toHaveBeenCalledTimes(1);
    requestsVersion.update((n) => n + 1);
    await settle();
    expect(refreshLibrary).toHaveBeenCalledTimes(1);
  });

  it('a reply that arrives after a newer one is dropped, so no request goes back a step', async () => {
    vi.mocked(api.catalogRequests).mockResolvedValue([req(1, 'importing', { progress: 100 })]);
    const root = mount(GetPage);
    await settle();
    const older = deferred<CatalogRequest[]>();
    vi.mocked(api.catalogRequests).mockReturnValueOnce(older.promise).mockResolvedValueOnce([req(1, 'done')]);
    requestsVersion.update((n) => n + 1);
    requestsVersion.update((n) => n + 1);
    await settle();
    const status = () => root.querySelector('.request .status')?.textContent?.trim();
    expect(status()).toBe('In your library');
    older.resolve([req(1, 'importing', { progress: 100 })]);
    await settle();
    expect(status()).toBe('In your library');
    expect(root.querySelector('.request .progress')).toBeNull();
  });

  it('a refresh that fails leaves the list a refresh started before it showed', async () => {
    vi.mocked(api.catalogRequests).mockResolvedValue([req(1, 'queued')]);
    const root = mount(GetPage);
    await settle();
    const older = deferred<CatalogRequest[]>();
    const newer = deferred<CatalogRequest[]>();
    vi.mocked(api.catalogRequests).mockReturnValueOnce(older.promise).mockReturnValueOnce(newer.promise);
    requestsVersion.update((n) => n + 1);
    requestsVersion.update((n) => n + 1);
    older.resolve([req(1, 'downloading', { progress: 40 })]);
    await settle();
    const status = () => root.querySelector('.request .status')?.textContent?.trim();
    expect(status()).toBe('Downloading 40%');
    newer.reject(new Error('502 on /catalog/requests'));
    await settle();
    expect(status()).toBe('Downloading 40%');
  });

  it('a first refresh that fails primes nothing, so the next one counts every done request', async () => {
    vi.mocked(api.catalogRequests).mockRejectedValueOnce(new Error('502 on /catalog/requests'));
    mount(GetPage);
    await settle();
    vi.mocked(api.catalogRequests).mockResolvedValue([req(1, 'done')]);
    requestsVersion.update((n) => n + 1);
    await settle();
    expect(refreshLibrary).toHaveBeenCalledTimes(1);
  });

  it('refreshes every 2 s while open, and cancel refreshes only when it succeeded', async () => {
    vi.mocked(api.catalogRequests).mockResolvedValue([req(1, 'queued')]);
    const root = mount(GetPage);
    await settle();
    const before = vi.mocked(api.catalogRequests).mock.calls.length;
    await sleep(2100);
    expect(vi.mocked(api.catalogRequests).mock.calls.length).toBe(before + 1);
    vi.mocked(api.cancelGet).mockRejectedValueOnce(new Error('409 on /catalog/requests/1'));
    click(root.querySelector('.cancel'));
    await settle();
    expect(api.cancelGet).toHaveBeenCalledWith(1);
    expect(vi.mocked(api.catalogRequests).mock.calls.length).toBe(before + 1);
    click(root.querySelector('.cancel'));
    await settle();
    expect(vi.mocked(api.catalogRequests).mock.calls.length).toBe(before + 2);
    page!.destroy();
    page = null;
    const after = vi.mocked(api.catalogRequests).mock.calls.length;
    await sleep(2100);
    expect(vi.mocked(api.catalogRequests).mock.calls.length).toBe(after);
  });
});

describe('GetPage playlist builder', () => {
  it('sends the size as count or minutes and says where the playlist went', async () => {
    const root = mount(GetPage);
    click(byText(root, '.mode', 'Create'));
    const build = root.querySelector<HTMLButtonElement>('.build')!;
    expect(build.textContent?.trim()).toBe('Build playlist');
    expect(build.disabled).toBe(true);
    const [promptBox, nameBox] = root.querySelectorAll<HTMLInputElement>('.builder input.text-box');
    expect(promptBox.placeholder).toBe('What should it feel like? e.g. "rainy 90s r&b"');
    type(promptBox, '  rainy evening  ');
    expect(build.disabled).toBe(true);
    type(nameBox, '   ');
    expect(build.disabled).toBe(true);
    type(nameBox, ' Drizzle ');
    expect(build.disabled).toBe(false);
    const select = root.querySelector<HTMLSelectElement>('.builder select')!;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      '15 songs', '25 songs', '40 songs', '~30 minutes', '~1 hour', '~2 hours',
    ]);
    expect(select.value).toBe('25');
    select.value = 'min60';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    const check = root.querySelector<HTMLInputElement>('.builder input[type="checkbox"]')!;
    check.checked = true;
    check.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    click(build);
    await settle();
    expect(api.generatePlaylist).toHaveBeenCalledWith({
      prompt: 'rainy evening',
      name: 'Drizzle',
      count: null,
      minutes: 60,
      allow_new: true,
    });
    expect(refreshLibrary).toHaveBeenCalledTimes(1);
    expect(root.querySelector('.built')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(
      "Built! It's in your playlists — new songs are still streaming in.",
    );
    select.value = '40';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    check.checked = false;
    check.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    click(build);
    await settle();
    expect(vi.mocked(api.generatePlaylist).mock.calls[1][0]).toMatchObject({ count: 40, minutes: null, allow_new: false });
    expect(root.querySelector('.built')?.textContent?.replace(/\s+/g, ' ').trim()).toBe("Built! It's in your playlists.");
  });
});

describe('BookSearch', () => {
  const summary = (asin: string, extra: Partial<BookSummary> = {}): BookSummary => ({
    asin,
    title: `Book ${asin}`,
    authors: 'Iris Calder',
    narrators: '',
    series_name: '',
    series_position: '',
    cover_url: '',
    owned: false,
    ...extra,
  });
  const detail = (asin: string, extra: Partial<BookDetail> = {}): BookDetail => ({
    ...summary(asin),
    description: '',
    series_asin: '',
    ...extra,
  });

  it('labels results, opens a detail with its series and gets the next one up', async () => {
    vi.mocked(api.bookSearch).mockResolvedValue([
      summary('A1', { title: 'The Long Orbit', series_name: 'Orbit', series_position: 2, narrators: 'Ray Holt' }),
      summary('A9', { title: 'Salt Roads', owned: true }),
    ]);
    vi.mocked(api.bookDetail).mockImplementation(async (asin) =>
      asin === 'A1'
        ? detail('A1', { title: 'The Long Orbit', series_name: 'Orbit', series_position: 2, series_asin: 'S1', narrators: 'Ray Holt' })
        : detail(asin, { title: 'The Last Orbit', series_asin: 'S1' }),
    );
    vi.mocked(api.bookSeries).mockResolvedValue({
      series_name: 'Orbit',
      next_unowned_asin: 'A3',
      entries: [
        summary('A0', { title: 'The First Orbit', series_position: 1, owned: true }),
        summary('A1', { title: 'The Long Orbit', series_position: 2, owned: true }),
        summary('A3', { title: 'The Last Orbit', series_position: 3 }),
      ],
    });
    const root = mount(BookSearch);
    type(searchBox(root), 'orbit');
    await sleep(400);
    await settle();
    expect(texts(root, '.results .title')).toEqual(['The Long Orbit · Orbit #2', 'Salt Roads']);
    expect(texts(root, '.results .sub')).toEqual(['Iris Calder · Ray Holt', 'Iris Calder']);
    expect(texts(root, '.results .get')).toEqual(['Get', 'Owned']);

    click(root.querySelector('.results .link'));
    await settle();
    expect(root.querySelector('.back')?.textContent).toBe('‹ Back to results');
    expect(root.querySelector('.kicker')?.textContent).toBe('Audiobook · Orbit #2');
    expect(root.querySelector('.head .sub')?.textContent?.trim()).toBe('Iris Calder · Narrated by Ray Holt');
    expect(root.querySelector('.get.wide')?.textContent).toBe('Get audiobook');
    expect(texts(root, '.row .title')).toEqual(['1. The First Orbit', '2. The Long Orbit', '3. The Last Orbit']);
    expect(texts(root, '.row .sub')).toEqual(['Iris Calder', 'Iris Calder', 'Iris Calder · next up']);
    expect(root.querySelectorAll('.row.next')).toHaveLength(1);

    const got = deferred<undefined>();
    vi.mocked(api.bookGet).mockReturnValueOnce(got.promise as Promise<void>);
    click(root.querySelectorAll('.row .get')[2]);
    expect(texts(root, '.row .get')[2]).toBe('…');
    got.resolve(undefined);
    await settle();
    expect(api.bookGet).toHaveBeenCalledWith({ asin: 'A3', title: 'The Last Orbit', author: 'Iris Calder' });
    expect(texts(root, '.row .get')[2]).toBe('Owned');
    expect(root.querySelectorAll('.row.next')).toHaveLength(0);

    click(root.querySelectorAll('.row .link')[2]);
    await settle();
    expect(root.querySelector('.back')?.textContent).toBe('‹ Back to The Long Orbit');
    click(root.querySelector('.back'));
    expect(root.querySelector('.book-title')?.textContent).toBe('The Long Orbit');
    click(root.querySelector('.back'));
    expect(texts(root, '.results .title')).toHaveLength(2);
  });

  it('shows "No books found." for a failed search and nothing while the box is blank', async () => {
    vi.mocked(api.bookSearch).mockRejectedValue(new Error('502 on /books/search'));
    const root = mount(BookSearch);
    type(searchBox(root), 'nothing');
    await sleep(400);
    await settle();
    expect(root.textContent).toContain('No books found.');
    type(searchBox(root), '');
    expect(root.textContent).not.toContain('No books found.');
  });
});

describe('SettingsPage', () => {
  const swatch = (root: HTMLElement, colour: string) => root.querySelector<HTMLElement>(`.swatch[title="${colour}"]`)!;

  it('outlines the stored accent written in capitals, and sets, stores and saves a new one', async () => {
    localStorage.setItem('kelvo.accent', '#4D96FF');
    const root = mount(SettingsPage);
    expect(root.querySelectorAll('.swatch:not(.custom)')).toHaveLength(16);
    expect([...root.querySelectorAll('.swatch.chosen')].map((el) => el.getAttribute('title'))).toEqual(['#4d96ff']);
    expect(root.querySelector('.custom .plus')).not.toBeNull();
    const save = deferred<undefined>();
    vi.mocked(api.setPreferences).mockReturnValueOnce(save.promise as Promise<void>);
    click(swatch(root, '#6bcb77'));
    expect(document.documentElement.style.getPropertyValue('--accent')).toBe('#6bcb77');
    expect(localStorage.getItem('kelvo.accent')).toBe('#6bcb77');
    expect(api.setPreferences).toHaveBeenCalledWith({ accent: '#6bcb77' });
    expect(root.querySelector('.saving')?.textContent).toBe('Saving…');
    save.resolve(undefined);
    await settle();
    expect(root.querySelector('.saving')).toBeNull();
    const picker = root.querySelector<HTMLInputElement>('.custom input[type="color"]')!;
    picker.value = '#123abc';
    picker.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    await settle();
    expect(api.setPreferences).toHaveBeenLastCalledWith({ accent: '#123abc' });
    expect(root.querySelector('.custom.chosen')).not.toBeNull();
    expect(root.querySelector('.custom .plus')).toBeNull();
  });

  it('fills the custom swatch with a stored colour that is no swatch', () => {
    localStorage.setItem('kelvo.accent', '#ABCDEF');
    const root = mount(SettingsPage);
    const custom = root.querySelector<HTMLElement>('.custom')!;
    expect(custom.classList.contains('chosen')).toBe(true);
    expect(custom.style.background).toBe('rgb(171, 205, 239)');
    expect(custom.getAttribute('title')).toBe('Custom colour');
    expect(root.querySelector('.swatch.chosen:not(.custom)')).toBeNull();
  });

  it('outside the desktop shell shows neither output nor pop-ups and asks the player nothing', async () => {
    const { seen } = fakeFetch({});
    username.set('sam');
    const root = mount(SettingsPage);
    await settle();
    expect(seen).toHaveLength(0);
    expect(texts(root, '.section')).toEqual(['Accent colour', 'Library', 'Account', 'App']);
    expect(root.textContent).toContain('Signed in as sam');
    expect(root.querySelector('.version')?.textContent).toBe('v0.7.0');
    click(byText(root, '.line .pill', 'Open'));
    expect(get(view)).toEqual({ kind: 'disliked' });
    click(root.querySelectorAll('.line .pill')[1]);
    expect(get(view)).toEqual({ kind: 'stats' });
  });

  it('in the desktop shell lists the devices and posts a choice, and keeps the switches', async () => {
    window.__KELVO_SHELL__ = true;
    const { seen } = fakeFetch(
      {
        'GET /player/devices': json({ current: 'hw:1', devices: ['hw:0', 'hw:1'] }),
        'POST /player/devices': empty(),
      },
      'http://127.0.0.1:17600',
    );
    localStorage.setItem('kelvo.notifyClickable', '0');
    const root = mount(SettingsPage);
    await settle();
    expect(texts(root, '.section')).toEqual(['Accent colour', 'Audio output', 'Library', 'Pop-ups', 'Account', 'App']);
    const select = root.querySelector<HTMLSelectElement>('select.device')!;
    expect([...select.options].map((o) => o.textContent)).toEqual(['System default', 'hw:0', 'hw:1']);
    expect(select.value).toBe('hw:1');
    select.value = '';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    const post = seen.find((r) => r.method === 'POST')!;
    expect(post.url).toBe('http://127.0.0.1:17600/player/devices');
    expect(post.body).toEqual({ name: '' });
    expect(post.headers.has('content-type')).toBe(false);
    expect(post.headers.has('authorization')).toBe(false);

    const switches = [...root.querySelectorAll<HTMLButtonElement>('.switch')];
    expect(switches.map((s) => s.getAttribute('aria-checked'))).toEqual(['true', 'false']);
    click(switches[0]);
    expect(localStorage.getItem('kelvo.notifyPopups')).toBe('0');
    expect(localStorage.getItem('kelvo.notifyClickable')).toBe('0');
    expect(switches[1].disabled).toBe(true);
    expect(switches[1].closest('.line')?.classList.contains('dim')).toBe(true);
  });

  it('hides the audio output for an empty device list', async () => {
    window.__KELVO_SHELL__ = true;
    fakeFetch({ 'GET /player/devices': json({ devices: [] }) }, 'http://127.0.0.1:17600');
    const root = mount(SettingsPage);
    await settle();
    expect(texts(root, '.section')).not.toContain('Audio output');
    expect(texts(root, '.section')).toContain('Pop-ups');
  });
});

describe('StatsPage', () => {
  beforeEach(() => {
    vi.mocked(api.listeningTime).mockResolvedValue({ total_seconds: 5400, counted_plays: 12, distinct_tracks: 9, distinct_artists: 4 });
    vi.mocked(api.top).mockImplementation(async (metric) =>
      metric === 'artists'
        ? [{ name: 'Aurora Vale', plays: 8, seconds: 360_000 }]
        : [
            { name: 'Glass', plays: 5, track_id: 3 },
            { name: 'Loose', plays: 2, track_id: '' as unknown as number },
          ],
    );
    vi.mocked(api.onThisDay).mockResolvedValue([
      { year: 2024, title: 'Glass', artist: 'Aurora Vale', plays: 3 },
      { year: 2023, plays: 0 },
    ]);
    vi.mocked(api.wrapped).mockResolvedValue({
      year: 2026,
      total_seconds: 359_999,
      counted_plays: 40,
      skip_rate: 0.125,
      top_artists: [{ name: 'Aurora Vale' }],
    });
  });

  it('shows the totals, the top lists, on this day and the year so far', async () => {
    const root = mount(StatsPage);
    await settle();
    expect(api.top).toHaveBeenCalledWith('artists', '4w', 10);
    expect(api.wrapped).toHaveBeenCalledWith(new Date().getFullYear());
    expect(texts(root, '.card .big')).toEqual(['1.5', '12', '9', '4']);
    expect(texts(root, '.card .label')).toEqual(['hours listened', 'plays', 'different songs', 'artists']);
    expect(texts(root, '.column .right')).toEqual(['8 plays · 100 hr', '5 plays', '2 plays']);
    const songRows = root.querySelectorAll('.column')[1].querySelectorAll('.row');
    expect(songRows[0].querySelector('.art')).not.toBeNull();
    expect(songRows[1].querySelector('.art')).toBeNull();
    expect(texts(root, '.wide .section')).toEqual(['On this day', '2026 so far']);
    expect(texts(root, '.wide .right')).toEqual(['3 plays that day']);
    expect(root.querySelector('.year-line')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(
      '100.0 hours · 40 plays · skip rate 13% · most played: Aurora Vale',
    );
  });

  it('sends the chosen period to all three calls and hides an empty year', async () => {
    vi.mocked(api.wrapped).mockResolvedValue({ year: 2026, total_seconds: 0, counted_plays: 0, skip_rate: 0, top_artists: [] });
    vi.mocked(api.top).mockResolvedValue([]);
    const root = mount(StatsPage);
    await settle();
    click(byText(root, '.tab', 'All time'));
    await settle();
    expect(api.listeningTime).toHaveBeenLastCalledWith('all');
    expect(api.top).toHaveBeenCalledWith('artists', 'all', 10);
    expect(api.top).toHaveBeenCalledWith('tracks', 'all', 10);
    expect(root.querySelector('.tab.on')?.textContent).toBe('All time');
    expect(texts(root, '.empty')).toEqual(['Nothing in this period yet.', 'Nothing in this period yet.']);
    expect(texts(root, '.wide .section')).not.toContain('2026 so far');
  });
});

describe('NotificationsPage', () => {
  it('marks an unread item read, sends nothing for a read one, and hides "Mark all read" at 0 unread', async () => {
    const now = Date.now();
    notifications.set({
      unread: 1,
      items: [
        { id: 1, kind: 'discovery', title: 'Fresh picks', body: 'Ten new songs', created_at: new Date(now - 90 * 60_000).toISOString(), read: false },
        { id: 2, kind: 'app_update', title: 'Updated', body: '', created_at: new Date(now).toISOString(), read: true },
      ],
    });
    const root = mount(NotificationsPage);
    await settle();
    expect(refreshNotifications).toHaveBeenCalledTimes(1);
    expect(texts(root, '.when')).toEqual(['2 hr ago', 'just now']);
    expect(root.querySelectorAll('.body')).toHaveLength(1);
    expect(root.querySelectorAll('.item.unread .dot')).toHaveLength(1);
    click(root.querySelectorAll('.item')[1]);
    await settle();
    expect(api.markNotificationRead).not.toHaveBeenCalled();
    click(root.querySelectorAll('.item')[0]);
    await settle();
    expect(api.markNotificationRead).toHaveBeenCalledWith(1);
    expect(refreshNotifications).toHaveBeenCalledTimes(2);
    vi.mocked(refreshNotifications).mockImplementationOnce(async () => {
      notifications.set({ unread: 0, items: [] });
    });
    click(byText(root, '.pill', 'Mark all read'));
    await settle();
    expect(api.markAllNotificationsRead).toHaveBeenCalledTimes(1);
    expect(root.querySelector('.pill')).toBeNull();
    expect(root.textContent).toContain('Nothing yet — new releases, updates, and Get results land here.');
  });
});

describe('DislikedPage', () => {
  it('restores a song to neutral, removing its row even when the rating failed', async () => {
    vi.mocked(api.disliked).mockResolvedValue([track(3, { title: 'Third Wave' })]);
    vi.mocked(rateTrack).mockRejectedValueOnce(new Error('500 on /track/3/rate'));
    const root = mount(DislikedPage);
    expect(root.textContent).not.toContain('Nothing disliked.');
    await settle();
    expect(texts(root, '.row .title')).toEqual(['Third Wave']);
    click(byText(root, '.pill', 'Restore'));
    await settle();
    expect(rateTrack).toHaveBeenCalledWith(3, 'neutral');
    expect(refreshLibrary).toHaveBeenCalled();
    expect(root.querySelector('.row')).toBeNull();
    expect(root.textContent).toContain('Nothing disliked. Ruthless taste, cleanly applied.');
  });

  it('shows the empty text when the list cannot be had', async () => {
    vi.mocked(api.disliked).mockRejectedValue(new Error('502 on /library/disliked'));
    const root = mount(DislikedPage);
    await settle();
    expect(root.textContent).toContain('Nothing disliked.');
  });
});

describe('page switch', () => {
  it('shows each of these pages for its view kind', async () => {
    const { default: LibraryViews } = await import('../LibraryViews.svelte');
    vi.mocked(api.top).mockResolvedValue([]);
    const root = mount(LibraryViews);
    const heading = async (kind: 'get' | 'notifications' | 'settings' | 'stats' | 'disliked') => {
      view.set({ kind });
      await settle();
      return root.querySelector('h1')?.textContent;
    };
    expect(await heading('get')).toBe('Get');
    expect(await heading('notifications')).toBe('Notifications');
    expect(await heading('settings')).toBe('Settings');
    expect(await heading('stats')).toBe('Stats');
    expect(await heading('disliked')).toBe('Disliked songs');
    view.set({ kind: 'search' });
    await settle();
    expect(root.querySelector('h1')).toBeNull();
  });
});
