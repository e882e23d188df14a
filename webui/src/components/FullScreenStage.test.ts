// The full-screen player's stage: artwork or visualiser (double-click, remembered), or lyrics.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import FullScreenPlayer from './FullScreenPlayer.svelte';
import { click, fakeFetch, json, render, settle, track } from '../test/fixtures.svelte';
import { fullscreen, nowPlaying } from '../lib/player';
import { visualizerOn } from '../lib/visualizer';

vi.mock(import('../lib/api'), async (original) => ({
  ...(await original()),
  artUrl: vi.fn(async (id: number) => `/api/art/${id}?s=sig`),
}));

let view: ReturnType<typeof render> | null = null;

beforeEach(() => {
  vi.stubGlobal('requestAnimationFrame', () => 0);
  vi.stubGlobal('cancelAnimationFrame', () => {});
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => null);
  fakeFetch({ 'GET /track/4/lyrics': json({ found: true, synced: '', plain: 'plain words' }) });
  visualizerOn.set(false);
  nowPlaying.set(track(4, { title: 'Tide' }));
  fullscreen.set(true);
});
afterEach(() => {
  view?.destroy();
  view = null;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('FullScreenPlayer stage', () => {
  it('a double-click on the picture swaps artwork and visualiser and remembers the choice', () => {
    view = render(FullScreenPlayer);
    const picture = view.target.querySelector<HTMLElement>('[title="Double-click: toggle visualizer"]')!;
    expect(picture.querySelector('canvas')).toBeNull();
    picture.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    expect(get(visualizerOn)).toBe(true);
    expect(localStorage.getItem('kelvo.visualizer')).toBe('1');
    view.destroy();
    view = render(FullScreenPlayer);
    const canvas = view.target.querySelector('canvas')!;
    expect(canvas.height).toBe(420);
    expect(view.target.querySelector('.title')!.textContent).toBe('Tide');
    canvas.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    expect([get(visualizerOn), localStorage.getItem('kelvo.visualizer')]).toEqual([false, '0']);
  });

  it('Enter or Space on the picture toggles the visualiser; a click on the visualiser only steps its mode', () => {
    view = render(FullScreenPlayer);
    const picture = view.target.querySelector<HTMLElement>('[aria-label="Visualizer"]')!;
    expect(picture.getAttribute('aria-pressed')).toBe('false');
    picture.click(); // a keyboard click: no pointer count
    flushSync();
    expect([get(visualizerOn), picture.getAttribute('aria-pressed')]).toEqual([true, 'true']);
    const canvas = picture.querySelector('canvas')!;
    const mode = canvas.dataset.mode;
    canvas.click();
    flushSync();
    expect(get(visualizerOn)).toBe(true);
    expect(canvas.dataset.mode).not.toBe(mode);
    // A mouse click (one pointer press) on the artwork does nothing by itself.
    picture.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
    expect(get(visualizerOn)).toBe(true);
  });

  it('lyrics take the place of picture and words, and are off again at the next opening', async () => {
    visualizerOn.set(true);
    view = render(FullScreenPlayer);
    click(view.target.querySelector('button[title="Lyrics"]'));
    await settle();
    expect(view.target.querySelector('pre')!.textContent).toBe('plain words');
    expect(view.target.querySelector('canvas, .title')).toBeNull();
    view.destroy();
    view = render(FullScreenPlayer);
    expect(view.target.querySelector('pre')).toBeNull();
    expect(view.target.querySelector('canvas')).not.toBeNull();
  });
});
