import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import Shell from './Shell.svelte';
import {
  byText,
  click,
  key,
  library,
  playlistFixture,
  render,
  rightClick,
  settle,
  texts,
  track,
  type,
} from '../test/fixtures.svelte';
import { api } from '../lib/api';
import { bookLibraryDirty } from '../lib/books';
import {
  discovery,
  libraryLoaded,
  notifications,
  playlists,
  playlistVersion,
  recentIds,
  recentsLoaded,
  tracks,
  username,
} from '../lib/library';
import { appMenu, playlistManage, playlistPick, searchFocusRequest, trackMenu } from '../lib/menus';
import { back, go, view } from '../lib/nav';
import { listenedIds, next, nowPlaying, playAll, previous, toggle } from '../lib/player';
import type { LibraryBook } from '../lib/types';

vi.mock(import('../lib/api'), async (original) => {
  const real = await original();
  return {
    ...real,
    artUrl: vi.fn(async (id: number) => `/api/art/${id}?s=sig`),
    ensureArtKey: vi.fn(async () => 'key'),
    api: {
      ...real.api,
      playlistTracks: vi.fn(async () => []),
      discoveryCurrent: vi.fn(async () => ({ picks: [] })),
      reorderPlaylist: vi.fn(async () => undefined),
      bookLibrary: vi.fn(async () => []),
      radioStart: vi.fn(async () => ({}) as never),
    },
  };
});
vi.mock(import('../lib/player'), async (original) => ({
  ...(await original()),
  playAll: vi.fn(),
  playFrom: vi.fn(),
  toggle: vi.fn(),
  next: vi.fn(),
  previous: vi.fn(),
}));

const books: LibraryBook[] = [
  {
    id: 'b1',
    title: 'The Long Orbit',
    authors: 'Iris Calder',
    cover_url: 'c1',
    series_name: 'Orbit',
    series_position: 2,
    progress_chapter: 0,
    progress_position: 0,
  },
  {
    id: 'b2',
    title: 'The First Orbit',
    authors: 'Iris Calder',
    cover_url: '',
    series_name: 'Orbit',
    series_position: '1',
    progress_chapter: 1,
    progress_position: 0,
  },
  {
    id: 'b3',
    title: 'Salt Roads',
    authors: 'Iris Calder ',
    cover_url: '',
    series_name: null,
    series_position: null,
    progress_chapter: 0,
    progress_position: 3,
  },
  {
    id: 'b4',
    title: 'Quiet Engines',
    authors: '',
    cover_url: '',
    series_name: null,
    series_position: null,
    progress_chapter: 0,
    progress_position: 0,
  },
];

let shell: ReturnType<typeof render>;
let root: HTMLElement;

async function show(v: Parameters<typeof go>[0]) {
  go(v);
  await settle();
}

const main = () => root.querySelector('main')!;
const rowTitles = () => texts(main(), '.row .title');

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  for (let i = 0; i < 60; i++) back(); // empty the back stack
  view.set({ kind: 'home' });
  vi.mocked(api.playlistTracks).mockResolvedValue([]);
  vi.mocked(api.reorderPlaylist).mockResolvedValue(undefined);
  vi.mocked(api.discoveryCurrent).mockResolvedValue({ picks: [] });
  vi.mocked(api.bookLibrary).mockResolvedValue([]);
  tracks.set(library);
  playlists.set(playlistFixture);
  discovery.set({ picks: [] });
  recentIds.set([]);
  username.set('sam');
  notifications.set({ items: [], unread: 0 });
  nowPlaying.set(null);
  listenedIds.set(new Set());
  appMenu.set(null);
  trackMenu.set(null);
  playlistPick.set(null);
  playlistManage.set(null);
  libraryLoaded.set(true);
  recentsLoaded.set(true);
  shell = render(Shell);
  root = shell.target;
});
afterEach(() => shell.destroy());

