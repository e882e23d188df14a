// Navigation: the current view and a back stack of at most 50 views.
import { derived, get, writable } from 'svelte/store';

export type LibraryTab = 'Artists' | 'Albums' | 'Songs' | 'Favorites' | 'Audiobooks';

export type View =
  | { kind: 'home' }
  | { kind: 'library'; tab?: string }
  | { kind: 'artist'; name: string }
  | { kind: 'album'; albumArtist: string; album: string }
  | { kind: 'playlist'; id: number; name: string }
  | { kind: 'bookauthor'; name: string }
  | { kind: 'book'; id: string | number }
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
export const canGoBack = derived(backStack, (s) => s.length > 0);

export function go(next: View): void {
  const current = get(view);
  if (JSON.stringify(current) !== JSON.stringify(next)) {
    backStack.update((s) => [...s, current].slice(-BACK_LIMIT));
  }
  view.set(next);
}

export function back(): void {
  const s = get(backStack);
  if (s.length === 0) return;
  backStack.set(s.slice(0, -1));
  view.set(s[s.length - 1]);
}
