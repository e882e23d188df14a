// The rules of the Get, audiobook search, settings, statistics and notifications pages, kept apart
// from the components so they can be tested without mounting them.
import type { BookSummary, CatalogRequest } from '../../lib/types';

// ---- searches ----

/**
 * Numbers the searches of one box: `begin` hands out a check that holds only while no newer
 * search began (and nothing was cancelled since), so a late reply to an older text is dropped.
 */
export class SearchSequence {
  private latest = 0;

  begin(): () => boolean {
    const mine = ++this.latest;
    return () => mine === this.latest;
  }

  /** Makes every reply still out stale. */
  cancel(): void {
    this.latest++;
  }
}

/** Runs `fire` once the input has paused for `ms`; each call restarts the wait. */
export class Debounce {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly ms: number,
    private readonly fire: () => void,
  ) {}

  poke(): void {
    this.stop();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fire();
    }, this.ms);
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

export const SEARCH_PAUSE_MS = 350;

// ---- Get page: catalogue ----

export function catalogButtonLabel(state: string | null | undefined): string {
  if (state === 'have') return 'In library';
  if (state === 'in_pool') return 'Instant';
  return 'Get';
}

export function catalogButtonDisabled(state: string | null | undefined): boolean {
  return state === 'have';
}

// ---- Get page: requests ----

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

// ---- Get page: playlist builder ----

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

// ---- audiobook search ----

export type BookButtonPlace = 'row' | 'detail';

export function bookButton(
  book: Pick<BookSummary, 'asin' | 'owned'>,
  pending: ReadonlySet<string>,
  place: BookButtonPlace,
): { label: string; disabled: boolean } {
  if (book.owned) return { label: place === 'row' ? 'Owned' : 'In your library', disabled: true };
  if (pending.has(book.asin)) return { label: place === 'row' ? '…' : 'Getting…', disabled: true };
  return { label: place === 'row' ? 'Get' : 'Get audiobook', disabled: false };
}

const isSet = (v: unknown) => v !== null && v !== undefined && v !== '';

export function seriesMark(book: Pick<BookSummary, 'series_name' | 'series_position'>): string {
  if (!book.series_name) return '';
  return ` · ${book.series_name}${isSet(book.series_position) ? ` #${book.series_position}` : ''}`;
}

// ---- settings ----

export const DEFAULT_ACCENT = '#ffb1cf';

export const ACCENT_SWATCHES: readonly string[] = [
  '#ffb1cf',
  '#ff6b6b',
  '#ff9f43',
  '#ffd93d',
  '#6bcb77',
  '#4d96ff',
  '#9b5de5',
  '#f15bb5',
  '#ee5253',
  '#ff9ff3',
  '#54a0ff',
  '#00d2d3',
  '#1dd1a1',
  '#feca57',
  '#c8d6e5',
  '#ee99ac',
];

/** The accent the settings page starts from: the stored colour in lower case, or the default. */
export function startAccent(stored: string | null | undefined): string {
  return (stored || DEFAULT_ACCENT).toLowerCase();
}

export function isSwatch(accent: string): boolean {
  return ACCENT_SWATCHES.includes(accent.toLowerCase());
}

// ---- statistics ----

export function formatHours(seconds: number): string {
  const h = (Number(seconds) || 0) / 3600;
  return h >= 100 ? String(Math.round(h)) : h.toFixed(1);
}

/** A fraction as a whole percentage, halves going up (0.125 gives 13, 0.145 gives 15). */
export function skipRatePercent(rate: number): number {
  // Twelve significant digits undo the binary error of the product (0.145 × 100 is 14.4999…).
  return Math.round(Number(((Number(rate) || 0) * 100).toPrecision(12)));
}

// ---- notifications ----

export function notificationIcon(kind: string): string {
  if (kind.includes('update')) return 'get';
  if (kind.includes('discovery')) return 'sparkle';
  return 'bell';
}

/**
 * How long ago a date-time was, by the minutes between it and now: under a minute "just now";
 * then minutes, hours and days, each to the nearest whole number with halves going up. A time in
 * the future, or one that cannot be read, is "just now".
 */
export function timeAgo(createdAt: string, now: number = Date.now()): string {
  const raw = (now - Date.parse(createdAt)) / 60_000;
  if (!Number.isFinite(raw) || raw < 1) return 'just now';
  const m = Math.round(raw);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h} hr ago`;
  const d = Math.round(h / 24);
  return d === 1 ? 'yesterday' : `${d} days ago`;
}
