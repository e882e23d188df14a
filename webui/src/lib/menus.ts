// Overlay stores: each menu or dialog is open while its store holds a value and closes by
// clearing it. The shell keeps all four overlays mounted.
import { writable } from 'svelte/store';
import type { LibraryTrack } from './types';

export interface MenuPoint {
  x: number;
  y: number;
}

export interface TrackMenuState extends MenuPoint {
  track: LibraryTrack;
  playlistId: number | null;
}

export const appMenu = writable<MenuPoint | null>(null);
export const trackMenu = writable<TrackMenuState | null>(null);
export const playlistPick = writable<LibraryTrack | null>(null);
export const playlistManage = writable<{ id: number; name: string } | null>(null);

// Set by the app menu's "Search": the library page focuses its search field and clears the flag.
export const searchFocusRequest = writable(false);

export const APP_MENU_SIZE = { width: 230, height: 330 };
export const TRACK_MENU_SIZE = { width: 240, height: 170 };

// Pushes a menu opened at (x, y) left and up so that a box of the given size stays inside the
// window; never past the window's top-left corner.
export function placeMenu(
  x: number,
  y: number,
  size: { width: number; height: number },
  inner: { width: number; height: number },
): { left: number; top: number } {
  return {
    left: Math.max(0, Math.min(x, inner.width - size.width)),
    top: Math.max(0, Math.min(y, inner.height - size.height)),
  };
}
