// The radio page and the book page: their texts, forms, lists and what their controls call.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';

vi.hoisted(async () => {
  const { FakeAudio } = await import('../../test/fixtures.svelte');
  (globalThis as unknown as { Audio: unknown }).Audio = FakeAudio;
});

import RadioPage from './RadioPage.svelte';
import BookPage from './BookPage.svelte';
import { byText, click, proxyProps, render, settle, texts, track, type } from '../../test/fixtures.svelte';
import { api } from '../../lib/api';
import { bookChapterIdx, bookLibraryDirty, bookSpeed, nowPlayingBook, resetBooksForTests } from '../../lib/books';
import { view } from '../../lib/nav';
import { nowPlaying, playing, positionSec, resetPlayerForTests } from '../../lib/player';
import { radioSession, resetRadioForTests } from '../../lib/radio';
import type { LibraryBook, Station, StationTrack } from '../../lib/types';

vi.mock(import('../../lib/api'), async (original) => {
  const real = await original();
  const none = async () => undefined;
  return {
    ...real,
    artUrl: vi.fn(async (id: number) => `/api/art/${id}?s=sig`),
    api: {
      ...real.api,
      radioStart: vi.fn(),
      radioSteer: vi.fn(),
      radioSave: vi.fn(),
      radioEnd: vi.fn(none),
      sendPlayEvents: vi.fn(none),
      bookLibraryDetail: vi.fn(),
      bookProgress: vi.fn(none),
      addBookmark: vi.fn(none),
      deleteBookmark: vi.fn(none),
      deleteBook: vi.fn(none),
    },
  };
});

const row = (row_id: number, position: number, state = 'ready', reason = ''): StationTrack => ({
  row_id,
  track_id: row_id,
  position,
  state,
  title: `Row ${row_id}`,
  artist: 'Vale',
  reason,
});
const station = (fields: Partial<Station> = {}): Station => ({
  id: 3,
  kind: 'artist',
  seed: { artist: 'Vale' },
  status: 'active',
  position: 1,
  curating: false,
  direction: '',
  playlist_id: null,
  tracks: [],
  ...fields,
});

let page: ReturnType<typeof render> | null = null;
beforeEach(() => {
  vi.clearAllMocks();
  resetPlayerForTests();
  resetRadioForTests();
  resetBooksForTests();
});
afterEach(() => {
  page?.destroy();
  page = null;
});

