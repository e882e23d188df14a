// The lyrics panel against a scripted `api.lyrics`, with animation frames and the clock driven by
// hand so each frame's time is known.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import LyricsPanel from './LyricsPanel.svelte';
import { byText, click, render, settle, texts, track } from '../test/fixtures.svelte';
import { api } from '../lib/api';
import { nowPlaying, playing, positionSec } from '../lib/player';
import type { LyricsReply } from '../lib/types';

vi.mock(import('../lib/api'), async (original) => {
  const real = await original();
  return { ...real, api: { ...real.api, lyrics: vi.fn() } };
});
const lyrics = vi.mocked(api.lyrics);

let now = 0;
let frames: FrameRequestCallback[] = [];
/** Moves the clock on and runs one animation frame. */
function frameAt(ms: number) {
  now = ms;
  const due = frames;
  frames = [];
  for (const f of due) f(ms);
  flushSync();
}

let view: ReturnType<typeof render> | null = null;
const reply = (r: Partial<LyricsReply>) => ({ found: true, synced: '', plain: '', ...r });

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  now = 0;
  frames = [];
  vi.spyOn(performance, 'now').mockImplementation(() => now);
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal('cancelAnimationFrame', () => (frames = []));
  playing.set(false);
  positionSec.set(0);
  nowPlaying.set(track(1));
});
afterEach(() => {
  view?.destroy();
  view = null;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const plainText = () => view!.target.querySelector('pre')?.textContent;
const stage = () => ({
  prev: texts(view!.target, '.prev')[0],
  current: texts(view!.target, '.current')[0],
  next: texts(view!.target, '.next'),
});

describe('LyricsPanel messages', () => {
  it.each([
    ['not found', () => Promise.resolve(reply({ found: false })), 'No lyrics found for this song.'],
    ['a failed request', () => Promise.reject(new Error('500 on /track/1/lyrics')), "Couldn't load lyrics."],
    ['plain lyrics', () => Promise.resolve(reply({ plain: 'Line one\n\nLine two' })), 'Line one\n\nLine two'],
    ['found but empty', () => Promise.resolve(reply({})), 'Loading…'],
    ['synced text without a valid stamp', () => Promise.resolve(reply({ synced: '[ar:x]\nwords', plain: 'p' })), 'Loading…'],
    ['a reply without its texts', () => Promise.resolve({ found: true } as LyricsReply), 'Loading…'],
  ])('%s', async (_, answer, shown) => {
    lyrics.mockImplementation(answer);
    view = render(LyricsPanel);
    expect(plainText()).toBe('Loading…');
    await settle();
    expect(lyrics).toHaveBeenCalledWith(1);
    expect(plainText()).toBe(shown);
  });

  it('asks once per track and drops a reply that comes after the track changed', async () => {
    let late: (r: LyricsReply) => void = () => {};
    lyrics.mockImplementationOnce(() => new Promise((resolve) => (late = resolve)));
    lyrics.mockImplementationOnce(async () => reply({ plain: 'second song' }));
    view = render(LyricsPanel);
    nowPlaying.set(track(2));
    await settle();
    late(reply({ plain: 'first song' }));
    await settle();
    expect(plainText()).toBe('second song');
    nowPlaying.set(track(2, { title: 'same id' }));
    await settle();
    expect(lyrics.mock.calls).toEqual([[1], [2]]);
  });
});

describe('LyricsPanel synced stage', () => {
  const lrc = '[ti:x]\n[00:10.00]a hello\n[00:18.00]\n[00:20.00]third line\n[00:24.00]last one';

  async function open() {
    lyrics.mockResolvedValue(reply({ synced: lrc }));
    view = render(LyricsPanel);
    await settle();
  }
  const singing = () => view!.target.querySelector<HTMLElement>('.singing');

  it('before the first line shows ♪ with the first line next', async () => {
    await open();
    frameAt(16);
    expect(stage()).toEqual({ prev: '', current: '♪', next: ['a hello', '♪'] });
  });

  it('runs the lyrics 0.35 s ahead of an extrapolated clock and sweeps the words by weight', async () => {
    await open();
    playing.set(true);
    const pollAt = (ms: number, sec: number) => {
      now = ms;
      positionSec.set(sec);
    };
    pollAt(1000, 9.65); // lyric time 10.0: the start of "a hello"
    frameAt(1000);
    expect(stage()).toEqual({ prev: '', current: 'a hello', next: ['♪', 'third line'] });
    expect(singing()?.textContent).toBe('a');
    expect(singing()?.style.getPropertyValue('--sw')).toBe('0%');
    // Half a second past a poll 1 s in: half of "a" (it takes 2 of the line's 8 s).
    pollAt(1500, 10.15);
    frameAt(2000);
    expect(singing()?.textContent).toBe('a');
    expect(singing()?.style.getPropertyValue('--sw')).toBe('50%');
    pollAt(6000, 14.65);
    frameAt(6500); // 5.5 s in: "a" sung, "hello" 3.5 of 6 s
    expect(view!.target.querySelector('.sung')?.textContent).toBe('a');
    expect(singing()?.textContent).toBe('hello');
    expect(singing()?.style.getPropertyValue('--sw')).toBe('58%');
    // The polls stop (a stalled stream): the sweep waits 0.75 s past the last one.
    frameAt(9000);
    expect(singing()?.style.getPropertyValue('--sw')).toBe('63%');
    pollAt(9000, 14.7); // it reports again just past where it stopped: nothing moves back
    frameAt(9000);
    expect(singing()?.style.getPropertyValue('--sw')).toBe('63%');
    pollAt(11600, 17.35);
    frameAt(11900); // lyric time 18.0: the empty line
    expect(stage()).toEqual({ prev: 'a hello', current: '♪', next: ['third line', 'last one'] });
  });

  it('holds through small steps back of the polled position and follows a seek back', async () => {
    await open();
    playing.set(true);
    positionSec.set(19.8);
    frameAt(500); // clock 20.3, lyric time 20.65
    expect(stage().current).toBe('third line');
    positionSec.set(19.3); // the poll lands 1.0 s behind the shown clock
    frameAt(500);
    expect(stage().current).toBe('third line');
    now = 600;
    positionSec.set(19); // 1.3 s behind: a seek
    frameAt(600);
    expect(stage().current).toBe('♪');
    playing.set(false);
    positionSec.set(5);
    frameAt(60_000); // paused: no extrapolation
    expect(stage()).toEqual({ prev: '', current: '♪', next: ['a hello', '♪'] });
  });

  it('the sync buttons move the lyrics by tenths and the offset is kept for the next opening', async () => {
    await open();
    positionSec.set(9.4); // lyric time 9.75: before the first line
    frameAt(16);
    expect(stage().current).toBe('♪');
    const later = view!.target.querySelector<HTMLButtonElement>('button[title="Lyrics too late — hurry them"]');
    for (let i = 0; i < 3; i++) click(later);
    frameAt(32);
    expect(texts(view!.target, '.offset')).toEqual(['+0.3s']);
    expect(stage().current).toBe('a hello');
    view!.destroy();
    view = render(LyricsPanel);
    await settle();
    expect(texts(view.target, '.offset')).toEqual(['+0.3s']);
    for (let i = 0; i < 4; i++) click(byText(view.target, 'button', '−'));
    expect(texts(view.target, '.offset')).toEqual(['-0.1s']);
    expect(localStorage.getItem('kelvo.lyricoffset')).toBe('-0.1');
  });
});
