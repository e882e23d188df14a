import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import ArtImage from './ArtImage.svelte';
import Icon from './Icon.svelte';
import TrackRow from './TrackRow.svelte';
import { icons } from './icons';
import { click, proxyProps, render, rightClick, settle, track } from '../test/fixtures.svelte';
import { api, artUrl } from '../lib/api';
import { setTrackState, trackStateOverride } from '../lib/library';
import { trackMenu } from '../lib/menus';
import { listenedIds, nowPlaying, playFrom, playing } from '../lib/player';

vi.mock(import('../lib/api'), async (original) => {
  const real = await original();
  return {
    ...real,
    artUrl: vi.fn(async (id: number) => `/api/art/${id}?s=sig`),
    api: { ...real.api, rate: vi.fn(async () => undefined) },
  };
});
vi.mock(import('../lib/player'), async (original) => ({ ...(await original()), playFrom: vi.fn() }));

beforeEach(() => {
  vi.clearAllMocks();
  nowPlaying.set(null);
  playing.set(false);
  listenedIds.set(new Set());
  trackStateOverride.set(new Map());
  trackMenu.set(null);
});
afterEach(() => document.body.replaceChildren());

describe('TrackRow', () => {
  const list = [track(1), track(2)];

  it('shows number, title, artist, album, thumb and duration', () => {
    const t = track(1, { title: 'Café Noir', duration_sec: 3725 });
    const { target } = render(TrackRow, { track: t, list, index: 4, showAlbum: true });
    // A list item whose one control in the tab order is its text block; no control in another.
    const row = target.querySelector('.row')!;
    expect(row.getAttribute('role')).toBe('listitem');
    expect(row.hasAttribute('tabindex')).toBe(false);
    expect(target.querySelector('.text')?.tagName).toBe('BUTTON');
    expect(target.querySelector('button button')).toBeNull();
    expect([...target.querySelectorAll('button')].filter((b) => b.tabIndex >= 0).map((b) => b.className.split(' ')[0])).toEqual([
      'text',
      'icon-btn',
      'icon-btn',
    ]);
    expect(target.querySelector('.fav')?.getAttribute('aria-pressed')).toBe('false');
    expect(target.querySelector('.num')?.textContent).toBe('4');
    expect(target.querySelector('.title')?.textContent?.trim()).toBe('Café Noir');
    expect(target.querySelector('.album')?.textContent).toBe('Glass Orchard');
    expect(target.querySelector('.dur')?.textContent).toBe('62:05');
    expect(target.querySelector('[title="Favorite"]')).not.toBeNull();
    expect(target.querySelector('[title="More"]')).not.toBeNull();
  });

  it.each([
    ['disliked', 'favorited'],
    ['neutral', 'favorited'],
    ['favorited', 'neutral'],
  ] as const)('a %s track is rated %s by its favourite button', (from, to) => {
    const t = track(9, { state: from });
    const { target } = render(TrackRow, { track: t, list });
    click(target.querySelector('[title="Favorite"]'));
    expect(api.rate).toHaveBeenCalledWith(9, to);
    // The override shows at once on the row, whatever copy of the track it holds.
    expect(target.querySelector('.fav')?.classList.contains('on')).toBe(to === 'favorited');
  });

  it('follows a rating from elsewhere through the override map', () => {
    const { target } = render(TrackRow, { track: track(7, { state: 'neutral' }), list });
    expect(target.querySelector('.fav')?.classList.contains('on')).toBe(false);
    setTrackState(7, 'favorited');
    flushSync();
    expect(target.querySelector('.fav')?.classList.contains('on')).toBe(true);
  });

  it('shows the sound bars for the current track while playing and its number while paused', () => {
    const t = track(3);
    const { target } = render(TrackRow, { track: t, list, index: 2 });
    nowPlaying.set(t);
    playing.set(true);
    flushSync();
    expect(target.querySelector('.bars')).not.toBeNull();
    expect(target.querySelector('.row')?.classList.contains('current')).toBe(true);
    playing.set(false);
    flushSync();
    expect(target.querySelector('.bars')).toBeNull();
    expect(target.querySelector('.num')?.textContent).toBe('2');
  });

  it('marks heard tracks only when asked to', () => {
    listenedIds.set(new Set([5]));
    const shown = render(TrackRow, { track: track(5), list, showHeard: true });
    expect(shown.target.querySelector('.title.heard')).not.toBeNull();
    expect(shown.target.querySelector('.heard-mark')).not.toBeNull();
    const plain = render(TrackRow, { track: track(5), list });
    expect(plain.target.querySelector('.heard-mark')).toBeNull();
  });

  it('plays from its list by the play button, the picture, a double click and Enter on its text block', () => {
    const t = track(2);
    const { target } = render(TrackRow, { track: t, list });
    click(target.querySelector('.lead-play'));
    click(target.querySelector('.pic'));
    target.querySelector('.row')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    // Enter on a focused button is a click without a pointer count.
    click(target.querySelector('.text'));
    expect(playFrom).toHaveBeenCalledTimes(4);
    expect(playFrom).toHaveBeenCalledWith(t, list);
    // A single click of the mouse on the text plays nothing.
    target.querySelector('.text')!.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
    expect(playFrom).toHaveBeenCalledTimes(4);
  });

  it('opens the track menu on right-click and on More, suppressing the page menu', () => {
    const t = track(2);
    const { target } = render(TrackRow, { track: t, list, playlistId: 12 });
    const e = rightClick(target.querySelector('.title')!, 300, 200);
    expect(e.defaultPrevented).toBe(true);
    let menu: unknown;
    trackMenu.subscribe((m) => (menu = m))();
    expect(menu).toEqual({ track: t, x: 300, y: 200, playlistId: 12 });
    trackMenu.set(null);
    click(target.querySelector('[title="More"]'));
    trackMenu.subscribe((m) => (menu = m))();
    expect(menu).toMatchObject({ track: t, playlistId: 12 });
  });
});

