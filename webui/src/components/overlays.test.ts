import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import AddToPlaylistDialog from './AddToPlaylistDialog.svelte';
import AppContextMenu from './AppContextMenu.svelte';
import PlaylistManageDialog from './PlaylistManageDialog.svelte';
import TrackContextMenu from './TrackContextMenu.svelte';
import { byText, click, key, playlistFixture, render, rightClick, settle, texts, track, type } from '../test/fixtures.svelte';
import { api, apiBase } from '../lib/api';
import { playlistVersion, playlists, refreshLibrary } from '../lib/library';
import { appMenu, playlistManage, playlistPick, searchFocusRequest, trackMenu } from '../lib/menus';
import { go, view } from '../lib/nav';
import { addToQueue, fullscreen, nowPlaying, playNext } from '../lib/player';

vi.mock(import('../lib/api'), async (original) => {
  const real = await original();
  return {
    ...real,
    apiBase: vi.fn(() => '/api'),
    api: {
      ...real.api,
      follow: vi.fn(async () => undefined),
      removeFromPlaylist: vi.fn(async () => undefined),
      addToPlaylist: vi.fn(async () => undefined),
      createPlaylist: vi.fn(async () => ({ id: 50 })),
      renamePlaylist: vi.fn(async () => undefined),
      deletePlaylist: vi.fn(async () => undefined),
      radioStart: vi.fn(async () => ({}) as never),
    },
  };
});
vi.mock(import('../lib/library'), async (original) => ({
  ...(await original()),
  refreshLibrary: vi.fn(async () => undefined),
  refreshRecents: vi.fn(async () => undefined),
}));
vi.mock(import('../lib/player'), async (original) => ({
  ...(await original()),
  playNext: vi.fn(),
  addToQueue: vi.fn(),
}));

const song = track(5, { title: 'Night Two', artist: 'Aurora Vale feat. Mira', album_artist: 'Aurora Vale' });

beforeEach(() => {
  vi.clearAllMocks();
  vi.mocked(refreshLibrary).mockResolvedValue(undefined);
  vi.mocked(api.createPlaylist).mockResolvedValue({ id: 50 });
  appMenu.set(null);
  trackMenu.set(null);
  playlistPick.set(null);
  playlistManage.set(null);
  searchFocusRequest.set(false);
  nowPlaying.set(null);
  fullscreen.set(false);
  playlists.set(playlistFixture);
  playlistVersion.set(0);
  view.set({ kind: 'home' });
  window.innerWidth = 1000;
  window.innerHeight = 700;
});
afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

const menuBox = (root: ParentNode) => root.querySelector<HTMLElement>('[role="menu"]');

