import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import SettingsPage from './SettingsPage.svelte';
import StatsPage from './StatsPage.svelte';
import NotificationsPage from './NotificationsPage.svelte';
import DislikedPage from './DislikedPage.svelte';
import { byText, click, deferred, empty, fakeFetch, json, oneMounted, settle, texts, track } from '../../test/fixtures.svelte';
import { api } from '../../lib/api';
import { notifications, rateTrack, refreshLibrary, refreshNotifications, username } from '../../lib/library';
import { view } from '../../lib/nav';

vi.mock(import('../../lib/api'), async (original) => {
  const { withMockedApi } = await import('../../test/fixtures.svelte');
  const none = async () => undefined;
  return withMockedApi(await original(), {
    setPreferences: vi.fn(none),
    listeningTime: vi.fn(),
    top: vi.fn(),
    onThisDay: vi.fn(async () => []),
    wrapped: vi.fn(),
    markNotificationRead: vi.fn(none),
    markAllNotificationsRead: vi.fn(none),
    disliked: vi.fn(async () => []),
  });
});
vi.mock(import('../../lib/library'), async (original) => ({
  ...(await original()),
  refreshLibrary: vi.fn(async () => undefined),
  refreshNotifications: vi.fn(async () => undefined),
  rateTrack: vi.fn(async () => undefined),
}));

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
    vi.mocked(api.listeningTime).mockResolvedValue({
      total_seconds: 5400,
      counted_plays: 12,
      distinct_tracks: 9,
      distinct_artists: 4,
    });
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
        {
          id: 1,
          kind: 'discovery',
          title: 'Fresh picks',
          body: 'Ten new songs',
          created_at: new Date(now - 90 * 60_000).toISOString(),
          read: false,
        },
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
