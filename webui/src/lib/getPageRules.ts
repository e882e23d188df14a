// The rules of the Get page's rows: what a catalogue row's button says, how a get request reads
// and which requests are listed, and the sizes the playlist builder offers.
import type { CatalogRequest } from './types';

// ---- catalogue rows ----

export function catalogButtonLabel(state: string | null | undefined): string {
  if (state === 'have') return 'In library';
  if (state === 'in_pool') return 'Instant';
  return 'Get';
}

export function catalogButtonDisabled(state: string | null | undefined): boolean {
  return state === 'have';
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
  const active = list.filter(
    (r) => r.state !== 'done' && (r.state !== 'cancelled' || (Number(r.progress) || 0) < 100),
  );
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