describe('app menu', () => {
  it('stays inside the window and lists its items for a plain browser page', () => {
    const { target } = render(AppContextMenu);
    expect(menuBox(target)).toBeNull();
    appMenu.set({ x: 1000, y: 700 });
    flushSync();
    const menu = menuBox(target)!;
    expect([menu.style.left, menu.style.top]).toEqual(['770px', '370px']);
    expect(texts(menu, '[role="menuitem"]')).toEqual([
      'Home',
      'Search',
      'Your Library',
      'Get',
      'Notifications',
      'Refresh library',
      'Settings',
    ]);
    expect(menu.querySelectorAll('[role="menuitem"] svg')).toHaveLength(7);
  });

  it('inside the desktop shell offers the mini player, posting its toggle', () => {
    vi.mocked(apiBase).mockReturnValue('http://127.0.0.1:17600');
    const fetchMock = vi.fn(async () => new Response(null, { status: 204 }));
    vi.stubGlobal('fetch', fetchMock);
    const { target } = render(AppContextMenu);
    appMenu.set({ x: 10, y: 10 });
    flushSync();
    click(byText(target, '[role="menuitem"]', 'Mini player'));
    expect(fetchMock).toHaveBeenCalledWith('http://127.0.0.1:17600/mini/toggle', { method: 'POST' });
    expect(get(appMenu)).toBeNull();
    vi.unstubAllGlobals();
    vi.mocked(apiBase).mockReturnValue('/api');
  });

  it('offers the full-screen player while a track is current', () => {
    nowPlaying.set(song);
    const { target } = render(AppContextMenu);
    appMenu.set({ x: 10, y: 10 });
    flushSync();
    click(byText(target, '[role="menuitem"]', 'Full screen player'));
    expect(get(fullscreen)).toBe(true);
    expect(get(appMenu)).toBeNull();
  });

  it('navigates and closes; Search opens the library search', () => {
    const { target } = render(AppContextMenu);
    const pick = (label: string) => {
      appMenu.set({ x: 10, y: 10 });
      flushSync();
      click(byText(target, '[role="menuitem"]', label));
      expect(get(appMenu)).toBeNull();
      return get(view);
    };
    expect(pick('Your Library')).toEqual({ kind: 'library', tab: 'Artists' });
    expect(pick('Settings')).toEqual({ kind: 'settings' });
    go({ kind: 'library', tab: 'Songs' });
    expect(pick('Search')).toEqual({ kind: 'library', tab: 'Songs' });
    expect(get(searchFocusRequest)).toBe(true);
    expect(pick('Notifications')).toEqual({ kind: 'notifications' });
  });

  it('closes on a click or a right-click on its backdrop', () => {
    const { target } = render(AppContextMenu);
    appMenu.set({ x: 10, y: 10 });
    flushSync();
    const e = rightClick(target.querySelector('.backdrop')!);
    expect(e.defaultPrevented).toBe(true);
    expect(get(appMenu)).toBeNull();
    appMenu.set({ x: 10, y: 10 });
    flushSync();
    click(target.querySelector('.backdrop'));
    expect(get(appMenu)).toBeNull();
  });
});

describe('track menu', () => {
  function open(playlistId: number | null = null) {
    const r = render(TrackContextMenu);
    trackMenu.set({ track: song, x: 990, y: 690, playlistId });
    flushSync();
    return r.target;
  }

  it('heads with the title and offers removal only inside a playlist', () => {
    const target = open();
    const menu = menuBox(target)!;
    expect([menu.style.left, menu.style.top]).toEqual(['760px', '530px']);
    expect(menu.querySelector('.head')?.textContent).toBe('Night Two');
    expect(texts(menu, '[role="menuitem"]')).toEqual([
      'Play next',
      'Add to queue',
      'Add to playlist…',
      'Start song radio',
      'Follow Aurora Vale',
    ]);
    trackMenu.set({ track: song, x: 0, y: 0, playlistId: 2 });
    flushSync();
    const remove = byText(target, '[role="menuitem"]', 'Remove from this playlist')!;
    expect(remove.classList.contains('warn')).toBe(true);
  });

  it('queues, opens the add dialog and starts song radio, closing each time', async () => {
    const target = open();
    click(byText(target, '[role="menuitem"]', 'Play next'));
    expect(playNext).toHaveBeenCalledWith(song);
    expect(get(trackMenu)).toBeNull();
    trackMenu.set({ track: song, x: 0, y: 0, playlistId: null });
    flushSync();
    click(byText(target, '[role="menuitem"]', 'Add to queue'));
    expect(addToQueue).toHaveBeenCalledWith(song);
    trackMenu.set({ track: song, x: 0, y: 0, playlistId: null });
    flushSync();
    click(byText(target, '[role="menuitem"]', 'Add to playlist…'));
    expect(get(playlistPick)).toBe(song);
    trackMenu.set({ track: song, x: 0, y: 0, playlistId: null });
    flushSync();
    click(byText(target, '[role="menuitem"]', 'Start song radio'));
    expect(api.radioStart).toHaveBeenCalledWith('song', { artist: 'Aurora Vale feat. Mira', title: 'Night Two' });
    expect(get(view)).toEqual({ kind: 'radio' });
  });

  it('follows the album artist, shows "Following ✓" even on failure and closes 700 ms later', async () => {
    vi.useFakeTimers();
    vi.mocked(api.follow).mockRejectedValueOnce(new Error('500 on /follows'));
    const target = open();
    click(byText(target, '[role="menuitem"]', 'Follow Aurora Vale'));
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(api.follow).toHaveBeenCalledWith('Aurora Vale');
    expect(byText(target, '[role="menuitem"]', 'Following ✓')).toBeDefined();
    await vi.advanceTimersByTimeAsync(650);
    expect(get(trackMenu)).not.toBeNull();
    await vi.advanceTimersByTimeAsync(60);
    flushSync();
    expect(get(trackMenu)).toBeNull();
    trackMenu.set({ track: song, x: 0, y: 0, playlistId: null });
    flushSync();
    expect(byText(target, '[role="menuitem"]', 'Follow Aurora Vale')).toBeDefined();
  });

  it.each([
    ['answered', () => undefined],
    ['failed', () => Promise.reject(new Error('500 on /playlists/2/tracks/5'))],
  ])('removes the track from its playlist, closes, and reloads once the removal has %s', async (_name, outcome) => {
    let answer!: () => void;
    vi.mocked(api.removeFromPlaylist).mockReturnValueOnce(
      new Promise<void>((resolve) => (answer = resolve)).then(outcome) as Promise<void>,
    );
    const target = open(2);
    click(byText(target, '[role="menuitem"]', 'Remove from this playlist'));
    expect(api.removeFromPlaylist).toHaveBeenCalledWith(2, 5);
    expect(get(trackMenu)).toBeNull();
    await settle();
    expect(get(playlistVersion)).toBe(0);
    expect(refreshLibrary).not.toHaveBeenCalled();
    answer();
    await settle();
    expect(get(playlistVersion)).toBe(1);
    expect(refreshLibrary).toHaveBeenCalledTimes(1);
  });
});