describe('navigation column', () => {
  it('shows the brand, the items, the playlists and the account', () => {
    const nav = root.querySelector('nav')!;
    expect(nav.querySelector('.brand img')?.getAttribute('src')).toBe('/ghost.png');
    expect(nav.querySelector('.brand')?.textContent?.trim()).toBe('Kelvo Music');
    expect(texts(nav, '.item .label')).toEqual(['Home', 'Your Library', 'Get', 'Radio', 'Notifications']);
    expect(texts(nav, '.pl-name')).toEqual(['Discovery Weekly', 'Late Night', 'focus']);
    expect(texts(nav, '.pl-sub')).toEqual(['Playlist · 3 songs', 'Playlist · 4 songs', 'Playlist · 0 songs']);
    expect(nav.querySelector('.square.discovery svg')).not.toBeNull();
    expect(texts(nav, '.square:not(.discovery)')).toEqual(['L', 'f']);
    const account = nav.querySelector('.account')!;
    expect(account.getAttribute('title')).toBe('Settings');
    expect(account.querySelector('.avatar')?.textContent).toBe('S');
    expect(account.querySelector('.version')?.textContent).toBe('v0.7.0');
  });

  it('shows the unread badge, the discovery dot and "?" without a user', () => {
    const nav = root.querySelector('nav')!;
    expect(nav.querySelector('.badge')).toBeNull();
    expect(nav.querySelector('.dot')).toBeNull();
    notifications.set({ items: [], unread: 4 });
    discovery.set({ picks: [{ track_id: 1, reason: 'r', listened: false }] });
    username.set(null);
    flushSync();
    expect(nav.querySelector('.badge')?.textContent).toBe('4');
    expect(nav.querySelector('.dot')).not.toBeNull();
    expect(nav.querySelector('.avatar')?.textContent).toBe('?');
  });

  it('marks the active item and playlist and navigates', async () => {
    const nav = root.querySelector('nav')!;
    click(byText(nav, '.item', 'Your Library'));
    expect(get(view)).toEqual({ kind: 'library', tab: 'Artists' });
    await show({ kind: 'album', albumArtist: 'Aurora Vale', album: 'Glass Orchard' });
    expect(texts(nav, '.item.active')).toEqual(['Your Library']);
    click(nav.querySelectorAll('.playlist')[1]);
    expect(get(view)).toEqual({ kind: 'playlist', id: 2, name: 'Late Night' });
    expect(texts(nav, '.playlist.active .pl-name')).toEqual(['Late Night']);
    click(nav.querySelector('.account'));
    expect(get(view)).toEqual({ kind: 'settings' });
    expect(nav.querySelector('.account.active')).not.toBeNull();
  });
});

describe('window-wide input', () => {
  it('Space toggles and Ctrl with the arrows skips, but not while typing', () => {
    const space = key(document.body, ' ', { code: 'Space' });
    expect(toggle).toHaveBeenCalledTimes(1);
    expect(space.defaultPrevented).toBe(true);
    key(document.body, 'ArrowRight', { ctrlKey: true });
    key(document.body, 'ArrowLeft', { ctrlKey: true });
    key(document.body, 'ArrowLeft');
    expect(next).toHaveBeenCalledTimes(1);
    expect(previous).toHaveBeenCalledTimes(1);

    go({ kind: 'library', tab: 'Songs' });
    flushSync();
    const input = root.querySelector<HTMLInputElement>('.search input')!;
    const typed = key(input, ' ', { code: 'Space' });
    expect(toggle).toHaveBeenCalledTimes(1);
    expect(typed.defaultPrevented).toBe(false);
  });

  it('a right-click opens the app menu, except on rows, playlists and text fields', async () => {
    const e = rightClick(main(), 120, 90);
    expect(e.defaultPrevented).toBe(true);
    expect(get(appMenu)).toEqual({ x: 120, y: 90 });
    appMenu.set(null);

    await show({ kind: 'library', tab: 'Songs' });
    rightClick(main().querySelector('.row')!);
    expect(get(appMenu)).toBeNull();
    expect(get(trackMenu)?.track.id).toBe(1);
    trackMenu.set(null);
    flushSync();

    const field = rightClick(root.querySelector('.search input')!);
    expect(field.defaultPrevented).toBe(false);
    expect(get(appMenu)).toBeNull();

    rightClick(root.querySelectorAll('.playlist')[1]);
    expect(get(appMenu)).toBeNull();
  });
});

