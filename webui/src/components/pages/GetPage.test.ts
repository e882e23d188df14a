import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import GetPage from './GetPage.svelte';
import {
  byText,
  catalogRequest as req,
  click,
  deferred,
  oneMounted,
  searchInput,
  settle,
  sleep,
  texts,
  type,
} from '../../test/fixtures.svelte';
import { api } from '../../lib/api';
import { refreshLibrary, requestsVersion } from '../../lib/library';
import { getPrefill } from '../../lib/nav';
import type { CatalogRequest, CatalogSearchResult, CatalogTrack } from '../../lib/types';

vi.mock(import('../../lib/api'), async (original) => {
  const { withMockedApi } = await import('../../test/fixtures.svelte');
  const none = async () => undefined;
  return withMockedApi(await original(), {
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
  });
});
vi.mock(import('../../lib/library'), async (original) => ({
  ...(await original()),
  refreshLibrary: vi.fn(async () => undefined),
}));

function song(id: number, extra: Partial<CatalogTrack> = {}): CatalogTrack {
  return {
    deezer_id: id,
    title: `Tune ${id}`,
    artist: 'Aurora Vale',
    album: 'Glass Orchard',
    cover_url: '',
    state: 'new',
    ...extra,
  };
}

function result(extra: Partial<CatalogSearchResult> = {}): CatalogSearchResult {
  return { top: null, tracks: [], albums: [], artists: [], ...extra };
}

const shown = oneMounted();
const mount = shown.mount;

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  getPrefill.set('');
  vi.mocked(api.catalogRequests).mockResolvedValue([]);
  vi.mocked(api.follows).mockResolvedValue([]);
  vi.mocked(api.catalogSearch).mockResolvedValue(result());
});
afterEach(() => {
  shown.unmount();
  delete window.__KELVO_SHELL__;
});

describe('GetPage search', () => {
  it('sends one search per pause in typing and drops a reply to an older text', async () => {
    const first = deferred<CatalogSearchResult>();
    const second = deferred<CatalogSearchResult>();
    vi.mocked(api.catalogSearch).mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const root = mount(GetPage);
    await settle();
    type(searchInput(root), 'a');
    type(searchInput(root), 'au');
    type(searchInput(root), 'aur');
    await sleep(400);
    expect(vi.mocked(api.catalogSearch).mock.calls).toEqual([['aur']]);
    type(searchInput(root), ' aurora ');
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
    type(searchInput(root), 'aur');
    await sleep(400);
    type(searchInput(root), '   ');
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
    type(searchInput(root), 'aurora');
    await sleep(400);
    await settle();
    expect(texts(root, '.results .section')).toEqual(['Top result', 'Songs', 'Albums', 'Artists']);
    expect(root.querySelector('.top img')).toBeNull();
    expect(texts(root, '.top .sub')).toEqual(['Aurora Vale · Glass Orchard']);
    expect(texts(root, '.results .get')).toEqual(['Instant', 'In library', 'Get', 'Get']);
    expect([...root.querySelectorAll<HTMLButtonElement>('.results .get')].map((b) => b.disabled)).toEqual([
      false,
      true,
      false,
      false,
    ]);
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
    type(searchInput(root), 'zzz');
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
    type(searchInput(root), 'aurora');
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
    type(searchInput(root), 'a');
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
    type(searchInput(root), 'aurora');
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
    type(searchInput(root), 'aurora vale');
    await sleep(400);
    await settle();
    click(links()[0]);
    type(searchInput(root), 'basalt');
    await sleep(400);
    album.resolve([]);
    await settle();
    expect(root.querySelector('.drill')).toBeNull();
  });

  it('switching to another mode and back empties the search', async () => {
    vi.mocked(api.catalogSearch).mockResolvedValue(result({ tracks: [song(1)] }));
    const root = mount(GetPage);
    type(searchInput(root), 'aurora');
    await sleep(400);
    await settle();
    click(byText(root, '.mode', 'Books'));
    expect(root.querySelector('input[placeholder="Book, author, or series"]')).not.toBeNull();
    click(byText(root, '.mode', 'Music'));
    expect(searchInput(root).value).toBe('');
    expect(root.querySelector('.results')).toBeNull();
  });
});

describe('GetPage requests', () => {
  it('shows each state with its parts, and at most five done requests', async () => {
    const album = {
      kind: 'album' as const,
      album: 'Night Ferry',
      songs: [
        { name: 'One', done: true },
        { name: 'Two', done: false },
      ],
    };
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
      'Song 1',
      'Night Ferry',
      'Night Ferry',
      'Song 4',
      'Night Ferry',
      'Song 6',
      'Song 7',
      'Song 8',
      'Song 9',
    ]);
    expect(rows.map((r) => !!r.querySelector('.cancel'))).toEqual([true, true, false, false, false, false, false, false, false]);
    expect(rows.map((r) => !!r.querySelector('.progress'))).toEqual([
      false,
      true,
      true,
      false,
      false,
      false,
      false,
      false,
      false,
    ]);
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
    vi.mocked(api.catalogRequests)
      .mockReturnValueOnce(older.promise)
      .mockResolvedValueOnce([req(1, 'done')]);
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
    shown.unmount();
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
      '15 songs',
      '25 songs',
      '40 songs',
      '~30 minutes',
      '~1 hour',
      '~2 hours',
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