describe('add-to-playlist dialog', () => {
  function open() {
    const r = render(AddToPlaylistDialog);
    playlistPick.set(song);
    flushSync();
    return r.target;
  }

  it('lists every playlist but the discovery one', () => {
    const target = open();
    expect(target.querySelector('h2')?.textContent).toBe('Add to playlist');
    expect(target.querySelector('.what')?.textContent).toBe('Night Two — Aurora Vale feat. Mira');
    expect(texts(target, '.choice .name')).toEqual(['Late Night', 'focus']);
    expect(texts(target, '.choice .count')).toEqual(['4 songs', '0 songs']);
    expect(texts(target, '.choice .square')).toEqual(['L', 'f']);
  });

  it('with only the discovery playlist invites making one', () => {
    playlists.set([playlistFixture[0]]);
    const target = open();
    expect(target.querySelector('.none')?.textContent).toBe('No playlists yet — make one below.');
  });

  it('adds to a playlist, reloads and closes', async () => {
    const target = open();
    click(target.querySelector('.choice'));
    expect(target.querySelector<HTMLButtonElement>('.choice')?.disabled).toBe(true);
    await settle();
    expect(api.addToPlaylist).toHaveBeenCalledWith(2, [5]);
    expect(get(playlistVersion)).toBe(1);
    expect(get(playlistPick)).toBeNull();
  });

  it('creates with a trimmed name, ignores a blank one, and closes when creation fails', async () => {
    const target = open();
    const input = target.querySelector<HTMLInputElement>('input')!;
    const create = byText(target, 'button', 'Create') as HTMLButtonElement;
    expect(input.placeholder).toBe('New playlist name');
    type(input, '   ');
    expect(create.disabled).toBe(true);
    key(input, 'Enter');
    await settle();
    expect(api.createPlaylist).not.toHaveBeenCalled();

    type(input, '  Road Trip ');
    key(input, 'Enter');
    await settle();
    expect(api.createPlaylist).toHaveBeenCalledWith('Road Trip');
    expect(api.addToPlaylist).toHaveBeenCalledWith(50, [5]);
    expect(get(playlistPick)).toBeNull();

    vi.mocked(api.createPlaylist).mockRejectedValueOnce(new Error('500 on /playlists'));
    playlistPick.set(song);
    flushSync();
    type(target.querySelector<HTMLInputElement>('input')!, 'Nope');
    click(byText(target, 'button', 'Create'));
    await settle();
    expect(api.addToPlaylist).toHaveBeenCalledTimes(1);
    expect(get(playlistPick)).toBeNull();
  });

  it('stays open and disabled when the awaited reload fails, until closed', async () => {
    vi.mocked(refreshLibrary).mockRejectedValueOnce(new Error('offline'));
    const target = open();
    click(target.querySelector('.choice'));
    await settle();
    expect(get(playlistPick)).toBe(song);
    expect(target.querySelector<HTMLButtonElement>('.choice')?.disabled).toBe(true);
    click(target.querySelector('[title="Close"]'));
    expect(get(playlistPick)).toBeNull();
    playlistPick.set(song);
    flushSync();
    expect(target.querySelector<HTMLButtonElement>('.choice')?.disabled).toBe(false);
  });
});