describe('home page', () => {
  it('greets, offers All Tracks and shows the empty recents line', () => {
    expect(['Up late', 'Good morning', 'Good afternoon', 'Good evening']).toContain(
      main().querySelector('.greeting')?.textContent,
    );
    expect(texts(main(), '.tile-name')).toEqual(['All Tracks']);
    expect(main().textContent).toContain('Play something — it lands here after 30 seconds.');
    click(main().querySelector('.tile-play'));
    expect(playAll).toHaveBeenCalledWith(
      library.filter((t) => !t.origin),
      true,
    );
    expect(get(view).kind).toBe('home');
    click(main().querySelector('.tile'));
    expect(get(view)).toEqual({ kind: 'library', tab: 'Songs' });
  });

  it('shows no empty line while the library or the recent plays are still on their way', async () => {
    const line = 'Play something — it lands here after 30 seconds.';
    const shown = () => main().textContent?.includes(line);
    libraryLoaded.set(false);
    recentsLoaded.set(false);
    await settle();
    expect(shown()).toBe(false);
    recentsLoaded.set(true);
    await settle();
    expect(shown()).toBe(false);
    libraryLoaded.set(true);
    await settle();
    expect(shown()).toBe(true);
  });

  it('shows Discovery Weekly with picks, and recent cards that open albums or play', async () => {
    discovery.set({ picks: [{ track_id: 2, reason: 'x', listened: false }] });
    recentIds.set([7, 99, 4, 1]);
    flushSync();
    expect(texts(main(), '.tile-name')).toEqual(['All Tracks', 'Discovery Weekly']);
    expect(texts(main(), '.card .title')).toEqual(['Station Cut', 'Night One', 'Café Noir']);
    const cards = main().querySelectorAll('.card');
    click(cards[0]); // a track with an origin plays
    expect(vi.mocked(playAll).mock.calls[0][0].map((t) => t.id)).toEqual([7, 4, 1]);
    click(cards[1].querySelector('.badge-play'));
    expect(vi.mocked(playAll).mock.calls[1][0].map((t) => t.id)).toEqual([4, 7, 1]);
    key(cards[2].querySelector('.badge-play')!, 'Enter');
    expect(vi.mocked(playAll).mock.calls[2]).toEqual([[library[0]], false]);
    cards[2].dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
    cards[2].dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 2 }));
    cards[2].dispatchEvent(new MouseEvent('dblclick', { bubbles: true, detail: 2 }));
    await new Promise((r) => setTimeout(r, 300));
    expect(get(view).kind).toBe('home');
    expect(vi.mocked(playAll).mock.calls[3][0].map((t) => t.id)).toEqual([1, 7, 4]);
    click(cards[1]);
    expect(get(view).kind).toBe('home');
    // The single click acts once the double-click's window has passed.
    await vi.waitFor(() => expect(get(view)).toEqual({ kind: 'album', albumArtist: 'Aurora Vale', album: 'Night Ferry' }), {
      timeout: 60_000,
    });
    back();
    await settle();
    click(byText(main(), '.tile', 'Discovery Weekly'));
    expect(get(view)).toEqual({ kind: 'playlist', id: 1, name: 'Discovery Weekly' });
  });
});

