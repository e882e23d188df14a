// One visit of the Get page, apart from its components: what `close` stops in each of its parts.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { catalogRequest, deferred } from '../test/fixtures.svelte';
import { api } from './api';
import { openGetPage } from './getPage';
import { requestsVersion } from './library';
import type { CatalogAlbum, CatalogArtist, CatalogRequest, FollowedArtist } from './types';

vi.mock(import('./api'), async (original) => {
  const { withMockedApi } = await import('../test/fixtures.svelte');
  return withMockedApi(await original(), {
    catalogSearch: vi.fn(async () => null),
    catalogArtist: vi.fn(),
    catalogRequests: vi.fn(async () => []),
    follows: vi.fn(),
  });
});
vi.mock(import('./library'), async (original) => ({
  ...(await original()),
  refreshLibrary: vi.fn(async () => undefined),
}));

const artist: CatalogArtist = { deezer_id: 5, name: 'Aurora Vale', picture_url: '', album_count: 1 };
const album: CatalogAlbum = { deezer_id: 50, album: 'Glass Orchard', artist: 'Aurora Vale', cover_url: '', state: 'new' };
const followed: FollowedArtist = { deezer_id: 5, name: 'Aurora Vale', picture_url: '' };

beforeEach(() => {
  vi.useFakeTimers();
  vi.clearAllMocks();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('openGetPage', () => {
  // The open visit is the control: the same replies and ticks that show there change nothing
  // once the visit is closed.
  it.each([
    ['open', false],
    ['closed', true],
  ])('answers arriving while %s, then the timer, the event stream and a typed search', async (_, close) => {
    const requests = deferred<CatalogRequest[]>();
    const follows = deferred<FollowedArtist[]>();
    const albums = deferred<CatalogAlbum[]>();
    vi.mocked(api.catalogRequests).mockReturnValueOnce(requests.promise);
    vi.mocked(api.follows).mockReturnValueOnce(follows.promise);
    vi.mocked(api.catalogArtist).mockReturnValueOnce(albums.promise);
    const page = openGetPage();
    void page.openArtist(artist);
    page.typeQuery('aurora');
    if (close) page.close();

    requests.resolve([catalogRequest(1, 'queued')]);
    follows.resolve([followed]);
    albums.resolve([album]);
    await vi.advanceTimersByTimeAsync(0);
    expect(get(page.listed).map((r) => r.id)).toEqual(close ? [] : [1]);
    expect(get(page.follows)).toEqual(close ? [] : [followed]);
    expect(get(page.drill)?.kind ?? null).toBe(close ? null : 'artist');

    requestsVersion.update((v) => v + 1);
    await vi.advanceTimersByTimeAsync(4100);
    expect(api.catalogRequests).toHaveBeenCalledTimes(close ? 1 : 4);
    expect(vi.mocked(api.catalogSearch).mock.calls).toEqual(close ? [] : [['aurora']]);
    page.close();
  });
});