describe('ArtImage', () => {
  it('loads the signed URL lazily, then falls back to the note on a load error', async () => {
    const { target } = render(ArtImage, { trackId: 42, size: 200, radius: 8 });
    await settle();
    const img = target.querySelector('img')!;
    expect(img.getAttribute('src')).toBe('/api/art/42?s=sig');
    expect(img.getAttribute('loading')).toBe('lazy');
    expect(img.getAttribute('decoding')).toBe('async');
    img.dispatchEvent(new Event('error'));
    flushSync();
    const ph = target.querySelector<HTMLElement>('.placeholder')!;
    expect(ph.textContent?.trim()).toBe('♪');
    expect(ph.style.width).toBe('200px');
    expect(ph.style.borderRadius).toBe('8px');
  });

  it('shows the note when the URL cannot be signed and tries again for another track', async () => {
    vi.mocked(artUrl).mockRejectedValueOnce(new Error('401 on /artwork-key'));
    const props = proxyProps({ trackId: 1 });
    const { target } = render(ArtImage, props);
    await settle();
    expect(target.querySelector('.placeholder')).not.toBeNull();
    props.trackId = 2;
    await settle();
    expect(target.querySelector('img')?.getAttribute('src')).toBe('/api/art/2?s=sig');
  });
});

describe('ArtImage near the view', () => {
  it('signs no URL until its box comes near the viewport', async () => {
    const observed: Element[] = [];
    let notify: ((entries: { target: Element; isIntersecting: boolean }[]) => void) | null = null;
    class FakeObserver {
      constructor(cb: typeof notify) {
        notify = cb;
      }
      observe(el: Element) {
        observed.push(el);
      }
      unobserve() {}
      disconnect() {}
    }
    vi.stubGlobal('IntersectionObserver', FakeObserver);
    // The shared observer is made on first need, so this must be the first picture observed.
    const { target } = render(ArtImage, { trackId: 8 });
    await settle();
    expect(artUrl).not.toHaveBeenCalled();
    expect(observed).toHaveLength(1);
    notify!([{ target: observed[0], isIntersecting: true }]);
    await settle();
    expect(artUrl).toHaveBeenCalledWith(8);
    expect(target.querySelector('img')?.getAttribute('src')).toBe('/api/art/8?s=sig');
    vi.unstubAllGlobals();
  });
});

describe('Icon', () => {
  it('has all 27 drawings, the play triangle among them', () => {
    expect(Object.keys(icons)).toHaveLength(27);
    expect(icons.play).toEqual([{ d: 'M8 5v14l11-7z' }]);
  });

  it('draws an empty square of its size for an unknown name', () => {
    const { target } = render(Icon, { name: 'nope', size: 30 });
    const svg = target.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('30');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.querySelector('use')?.hasAttribute('href')).toBe(false);
  });

  it('draws the named drawing in the current colour', () => {
    const { target } = render(Icon, { name: 'play' });
    const svg = target.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('20');
    expect(svg.getAttribute('fill')).toBe('currentColor');
    const href = svg.querySelector('use')?.getAttribute('href');
    expect(href).toBe('#icon-play');
    // One sprite in the document holds the drawings, even after the body was emptied.
    expect(document.querySelector(href!)?.querySelector('path')?.getAttribute('d')).toBe('M8 5v14l11-7z');
    document.body.replaceChildren();
    render(Icon, { name: 'more' });
    expect(document.querySelectorAll('#icon-set')).toHaveLength(1);
    expect(document.querySelector('#icon-more path')).not.toBeNull();
  });
});