describe('library page', () => {
  it('lists tabs in the stored order and marks the view tab; no tab shows favourites', async () => {
    shell.destroy();
    localStorage.setItem('kelvo.tabOrder', '["Songs","Bogus","Songs"]');
    shell = render(Shell);
    root = shell.target;
    await show({ kind: 'library' });
    expect(texts(main(), '.tab:not(.reorder)')).toEqual(['Songs', 'Artists', 'Albums', 'Favorites', 'Audiobooks']);
    expect(main().querySelector('.tab.on')).toBeNull();
    expect(rowTitles()).toEqual(['Café Noir', 'Night Two']);
    click(byText(main(), '.tab', 'Albums'));
    expect(get(view)).toEqual({ kind: 'library', tab: 'Albums' });
    expect(texts(main(), '.tab.on')).toEqual(['Albums']);
  });

  it('shows artists, albums and songs of the browsable tracks', async () => {
    await show({ kind: 'library', tab: 'Artists' });
    expect(texts(main(), '.card .title')).toEqual(['Aurora Vale', 'Basalt Choir']);
    expect(texts(main(), '.card .sub')).toEqual(['Artist · 5 songs', 'Artist · 1 song']);
    click(main().querySelector('.card'));
    expect(get(view)).toEqual({ kind: 'artist', name: 'Aurora Vale' });

    await show({ kind: 'library', tab: 'Albums' });
    expect(texts(main(), '.card .title')).toEqual(['Glass Orchard', 'Night Ferry', 'Hymns']);
    expect(texts(main(), '.card .sub')).toEqual(['Aurora Vale · 2021', 'Aurora Vale · 2019', 'Basalt Choir']);

    await show({ kind: 'library', tab: 'Songs' });
    expect(rowTitles()).toHaveLength(6);
    expect(texts(main(), '.head span').filter(Boolean)).toEqual(['#', 'Title', 'Album']);
    click(main().querySelector('[title="Shuffle"]'));
    expect(vi.mocked(playAll).mock.calls[0][1]).toBe(true);
    expect(vi.mocked(playAll).mock.calls[0][0]).toHaveLength(6);
  });

  it('searches across views and keeps the query', async () => {
    await show({ kind: 'library', tab: 'Songs' });
    const input = root.querySelector<HTMLInputElement>('.search input')!;
    type(input, 'caf noi');
    expect(rowTitles()).toEqual(['Café Noir']);
    expect(main().querySelector('.tabs')).toBeNull();
    type(input, 'night aurora');
    expect(rowTitles()).toEqual(['Night One', 'Night Two']);
    type(input, 'station');
    expect(main().textContent).toContain('No results.');
    await show({ kind: 'home' });
    await show({ kind: 'library', tab: 'Songs' });
    expect(root.querySelector<HTMLInputElement>('.search input')!.value).toBe('station');
    click(root.querySelector('[title="Clear"]'));
    expect(root.querySelector<HTMLInputElement>('.search input')!.value).toBe('');
    expect(main().querySelector('.tabs')).not.toBeNull();
  });

  it('focuses the search field when the app menu asks for it', async () => {
    searchFocusRequest.set(true);
    await show({ kind: 'library', tab: 'Artists' });
    expect(document.activeElement).toBe(root.querySelector('.search input'));
    expect(get(searchFocusRequest)).toBe(false);
  });

  it('reorders tabs in its dialog and stores the order', async () => {
    await show({ kind: 'library', tab: 'Songs' });
    click(main().querySelector('[title="Reorder tabs"]'));
    const dialog = root.querySelector('[role="dialog"][aria-label="Reorder tabs"]')!;
    const ups = dialog.querySelectorAll<HTMLButtonElement>('[title="Move up"]');
    const downs = dialog.querySelectorAll<HTMLButtonElement>('[title="Move down"]');
    expect(ups[0].disabled).toBe(true);
    expect(downs[4].disabled).toBe(true);
    click(ups[2]);
    expect(JSON.parse(localStorage.getItem('kelvo.tabOrder')!)).toEqual([
      'Artists',
      'Songs',
      'Albums',
      'Favorites',
      'Audiobooks',
    ]);
    expect(texts(main(), '.tabs .tab:not(.reorder)')[1]).toBe('Songs');
    click(byText(dialog, 'button', 'Reset'));
    expect(JSON.parse(localStorage.getItem('kelvo.tabOrder')!)).toEqual([
      'Artists',
      'Albums',
      'Songs',
      'Favorites',
      'Audiobooks',
    ]);
    click(byText(dialog, 'button', 'Done'));
    expect(root.querySelector('[role="dialog"][aria-label="Reorder tabs"]')).toBeNull();
  });

  it('shows audiobook authors and loads the book library at most every 2 s unless it changed', async () => {
    vi.mocked(api.bookLibrary).mockResolvedValue(books);
    await show({ kind: 'library', tab: 'Audiobooks' });
    expect(texts(main(), '.card .title')).toEqual(['Iris Calder', 'Unknown Author']);
    expect(texts(main(), '.card .sub')).toEqual(['3 books', '1 book']);
    await show({ kind: 'library', tab: 'Audiobooks' });
    expect(api.bookLibrary).toHaveBeenCalledTimes(1);
    bookLibraryDirty.update((n) => n + 1);
    await settle();
    expect(api.bookLibrary).toHaveBeenCalledTimes(2);
  });

  it('says so when there are no favourites or books', async () => {
    tracks.set([track(1)]);
    await show({ kind: 'library', tab: 'Favorites' });
    expect(main().textContent).toContain('Nothing favorited yet.');
    await show({ kind: 'library', tab: 'Audiobooks' });
    expect(main().textContent).toContain('No audiobooks yet — get some from the Books tab on Get.');
  });
});

