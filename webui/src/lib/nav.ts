// Navigation between the pages: `view` is the page shown, `go` moves to another and remembers the
// one left (at most 50), `back` returns to the last one remembered.

import { derived, get, writable } from 'svelte/store';

export type LibraryTab = 'Artists' | 'Albums' | 'Songs' | 'Favorites' | 'Audiobooks';

export type View =
  | { kind: 'home' }
  | { kind: 'library'; tab?: LibraryTab }
  | { kind: 'artist'; name: string }
  | { kind: 'album'; albumArtist: string; album: string }
  | { kind: 'playlist'; id: number; name: string }
  | { kind: 'bookauthor'; name: string }
  | { kind: 'book'; id: number | string }
  | { kind: 'radio' }
  | { kind: 'get' }
  | { kind: 'notifications' }
  | { kind: 'settings' }
  | { kind: 'stats' }
  | { kind: 'disliked' }
  | { kind: 'search' };

const BACK_LIMIT = 50;

export const view = writable<View>({ kind: 'home' });
const backStack = writable<View[]>([]);
export const canGoBack = derived(backStack, (stack) => stack.length > 0);

/** Text for the Get page's search field, handed over by a deep link. */
export const getPrefill = writable('');

export function go(next: View): void {
  const current = get(view);
  if (JSON.stringify(current) !== JSON.stringify(next)) {
    backStack.update((stack) => {
      const grown = [...stack, current];
      return grown.length > BACK_LIMIT ? grown.slice(grown.length - BACK_LIMIT) : grown;
    });
  }
  // Set even when equal: the page reacts as to a new view (the playlist page reloads, for one).
  view.set(next);
}

export function back(): void {
  const stack = get(backStack);
  const last = stack[stack.length - 1];
  if (last === undefined) return;
  backStack.set(stack.slice(0, -1));
  view.set(last);
}
