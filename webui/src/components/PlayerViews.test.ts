import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import FullScreenPlayer from './FullScreenPlayer.svelte';
import PlayerBar from './PlayerBar.svelte';
import QueuePanel from './QueuePanel.svelte';
import { click, key, render, settle, texts, track } from '../test/fixtures.svelte';
import { bookChapterIdx, nowPlayingBook } from '../lib/books';
import { rateTrack, trackStateOverride } from '../lib/library';
import { view } from '../lib/nav';
import {
  durationSec,
  fullscreen,
  jumpToQueued,
  next,
  nowPlaying,
  playbackFailed,
  positionSec,
  queue,
  removeFromQueue,
  seek,
} from '../lib/player';
import { sleepUntil } from '../lib/sleep';
import type { LibraryBook } from '../lib/types';

vi.mock(import('../lib/api'), async (original) => ({
  ...(await original()),
  artUrl: vi.fn(async (id: number) => `/api/art/${id}?s=sig`),
}));
vi.mock(import('../lib/library'), async (original) => ({ ...(await original()), rateTrack: vi.fn(async () => {}) }));
vi.mock(import('../lib/player'), async (original) => ({
  ...(await original()),
  next: vi.fn(),
  seek: vi.fn(),
  jumpToQueued: vi.fn(),
  removeFromQueue: vi.fn(),
}));

let view_: ReturnType<typeof render> | null = null;
const byTitle = (title: string) => view_!.target.querySelector<HTMLButtonElement>(`button[title="${title}"]`);

beforeEach(() => {
  vi.clearAllMocks();
  nowPlaying.set(null);
  nowPlayingBook.set(null);
  queue.set([]);
  positionSec.set(0);
  durationSec.set(0);
  sleepUntil.set(null);
  fullscreen.set(false);
  playbackFailed.set(false);
  trackStateOverride.set(new Map());
});
afterEach(() => {
  view_?.destroy();
  view_ = null;
});

