// Fixtures and helpers shared by the component tests.
import { flushSync, mount, unmount, type Component } from 'svelte';
import type { LibraryTrack, PlaylistSummary } from '../lib/types';

export function track(id: number, extra: Partial<LibraryTrack> = {}): LibraryTrack {
  return {
    id,
    title: `Song ${id}`,
    artist: 'Aurora Vale',
    album: 'Glass Orchard',
    album_artist: 'Aurora Vale',
    year: 2021,
    duration_sec: 180,
    loudness_lufs: null,
    state: 'neutral',
    disc_no: 1,
    track_no: id,
    ...extra,
  };
}

export const library: LibraryTrack[] = [
  track(1, { title: 'Café Noir', state: 'favorited' }),
  track(2, { title: 'Second Light' }),
  track(3, { title: 'Third Wave', state: 'disliked' }),
  track(4, { title: 'Night One', album: 'Night Ferry', year: 2019, track_no: 2 }),
  track(5, { title: 'Night Two', album: 'Night Ferry', year: 2019, track_no: 1, state: 'favorited' }),
  track(6, { title: 'Low Tide', artist: 'Basalt Choir', album_artist: 'Basalt Choir', album: 'Hymns', year: null }),
  track(7, { title: 'Station Cut', origin: 'radio' }),
];

export const playlistFixture: PlaylistSummary[] = [
  { id: 1, name: 'Discovery Weekly', track_count: 3 },
  { id: 2, name: 'Late Night', track_count: 4 },
  { id: 3, name: 'focus', track_count: 0 },
];

export function render<P extends Record<string, unknown>>(component: Component<P>, props: P = {} as P) {
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(component, { target, props });
  flushSync();
  return {
    target,
    destroy() {
      unmount(app);
      target.remove();
    },
  };
}

// Lets pending promises settle and the DOM catch up.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
}

export function byText(root: ParentNode, selector: string, text: string): HTMLElement | undefined {
  return [...root.querySelectorAll<HTMLElement>(selector)].find((el) => el.textContent?.trim() === text);
}

export function texts(root: ParentNode, selector: string): string[] {
  return [...root.querySelectorAll<HTMLElement>(selector)].map((el) => el.textContent?.trim() ?? '');
}

export function click(el: Element | null | undefined): void {
  if (!el) throw new Error('nothing to click');
  el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  flushSync();
}

export function rightClick(el: Element, x = 10, y = 10): MouseEvent {
  const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y });
  el.dispatchEvent(e);
  flushSync();
  return e;
}

export function key(el: EventTarget, keyName: string, extra: KeyboardEventInit = {}): KeyboardEvent {
  const e = new KeyboardEvent('keydown', { key: keyName, bubbles: true, cancelable: true, ...extra });
  el.dispatchEvent(e);
  flushSync();
  return e;
}

export function type(input: HTMLInputElement, value: string): void {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}