describe('playlist dialog', () => {
  function open(id = 2, name = 'Late Night') {
    const r = render(PlaylistManageDialog);
    playlistManage.set({ id, name });
    flushSync();
    return r.target;
  }
  const input = (t: HTMLElement) => t.querySelector<HTMLInputElement>('input')!;
  const renameBtn = (t: HTMLElement) => byText(t, 'button', 'Rename') as HTMLButtonElement;

  it('opens filled with the name, refills when emptied and renames only a changed name', async () => {
    const target = open();
    expect(target.querySelector('h2')?.textContent).toBe('Playlist');
    expect(input(target).placeholder).toBe('Playlist name');
    expect(input(target).value).toBe('Late Night');
    expect(renameBtn(target).disabled).toBe(true);
    type(input(target), '');
    expect(input(target).value).toBe('Late Night');
    type(input(target), ' Later Night ');
    expect(renameBtn(target).disabled).toBe(false);
    click(renameBtn(target));
    await settle();
    expect(api.renamePlaylist).toHaveBeenCalledWith(2, 'Later Night');
    expect(get(playlistVersion)).toBe(1);
    expect(get(playlistManage)).toBeNull();
  });

  it('deletes on the second click only and leaves the shown playlist for home', async () => {
    go({ kind: 'playlist', id: 2, name: 'Late Night' });
    const target = open();
    const del = () => target.querySelector<HTMLButtonElement>('.danger')!;
    expect(del().textContent?.trim()).toBe('Delete playlist');
    click(del());
    expect(del().textContent?.trim()).toBe('Really delete?');
    expect(api.deletePlaylist).not.toHaveBeenCalled();
    click(del());
    await settle();
    expect(api.deletePlaylist).toHaveBeenCalledWith(2);
    expect(get(view)).toEqual({ kind: 'home' });
    expect(get(playlistManage)).toBeNull();
  });

  it('deleting another playlist leaves the view alone', async () => {
    go({ kind: 'playlist', id: 3, name: 'focus' });
    const target = open(2);
    click(target.querySelector('.danger'));
    click(target.querySelector('.danger'));
    await settle();
    expect(get(view)).toEqual({ kind: 'playlist', id: 3, name: 'focus' });
  });
});

describe('Escape', () => {
  it.each([
    [
      'the track menu',
      TrackContextMenu,
      () => trackMenu.set({ track: song, x: 10, y: 10, playlistId: null }),
      () => get(trackMenu),
    ],
    ['the app menu', AppContextMenu, () => appMenu.set({ x: 10, y: 10 }), () => get(appMenu)],
    ['the add dialog', AddToPlaylistDialog, () => playlistPick.set(song), () => get(playlistPick)],
    ['the playlist dialog', PlaylistManageDialog, () => playlistManage.set(playlistFixture[1]!), () => get(playlistManage)],
  ])('closes %s and gives the focus back to what opened it', (_name, component, openIt, shown) => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const { target } = render(component as never);
    openIt();
    flushSync();
    expect(shown()).not.toBeNull();
    // The focus moves into the overlay.
    expect(target.contains(document.activeElement)).toBe(true);
    key(document.activeElement!, 'Escape');
    expect(shown()).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('closes only the overlay on top', () => {
    const menu = render(TrackContextMenu);
    const dialog = render(AddToPlaylistDialog);
    trackMenu.set({ track: song, x: 10, y: 10, playlistId: null });
    flushSync();
    playlistPick.set(song);
    flushSync();
    key(window, 'Escape');
    expect(get(playlistPick)).toBeNull();
    expect(get(trackMenu)).not.toBeNull();
    key(window, 'Escape');
    expect(get(trackMenu)).toBeNull();
    menu.destroy();
    dialog.destroy();
  });
});