describe('artist, album and book-author pages', () => {
  it('the artist page sums up and lists albums', async () => {
    await show({ kind: 'artist', name: 'Aurora Vale' });
    expect(main().querySelector('.back')?.textContent).toBe('‹ Back');
    expect(main().querySelector('.kicker')?.textContent).toBe('Artist');
    expect(main().querySelector('.meta')?.textContent?.trim()).toBe('2 albums · 5 songs · 15 min');
    expect(texts(main(), '.card .title')).toEqual(['Glass Orchard', 'Night Ferry']);
    expect(texts(main(), '.card .sub')).toEqual(['2021', '2019']);
    expect(main().querySelector('[title="A station built around this artist"]')?.textContent?.trim()).toBe('Radio');
  });

  it('the album page lists its tracks in disc and track order', async () => {
    await show({ kind: 'album', albumArtist: 'Aurora Vale', album: 'Night Ferry' });
    expect(main().querySelector('.meta')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('Aurora Vale · 2019 · 2 songs · 6 min');
    expect(rowTitles()).toEqual(['Night Two', 'Night One']);
    expect(main().querySelector('.row .pic')).toBeNull();
    expect(texts(main(), '.head span').filter(Boolean)).toEqual(['#', 'Title']);
  });

  it('an album without a year leaves it out', async () => {
    await show({ kind: 'album', albumArtist: 'Basalt Choir', album: 'Hymns' });
    expect(main().querySelector('.meta')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('Basalt Choir · 1 song · 3 min');
  });

  it('the book-author page splits series and other books', async () => {
    vi.mocked(api.bookLibrary).mockResolvedValue(books);
    await show({ kind: 'bookauthor', name: 'Iris Calder' });
    expect(main().querySelector('.meta')?.textContent?.trim()).toBe('3 books · 1 series');
    expect(texts(main(), 'h2')).toEqual(['Orbit', 'Other books']);
    expect(texts(main(), '.card .title')).toEqual(['The First Orbit', 'The Long Orbit', 'Salt Roads']);
    expect(texts(main(), '.card .sub')).toEqual(['Book 1 · resume', 'Book 2', 'resume']);
    click(main().querySelector('.card'));
    expect(get(view)).toEqual({ kind: 'book', id: 'b2' });
  });
});

describe('playlist page', () => {
  const entries = [
    { track_id: 4, position: 3 },
    { track_id: 2, position: 1 },
    { track_id: 77, position: 2 },
    { track_id: 1, position: 0 },
  ];

  it('loads entries by position, dropping tracks no longer in the library', async () => {
    vi.mocked(api.playlistTracks).mockResolvedValue(entries);
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    expect(api.playlistTracks).toHaveBeenCalledWith(2);
    expect(main().querySelector('.hero')?.textContent).toBe('Late Night');
    expect(main().querySelector('.back')).toBeNull();
    expect(rowTitles()).toEqual(['Café Noir', 'Second Light', 'Night One']);
    expect(main().querySelector('.meta')?.textContent?.trim()).toBe('3 songs · 9 min');
  });

  it('a playlist shown before the library has arrived fills in when it does', async () => {
    tracks.set([]);
    vi.mocked(api.playlistTracks).mockResolvedValue(entries);
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    expect(rowTitles()).toEqual([]);
    tracks.set(library);
    await settle();
    expect(rowTitles()).toEqual(['Café Noir', 'Second Light', 'Night One']);
    expect(api.playlistTracks).toHaveBeenCalledTimes(1);
  });

  it('loads again for the same view and on a playlist change', async () => {
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    playlistVersion.update((n) => n + 1);
    await settle();
    expect(api.playlistTracks).toHaveBeenCalledTimes(3);
  });

  it('drags a row to a new place and sends the whole new order', async () => {
    vi.mocked(api.playlistTracks).mockResolvedValue([1, 2, 3, 4].map((id, position) => ({ track_id: id, position })));
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    const rows = () => main().querySelectorAll<HTMLElement>('.drag');
    const fire = (el: Element, type: string) => {
      el.dispatchEvent(new Event(type, { bubbles: true, cancelable: true }));
      flushSync();
    };
    fire(rows()[0], 'dragstart');
    fire(rows()[0], 'dragover');
    expect(main().querySelector('.drag.over')).toBeNull();
    fire(rows()[2], 'dragover');
    expect(rows()[2].classList.contains('over')).toBe(true);
    fire(rows()[2], 'drop');
    expect(rowTitles()).toEqual(['Second Light', 'Third Wave', 'Café Noir', 'Night One']);
    expect(api.reorderPlaylist).toHaveBeenCalledWith(2, [2, 3, 1, 4]);
    expect(main().querySelector('.drag.over')).toBeNull();

    fire(rows()[1], 'dragstart');
    fire(rows()[1], 'drop');
    expect(api.reorderPlaylist).toHaveBeenCalledTimes(1);
    fire(rows()[1], 'drop');
    expect(api.reorderPlaylist).toHaveBeenCalledTimes(1);
  });

  it('moves the focused row with Alt and the arrows, keeps the focus on it and says where it went', async () => {
    vi.mocked(api.playlistTracks).mockResolvedValue([1, 2, 3].map((id, position) => ({ track_id: id, position })));
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    const buttons = () => main().querySelectorAll<HTMLElement>('.drag .row .text');
    const alt = async (el: HTMLElement, key: string, altKey = true) => {
      el.focus();
      el.dispatchEvent(new KeyboardEvent('keydown', { key, altKey, bubbles: true, cancelable: true }));
      await settle();
    };
    await alt(buttons()[0], 'ArrowDown');
    expect(rowTitles()).toEqual(['Second Light', 'Café Noir', 'Third Wave']);
    expect(api.reorderPlaylist).toHaveBeenLastCalledWith(2, [2, 1, 3]);
    expect(document.activeElement).toBe(buttons()[1]);
    expect(main().textContent).toContain('Café Noir moved to position 2 of 3');
    // No row past the ends; the arrows alone move nothing.
    await alt(buttons()[0], 'ArrowUp');
    await alt(buttons()[1], 'ArrowDown', false);
    expect(api.reorderPlaylist).toHaveBeenCalledTimes(1);
  });

  it('sends quick moves one after another and reads the playlist again only after the last is stored', async () => {
    vi.mocked(api.playlistTracks).mockResolvedValue([1, 2, 3].map((id, position) => ({ track_id: id, position })));
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    const answers: (() => void)[] = [];
    vi.mocked(api.reorderPlaylist).mockImplementation(() => new Promise<void>((done) => answers.push(done)));
    const buttons = () => main().querySelectorAll<HTMLElement>('.drag .row .text');
    const alt = async (el: HTMLElement, key: string) => {
      el.focus();
      el.dispatchEvent(new KeyboardEvent('keydown', { key, altKey: true, bubbles: true, cancelable: true }));
      await settle();
    };
    await alt(buttons()[0], 'ArrowDown');
    await alt(buttons()[1], 'ArrowDown');
    expect(rowTitles()).toEqual(['Second Light', 'Third Wave', 'Café Noir']);
    expect(vi.mocked(api.reorderPlaylist).mock.calls).toEqual([[2, [2, 1, 3]]]);
    await show({ kind: 'home' });
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    const reads = vi.mocked(api.playlistTracks).mock.calls.length;
    answers[0]();
    await settle();
    expect(vi.mocked(api.reorderPlaylist).mock.calls).toEqual([
      [2, [2, 1, 3]],
      [2, [2, 3, 1]],
    ]);
    expect(api.playlistTracks).toHaveBeenCalledTimes(reads);
    answers[1]();
    await settle();
    expect(api.playlistTracks).toHaveBeenCalledTimes(reads + 1);
  });

  it('shows a track listed twice twice', async () => {
    vi.mocked(api.playlistTracks).mockResolvedValue([
      { track_id: 2, position: 0 },
      { track_id: 1, position: 1 },
      { track_id: 2, position: 2 },
    ]);
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    expect(rowTitles()).toEqual(['Second Light', 'Café Noir', 'Second Light']);
  });

  it('a failed load shows the new name with no rows', async () => {
    vi.mocked(api.playlistTracks).mockResolvedValueOnce(entries);
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    vi.mocked(api.playlistTracks).mockRejectedValueOnce(new Error('500 on /playlists/3'));
    await show({ kind: 'playlist', id: 3, name: 'focus' });
    expect(main().querySelector('.hero')?.textContent).toBe('focus');
    expect(rowTitles()).toEqual([]);
    expect(main().querySelector('.meta')?.textContent?.trim()).toBe('0 songs · 0 min');
  });

  it('the discovery playlist shows reasons and heard marks, and cannot be dragged', async () => {
    vi.mocked(api.playlistTracks).mockResolvedValue([1, 2, 3].map((id, position) => ({ track_id: id, position })));
    discovery.set(null);
    vi.mocked(api.discoveryCurrent).mockResolvedValue({
      picks: [
        { track_id: 1, reason: 'Because you like Aurora Vale', listened: true },
        { track_id: 3, reason: 'New this week', listened: false },
      ],
    });
    await show({ kind: 'playlist', id: 1, name: 'Discovery Weekly' });
    expect(main().querySelector('.meta')?.textContent?.trim()).toBe('3 songs · 9 min · fresh picks every Monday');
    expect(texts(main(), '.row .reason')).toEqual(['Because you like Aurora Vale', 'New this week']);
    expect(get(listenedIds).has(1)).toBe(true);
    expect(main().querySelectorAll('.heard-mark')).toHaveLength(1);
    expect(main().querySelector('[draggable="true"]')).toBeNull();
    rightClick(main().querySelector('.row')!);
    expect(get(trackMenu)?.playlistId).toBeNull();

    click(main().querySelector('[title="Shuffle"]'));
    const [order, shuffled] = vi.mocked(playAll).mock.calls[0];
    expect(shuffled).toBe(false);
    expect(order.map((t) => t.id).slice(-1)).toEqual([1]);
  });

  it('rows of another playlist carry its id to the track menu', async () => {
    vi.mocked(api.playlistTracks).mockResolvedValue([{ track_id: 2, position: 0 }]);
    await show({ kind: 'playlist', id: 2, name: 'Late Night' });
    rightClick(main().querySelector('.row')!);
    expect(get(trackMenu)?.playlistId).toBe(2);
  });
});

describe('other views', () => {
  it('a view of kind "search" shows an empty page area', async () => {
    await show({ kind: 'search' });
    expect(main().querySelector('.page')?.children).toHaveLength(0);
  });

  it('the side column shows only while a track is current', () => {
    expect(root.querySelector('.side')).toBeNull();
    nowPlaying.set(track(1));
    flushSync();
    expect(root.querySelector('.panels.with-side .side')).not.toBeNull();
  });
});
