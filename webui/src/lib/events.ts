// The service's event stream and what each event does to the stores: ratings, reloads of the
// library, the playlist and request counters, the radio station and, inside the desktop shell,
// the update task's wake-up.

import { apiBase, openEvents } from './api';
import { playlistVersion, refreshLibrary, requestsVersion, setTrackState } from './library';
import { refreshRadio } from './radio';
import type { Rating, ServerEvent } from './types';

const RATINGS: readonly string[] = ['favorited', 'disliked', 'neutral'];

export function handleServerEvent(event: ServerEvent): void {
  switch (event?.type) {
    case 'track':
      if (typeof event.id === 'number' && typeof event.state === 'string' && RATINGS.includes(event.state)) {
        setTrackState(event.id, event.state as Rating);
      }
      return;
    case 'library':
      void refreshLibrary().catch(() => {});
      return;
    case 'playlist':
      playlistVersion.update((n) => n + 1);
      void refreshLibrary().catch(() => {});
      return;
    case 'request':
      requestsVersion.update((n) => n + 1);
      return;
    case 'desktop_update': {
      // The control server wakes its update task; a plain browser has none to wake.
      const base = apiBase();
      if (base.includes('127.0.0.1')) void fetch(`${base}/app/check-update`, { method: 'POST' }).catch(() => {});
      return;
    }
    case 'radio':
      void refreshLibrary()
        .then(() => refreshRadio())
        .catch(() => {});
      return;
    default:
      return;
  }
}

let stopReader: (() => void) | null = null;

export function startEvents(): void {
  if (stopReader) return;
  stopReader = openEvents(handleServerEvent);
}

export function stopEvents(): void {
  stopReader?.();
  stopReader = null;
}