describe('RadioPage', () => {
  it('without a running station explains the radio and starts the DJ', async () => {
    vi.mocked(api.radioStart).mockResolvedValue(station({ kind: 'dj', seed: {} }));
    radioSession.set(station({ status: 'ended' }));
    page = render(RadioPage);
    const root = page.target;
    expect(root.querySelector('h1')?.textContent).toBe(' Radio');
    expect(root.textContent).toContain(
      'A station that builds itself around you — songs you own start instantly, new finds stream in behind them. ' +
        'Thumbs-up keeps a song forever; everything else clears out when the station ends.',
    );
    expect(root.textContent).toContain(
      'Or start a station from any song or artist — right-click a song, or hit Radio on an artist page.',
    );
    click(byText(root, 'button', 'Start the DJ'));
    expect(api.radioStart).toHaveBeenCalledWith('dj', {});
    expect(get(view)).toEqual({ kind: 'radio' });
    await settle();
    expect(root.textContent).toContain('DJ');
    expect(byText(root, 'button', 'End')).toBeDefined();
  });

  it('shows the station, what is on air and at most three rows ahead, ready ones marked', async () => {
    radioSession.set(
      station({
        curating: true,
        direction: 'heavier',
        tracks: [
          row(1, 1, 'played'),
          row(2, 2, 'ready', 'More from Vale'),
          row(3, 3, 'downloading'),
          row(4, 4, 'failed'),
          row(5, 5),
          row(6, 6),
        ],
      }),
    );
    nowPlaying.set(track(1, { title: 'On Now', artist: 'Vale' }));
    page = render(RadioPage);
    const root = page.target;
    expect(root.querySelector('h2')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('Vale radio· picking songs…');
    expect(root.textContent).toContain('steered: heavier');
    expect(texts(root, '.on-air .title')).toEqual(['On Now']);
    expect(texts(root, '.rows .title')).toEqual(['Row 2', 'Row 3', 'Row 5']);
    expect(texts(root, '.rows .reason')).toEqual(['More from Vale']);
    expect([...root.querySelectorAll('.rows .dot')].map((d) => d.classList.contains('ready'))).toEqual([true, false, true]);

    radioSession.set(station({ tracks: [row(1, 1, 'played')] }));
    nowPlaying.set(null);
    flushSync();
    expect(root.textContent).toContain('The next songs are on their way…');
    expect(root.textContent).not.toContain('picking songs');
    expect(root.textContent).not.toContain('steered:');
    expect(root.querySelector('.on-air')).toBeNull();
  });

  it('saves with a trimmed name, ignores a blank one, and hides Save once saved', async () => {
    vi.mocked(api.radioSave).mockResolvedValue({ playlist_id: 12 });
    radioSession.set(station());
    page = render(RadioPage);
    const root = page.target;
    click(byText(root, 'button', 'Save'));
    const name = root.querySelector<HTMLInputElement>('input[placeholder="Playlist name…"]')!;
    type(name, '   ');
    name.form!.requestSubmit();
    flushSync();
    expect(api.radioSave).not.toHaveBeenCalled();
    type(name, '  Night Drive ');
    name.form!.requestSubmit();
    flushSync();
    expect(root.querySelector('input[placeholder="Playlist name…"]')).toBeNull();
    expect(api.radioSave).toHaveBeenCalledWith(3, 'Night Drive');
    await settle();
    expect(byText(root, 'button', 'Save')).toBeUndefined();
    // Opened again, the field starts empty.
    radioSession.set(station());
    flushSync();
    click(byText(root, 'button', 'Save'));
    expect(root.querySelector<HTMLInputElement>('input[placeholder="Playlist name…"]')!.value).toBe('');
  });

  it('steers with the trimmed text, the button disabled while it is blank; End ends the station', async () => {
    vi.mocked(api.radioSteer).mockResolvedValue(station({ direction: 'chill' }));
    radioSession.set(station());
    page = render(RadioPage);
    const root = page.target;
    const field = root.querySelector<HTMLInputElement>('input[placeholder="Steer the mood… (chill / heavier / 90s only)"]')!;
    const steer = byText(root, 'button', 'Steer') as HTMLButtonElement;
    expect(steer.disabled).toBe(true);
    type(field, '  ');
    expect(steer.disabled).toBe(true);
    type(field, ' chill ');
    expect(steer.disabled).toBe(false);
    field.form!.requestSubmit();
    flushSync();
    expect(field.value).toBe('');
    expect(api.radioSteer).toHaveBeenCalledWith(3, 'chill');
    await settle();
    expect(root.textContent).toContain('steered: chill');
    click(byText(root, 'button', 'End'));
    await settle();
    expect(api.radioEnd).toHaveBeenCalledWith(3);
    expect(root.textContent).toContain('Start the DJ');
  });
});

describe('BookPage', () => {
  const detail = (fields: Partial<LibraryBook> = {}): LibraryBook => ({
    id: 4,
    title: 'The First Orbit',
    authors: 'Iris Calder',
    narrators: 'Ray Holt',
    cover_url: '',
    description: 'Up.',
    series_name: 'Orbit',
    series_position: 1,
    progress_chapter: 0,
    progress_position: 0,
    chapters: [
      { idx: 0, title: 'Launch', start_sec: 0, duration_sec: 3723 },
      { idx: 1, title: null, start_sec: 0, duration_sec: 0 },
    ],
    bookmarks: [],
    ...fields,
  });
  const chapterRow = (root: HTMLElement, i: number) => root.querySelectorAll<HTMLElement>('.list:last-of-type .pick')[i];
  const mainButton = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('.controls .pill.primary')!;

  it('shows "Loading…" until the detail for the current book arrives; an older reply is dropped', async () => {
    let answer!: (b: LibraryBook) => void;
    vi.mocked(api.bookLibraryDetail)
      .mockReturnValueOnce(new Promise((r) => (answer = r)))
      .mockResolvedValueOnce(detail({ id: 5, title: 'Second' }));
    const props = proxyProps({ bookId: 4 as number | string });
    page = render(BookPage, props);
    const root = page.target;
    expect(root.textContent).toContain('Loading…');
    props.bookId = 5;
    await settle();
    answer(detail());
    await settle();
    expect(root.querySelector('h1')?.textContent).toBe('Second');
    expect(api.bookLibraryDetail).toHaveBeenLastCalledWith(5);
  });

  it('shows the head, the chapters and the bookmarks', async () => {
    vi.mocked(api.bookLibraryDetail).mockResolvedValue(
      detail({
        bookmarks: [
          { id: 1, chapter_idx: 1, position_sec: 65.2, note: null },
          { id: 2, chapter_idx: 0, position_sec: 4, note: 'Here' },
        ],
      }),
    );
    page = render(BookPage, { bookId: 4 });
    await settle();
    const root = page.target;
    expect(texts(root, '.kicker')).toEqual(['Audiobook · Orbit #1']);
    expect(texts(root, '.people')).toEqual(['Iris Calder · Narrated by Ray Holt']);
    expect(root.textContent).toContain('Chapters 2');
    expect(texts(root, '.list .num')).toEqual(['Ch 2', 'Ch 1', '1', '2']);
    expect(texts(root, '.list .name')).toEqual(['Bookmark', 'Here', 'Launch', 'Chapter 2']);
    expect(texts(root, '.list .time')).toEqual(['1:05', '0:04', '1:02:03']);
    click(byText(root, 'button', '‹ Audiobooks'));
    expect(get(view)).toEqual({ kind: 'library', tab: 'Audiobooks' });
  });

  it.each([
    ['no progress past 5 s', 'Play', 0, 5, false],
    ['progress later in chapter 0', 'Resume', 0, 6, true],
    ['progress in a later chapter', 'Resume', 1, 0, true],
  ])('with %s the main button says %s', async (_name, label, c, p, startOver) => {
    vi.mocked(api.bookLibraryDetail).mockResolvedValue(detail({ progress_chapter: c, progress_position: p }));
    page = render(BookPage, { bookId: 4 });
    await settle();
    expect(mainButton(page.target).textContent?.trim()).toBe(label);
    expect(byText(page.target, 'button', 'Start over') !== undefined).toBe(startOver);
    expect(byText(page.target, 'button', 'Bookmark')).toBeUndefined();
  });

  it('the speed choice shows and sets the book speed; "Start over" plays from the very start', async () => {
    vi.mocked(api.bookLibraryDetail).mockResolvedValue(detail({ progress_chapter: 1, progress_position: 50 }));
    bookSpeed.set(1.25);
    page = render(BookPage, { bookId: 4 });
    await settle();
    const root = page.target;
    const select = root.querySelector<HTMLSelectElement>('.speed select')!;
    expect([...select.options].map((o) => o.textContent)).toEqual(['0.8×', '1×', '1.25×', '1.5×', '1.75×', '2×', '2.5×', '3×']);
    expect(select.selectedOptions[0]?.textContent).toBe('1.25×');
    select.selectedIndex = 5;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(get(bookSpeed)).toBe(2);
    expect(localStorage.getItem('kelvo.bookSpeed')).toBe('2');
    click(byText(root, 'button', 'Start over'));
    await settle();
    expect(get(bookChapterIdx)).toBe(0);
    expect(get(positionSec)).toBe(0);
    expect(get(nowPlayingBook)?.id).toBe(4);
  });

  it('plays from a chapter or a bookmark, then pauses and resumes this book from the main button', async () => {
    vi.mocked(api.bookLibraryDetail).mockResolvedValue(
      detail({ bookmarks: [{ id: 1, chapter_idx: 1, position_sec: 30, note: null }] }),
    );
    page = render(BookPage, { bookId: 4 });
    await settle();
    const root = page.target;
    click(root.querySelector('.list .pick'));
    await settle();
    expect([get(bookChapterIdx), get(positionSec)]).toEqual([1, 30]);
    click(chapterRow(root, 1));
    await settle();
    expect([get(bookChapterIdx), get(positionSec)]).toEqual([1, 0]);
    expect(get(nowPlayingBook)?.id).toBe(4);
    expect(root.querySelector('.pick.active .name')?.textContent).toBe('Chapter 2');
    expect(mainButton(root).textContent?.trim()).toBe('Pause');
    click(mainButton(root));
    await settle();
    expect(get(playing)).toBe(false);
    expect(mainButton(root).textContent?.trim()).toBe('Resume');
    expect(byText(root, 'button', 'Bookmark')).toBeDefined();
  });

  it('a bookmark is added and shows after the detail is fetched again; Remove deletes and refetches', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    try {
      vi.mocked(api.bookLibraryDetail).mockResolvedValue(
        detail({ bookmarks: [{ id: 9, chapter_idx: 0, position_sec: 3, note: null }] }),
      );
      page = render(BookPage, { bookId: 4 });
      await vi.advanceTimersByTimeAsync(0);
      const root = page.target;
      click(chapterRow(root, 0));
      await vi.advanceTimersByTimeAsync(0);
      click(byText(root, 'button', 'Bookmark'));
      await vi.advanceTimersByTimeAsync(0);
      expect(api.addBookmark).toHaveBeenCalledWith(4, 0, 0, null);
      expect(api.bookLibraryDetail).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(500);
      expect(api.bookLibraryDetail).toHaveBeenCalledTimes(2);
      click(root.querySelector('button[title="Remove"]'));
      await vi.advanceTimersByTimeAsync(0);
      expect(api.deleteBookmark).toHaveBeenCalledWith(4, 9);
      expect(api.bookLibraryDetail).toHaveBeenCalledTimes(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it('delete arms first, disarms on blur, and removes the playing book even when the call fails', async () => {
    vi.mocked(api.bookLibraryDetail).mockResolvedValue(detail());
    vi.mocked(api.deleteBook).mockRejectedValue(new Error('500 on /books/library/4'));
    page = render(BookPage, { bookId: 4 });
    await settle();
    const root = page.target;
    click(mainButton(root));
    await settle();
    expect(get(nowPlayingBook)?.id).toBe(4);
    const del = root.querySelector<HTMLButtonElement>('button[title="Remove this book from your library"]')!;
    click(del);
    expect(del.textContent).toBe('Confirm delete');
    del.dispatchEvent(new FocusEvent('blur'));
    flushSync();
    expect(del.textContent).toBe('Delete');
    expect(api.deleteBook).not.toHaveBeenCalled();
    click(del);
    click(del);
    expect(get(nowPlayingBook)).toBeNull();
    await settle();
    expect(api.deleteBook).toHaveBeenCalledWith(4);
    expect(get(bookLibraryDirty)).toBe(1);
    expect(get(view)).toEqual({ kind: 'library', tab: 'Audiobooks' });
  });
});
