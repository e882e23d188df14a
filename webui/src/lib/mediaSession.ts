// The browser's media session in a plain browser: the now-playing track and the transport
// actions for the system's media keys and overlays. Inside the desktop shell the native media
// controls play that role (fed from the control state), so nothing here runs there.

import { apiBase, artUrl } from './api';
import type { LibraryTrack } from './types';

export interface MediaActions {
  play: () => void;
  pause: () => void;
  next: () => void;
  previous: () => void;
  seek: (seconds: number) => void;
}

/** Shows a started music track in the media session; skipped when its artwork cannot be signed. */
export async function updateMediaSession(track: LibraryTrack, actions: MediaActions): Promise<void> {
  if (apiBase().includes('127.0.0.1')) return;
  const session = typeof navigator === 'undefined' ? undefined : navigator.mediaSession;
  if (!session || typeof MediaMetadata === 'undefined') return;
  let url: string;
  try {
    url = await artUrl(track.id);
  } catch {
    return; // the previous metadata stays
  }
  session.metadata = new MediaMetadata({
    title: track.title,
    artist: track.artist,
    album: track.album ?? '',
    artwork: url ? [{ src: url, sizes: '512x512', type: 'image/jpeg' }] : [],
  });
  const handlers: [MediaSessionAction, MediaSessionActionHandler][] = [
    ['play', () => actions.play()],
    ['pause', () => actions.pause()],
    ['nexttrack', () => actions.next()],
    ['previoustrack', () => actions.previous()],
    [
      'seekto',
      (details) => {
        if (typeof details.seekTime === 'number') actions.seek(details.seekTime);
      },
    ],
  ];
  for (const [action, handler] of handlers) {
    try {
      session.setActionHandler(action, handler);
    } catch {
      // A browser that does not know an action keeps the others.
    }
  }
}
