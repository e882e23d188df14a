// The rules of the Get page's rows: what a catalogue row's button says, how a get request reads
// and which requests are listed, and the sizes the playlist builder offers.
import { normalize } from './search';
import type { CatalogRequest } from './types';

// ---- catalogue rows ----

/** The row's own state while a request for it is under way (not one of the catalogue's). */
export const REQUESTED = 'requested';

export function catalogButtonLabel(state: string | null | undefined): string {
  if (state === 'have') return 'In library';
  if (state === 'in_pool') return 'Instant';
  if (state === REQUESTED) return 'Requested';
  return 'Get';
}

export function catalogButtonDisabled(state: string | null | undefined): boolean {
  return state === 'have' || state === REQUESTED;
}

type RowIdentity = { kind: 'track'; artist: string; title: string } | { kind: 'album'; artist: string; album: string };
type RequestIdentity = Pick<CatalogRequest, 'kind' | 'artist' | 'title' | 'album' | 'state'>;

function sameItem(row: RowIdentity, r: RequestIdentity): boolean {
  if (r.kind !== row.kind || normalize(r.artist) !== normalize(row.artist)) return false;
  return row.kind === 'track' ? normalize(r.title) === normalize(row.title) : normalize(r.album) === normalize(row.album);
}

/**
 * A catalogue row's state as its button shows it: the catalogue's answer, until the user's
 * request for the same item (same kind, artist and title or album) is under way ("requested")
 * or done ("have"). A failed or cancelled request leaves the row as the catalogue said, so it can
 * be asked for again. The search answer is older than the requests, so they decide.
 */
export function rowState(row: RowIdentity & { state: string }, requests: readonly RequestIdentity[]): string {
  let state = row.state;
  for (const r of requests) {
    if (!sameItem(row, r)) continue;
    if (r.state === 'done') return 'have';
    if (r.state !== 'failed' && r.state !== 'cancelled') state = REQUESTED;
  }
  return state;
}

// ---- requests ----

type RequestFields = Pick<CatalogRequest, 'state' | 'progress' | 'queue_position' | 'detail'>;

export function requestStatusText(r: RequestFields): string {
  switch (r.state) {
    case 'queued':
      return r.queue_position ? `Queued — ${r.queue_position} ahead` : 'Queued';
    case 'downloading':
      return `Downloading ${Math.round(Number(r.progress) || 0)}%`;
    case 'importing':
      return 'Adding to library…';
    case 'review':
      return 'Held for review — the operator will sort it';
    case 'failed':
      return r.detail ? `Failed: ${r.detail}` : 'Failed';
    case 'cancelled':
      return 'Cancelled';
    case 'done':
      return 'In your library';
    default:
      return String(r.state ?? '');
  }
}

/** What a request row carries besides its status line, by state. */
export function requestRowParts(state: string): {
  progress: boolean;
  songs: boolean;
  cancel: boolean;
  tone: 'normal' | 'failed' | 'done';
} {
  return {
    progress: state === 'downloading' || state === 'importing',
    songs: state !== 'cancelled' && state !== 'done',
    cancel: state === 'queued' || state === 'downloading',
    tone: state === 'failed' ? 'failed' : state === 'done' ? 'done' : 'normal',
  };
}

export const DONE_SHOWN = 5;

/**
 * "Your requests": the unfinished ones (also a cancelled one while its progress is below 100),
 * then the first five done, all in the service's order. A done request always counts as done,
 * whatever its progress says, so it is listed once, among the done ones.
 */
export function requestListParts<T extends Pick<CatalogRequest, 'state' | 'progress'>>(
  list: readonly T[],
): { active: T[]; done: T[] } {
  const active = list.filter((r) => r.state !== 'done' && (r.state !== 'cancelled' || (Number(r.progress) || 0) < 100));
  const done = list.filter((r) => r.state === 'done').slice(0, DONE_SHOWN);
  return { active, done };
}

/**
 * The ids of done requests not yet in `seen`; `seen` takes them in. The caller reloads the
 * library once when any came back.
 */
export function newlyDone(list: readonly Pick<CatalogRequest, 'id' | 'state'>[], seen: Set<CatalogRequest['id']>) {
  const fresh: CatalogRequest['id'][] = [];
  for (const r of list) {
    if (r.state === 'done' && !seen.has(r.id)) {
      seen.add(r.id);
      fresh.push(r.id);
    }
  }
  return fresh;
}

// ---- playlist builder ----

export const BUILDER_SIZES: readonly { value: string; label: string }[] = [
  { value: '15', label: '15 songs' },
  { value: '25', label: '25 songs' },
  { value: '40', label: '40 songs' },
  { value: 'min30', label: '~30 minutes' },
  { value: 'min60', label: '~1 hour' },
  { value: 'min120', label: '~2 hours' },
];

export function builderAmount(value: string): { count: number | null; minutes: number | null } {
  if (value.startsWith('min')) return { count: null, minutes: Number(value.slice(3)) };
  return { count: Number(value), minutes: null };
}
