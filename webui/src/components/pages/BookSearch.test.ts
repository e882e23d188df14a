import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import BookSearch from './BookSearch.svelte';
import { click, deferred, oneMounted, searchInput, settle, sleep, texts, type } from '../../test/fixtures.svelte';
import { api } from '../../lib/api';
import type { BookDetail, BookSummary } from '../../lib/types';

vi.mock(import('../../lib/api'), async (original) => {
  const { withMockedApi } = await import('../../test/fixtures.svelte');
  const none = async () => undefined;
  return withMockedApi(await original(), {
    bookSearch: vi.fn(async () => []),
    bookDetail: vi.fn(),
    bookSeries: vi.fn(),
    bookGet: vi.fn(none),
  });
});

const shown = oneMounted();
const mount = shown.mount;

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
});
afterEach(() => {
  shown.unmount();
  delete window.__KELVO_SHELL__;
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
        ? detail('A1', {
            title: 'The Long Orbit',
            series_name: 'Orbit',
            series_position: 2,
            series_asin: 'S1',
            narrators: 'Ray Holt',
          })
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
    type(searchInput(root), 'orbit');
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
    type(searchInput(root), 'nothing');
    await sleep(400);
    await settle();
    expect(root.textContent).toContain('No books found.');
    type(searchInput(root), '');
    expect(root.textContent).not.toContain('No books found.');
  });
});