describe('PlayerBar', () => {
  it('with nothing playing shows no track, disables ratings and full screen, and seeks 0..1 at 0', () => {
    view_ = render(PlayerBar);
    expect(view_.target.querySelector('.left')!.textContent!.trim()).toBe('');
    expect(byTitle('Not for me')!.disabled).toBe(true);
    expect(byTitle('Favorite')!.disabled).toBe(true);
    expect(byTitle('Full screen')!.disabled).toBe(true);
    const slider = view_.target.querySelector<HTMLInputElement>('input[aria-label="Seek"]')!;
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual(['0', '1', '1', '0']);
    // Nothing to act on: previous, play and next are disabled too.
    expect(['Previous', 'Play', 'Next'].map((t) => byTitle(t)!.disabled)).toEqual([true, true, true]);
    expect(byTitle('Sleep timer')!.textContent!.trim()).toBe('☾');
    queue.set([track(1)]);
    flushSync();
    expect(['Previous', 'Play', 'Next'].map((t) => byTitle(t)!.disabled)).toEqual([false, false, false]);
  });

  it('a track that could not be played says so in place of its artist, until it plays', () => {
    nowPlaying.set(track(4, { title: 'Night One', artist: 'Vale' }));
    playbackFailed.set(true);
    view_ = render(PlayerBar);
    const line = view_.target.querySelector('.left .sub')!;
    expect(line.textContent).toBe("Can't play this track — press Play to try again.");
    // Announced politely with the title, on two lines rather than cut.
    expect(line.closest('[aria-live="polite"]')?.querySelector('.title')?.textContent).toBe('Night One');
    expect(line.classList.contains('clamp2')).toBe(true);
    expect(byTitle('Play')!.disabled).toBe(false);
    playbackFailed.set(false);
    flushSync();
    expect(texts(view_.target, '.left .sub')).toEqual(['Vale']);
  });

  it('shows the track, its clock, and every slider input seeks', () => {
    nowPlaying.set(track(4, { title: 'Night One', artist: 'Vale' }));
    positionSec.set(65);
    durationSec.set(4500.2);
    view_ = render(PlayerBar);
    expect(texts(view_.target, '.left .title, .left .sub')).toEqual(['Night One', 'Vale']);
    expect(texts(view_.target, '.time')).toEqual(['1:05', '75:00']);
    const slider = view_.target.querySelector<HTMLInputElement>('input[aria-label="Seek"]')!;
    expect(slider.style.getPropertyValue('--p')).toMatch(/^1\.44/);
    slider.value = '120';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    expect(vi.mocked(seek)).toHaveBeenCalledWith(120);
    click(view_.target.querySelector('.left button[title="Full screen"]'));
    expect(get(fullscreen)).toBe(true);
  });

  it('"Not for me" on a disliked track makes it neutral without a skip; otherwise dislikes and skips', () => {
    nowPlaying.set(track(3, { state: 'disliked' }));
    view_ = render(PlayerBar);
    expect(byTitle('Not for me')!.classList.contains('on')).toBe(true);
    click(byTitle('Not for me'));
    expect(vi.mocked(rateTrack)).toHaveBeenLastCalledWith(3, 'neutral');
    expect(vi.mocked(next)).not.toHaveBeenCalled();
    nowPlaying.set(track(2));
    flushSync();
    click(byTitle('Not for me'));
    expect(vi.mocked(rateTrack)).toHaveBeenLastCalledWith(2, 'disliked');
    expect(vi.mocked(next)).toHaveBeenCalledTimes(1);
    click(byTitle('Favorite'));
    expect(vi.mocked(rateTrack)).toHaveBeenLastCalledWith(2, 'favorited');
  });

  it('while a book plays shows the book and its chapter and disables the track buttons', () => {
    nowPlayingBook.set({
      id: 'b1',
      title: 'The Long Orbit',
      authors: 'Iris Calder',
      cover_url: '',
      series_name: null,
      series_position: null,
      progress_chapter: 0,
      progress_position: 0,
      chapters: [
        { idx: 0, title: 'Launch', start_sec: 0, duration_sec: 60 },
        { idx: 1, title: null, start_sec: 0, duration_sec: 60 },
      ],
    } as LibraryBook);
    bookChapterIdx.set(0);
    view_ = render(PlayerBar);
    expect(texts(view_.target, '.left .title, .left .sub')).toEqual(['The Long Orbit', 'Launch']);
    bookChapterIdx.set(1);
    flushSync();
    expect(texts(view_.target, '.left .sub')).toEqual(['Iris Calder']);
    expect(byTitle('Favorite')!.disabled).toBe(true);
    expect(byTitle('Full screen')!.disabled).toBe(true);
    click(byTitle('Open book'));
    expect(get(view)).toEqual({ kind: 'book', id: 'b1' });
  });

  it('the sleep button shows the minutes set, not a running count', () => {
    vi.useFakeTimers();
    try {
      view_ = render(PlayerBar);
      sleepUntil.set(Date.now() + 30 * 60_000);
      flushSync();
      expect(byTitle('Sleep in 30 min — click to extend/cancel')!.textContent!.trim()).toBe('30');
      vi.advanceTimersByTime(10 * 60_000);
      flushSync();
      expect(byTitle('Sleep in 30 min — click to extend/cancel')).not.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('QueuePanel', () => {
  it('shows the track, its album and year, and what follows it; rows play and remove', async () => {
    const list = [track(1), track(2, { title: 'Now', year: 2020 }), track(3), track(4)];
    queue.set(list);
    nowPlaying.set(list[1]!);
    view_ = render(QueuePanel);
    await settle();
    expect(texts(view_.target, 'h2, h3')).toEqual(['Now playing', 'Queue · 2 next']);
    expect(texts(view_.target, '.album')).toEqual(['Glass Orchard · 2020']);
    expect(texts(view_.target, '.row-title')).toEqual(['Song 3', 'Song 4']);
    click(view_.target.querySelectorAll('.row .text')[1]);
    expect(vi.mocked(jumpToQueued).mock.calls[0]![0].id).toBe(4);
    click(view_.target.querySelector('.row [title="Remove from queue"]'));
    expect(vi.mocked(removeFromQueue)).toHaveBeenCalledWith(3);
    click(byTitle('Favorite'));
    expect(vi.mocked(rateTrack)).toHaveBeenCalledWith(2, 'favorited');
    nowPlaying.set(list[3]!);
    flushSync();
    expect(view_.target.querySelector('h3')).toBeNull();
  });

  it('shows nothing while nothing plays', () => {
    view_ = render(QueuePanel);
    expect(view_.target.textContent!.trim()).toBe('');
  });
});

describe('FullScreenPlayer', () => {
  it('asks for full screen on opening, closes on Escape and on leaving full screen', () => {
    const request = vi.fn(async () => {});
    document.documentElement.requestFullscreen = request;
    nowPlaying.set(track(2, { title: 'Tide', artist: 'Vale', album: 'Glass' }));
    fullscreen.set(true);
    view_ = render(FullScreenPlayer);
    expect(request).toHaveBeenCalledTimes(1);
    expect(texts(view_.target, '.title, .line')).toEqual(['Tide', 'Vale — Glass']);
    click(byTitle('Lyrics'));
    expect(view_.target.querySelector('.title')).toBeNull();
    key(window, 'Escape');
    expect(get(fullscreen)).toBe(false);
    fullscreen.set(true);
    document.dispatchEvent(new Event('fullscreenchange'));
    expect(get(fullscreen)).toBe(false);
  });

  it('shows nothing once the track goes away, but stays until closed', () => {
    nowPlaying.set(track(2));
    view_ = render(FullScreenPlayer);
    nowPlaying.set(null);
    flushSync();
    expect(view_.target.querySelector('.fullscreen')!.textContent!.trim()).toBe('');
  });
});
