import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CatalogRequest } from '../../lib/types';
import {
  ACCENT_SWATCHES,
  Debounce,
  SearchSequence,
  bookButton,
  builderAmount,
  catalogButtonDisabled,
  catalogButtonLabel,
  formatHours,
  isSwatch,
  newlyDone,
  notificationIcon,
  requestListParts,
  requestRowParts,
  requestStatusText,
  seriesMark,
  skipRatePercent,
  startAccent,
  timeAgo,
} from './pageLogic';

function request(id: number, state: string, extra: Partial<CatalogRequest> = {}): CatalogRequest {
  return {
    id,
    kind: 'track',
    title: `Song ${id}`,
    album: '',
    artist: 'Aurora Vale',
    cover_url: '',
    state: state as CatalogRequest['state'],
    progress: state === 'done' ? 100 : 0,
    queue_position: '',
    detail: '',
    songs: [],
    ...extra,
  };
}

describe('SearchSequence', () => {
  it('drops a reply to an older search once a newer one began', () => {
    const seq = new SearchSequence();
    const first = seq.begin();
    expect(first()).toBe(true);
    const second = seq.begin();
    expect(first()).toBe(false);
    expect(second()).toBe(true);
  });

  it('cancel makes the reply still out stale', () => {
    const seq = new SearchSequence();
    const out = seq.begin();
    seq.cancel();
    expect(out()).toBe(false);
  });
});

describe('Debounce', () => {
  afterEach(() => vi.useRealTimers());

  it('fires once, after the last poke has rested for its wait, and not after stop', () => {
    vi.useFakeTimers();
    const fire = vi.fn();
    const d = new Debounce(350, fire);
    d.poke();
    vi.advanceTimersByTime(200);
    d.poke();
    vi.advanceTimersByTime(349);
    expect(fire).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fire).toHaveBeenCalledTimes(1);
    d.poke();
    d.stop();
    vi.advanceTimersByTime(1000);
    expect(fire).toHaveBeenCalledTimes(1);
  });
});

describe('catalogButtonLabel', () => {
  it.each([
    ['have', 'In library', true],
    ['in_pool', 'Instant', false],
    ['fetchable', 'Get', false],
    ['', 'Get', false],
    [undefined, 'Get', false],
  ])('%s gives %s', (state, label, disabled) => {
    expect(catalogButtonLabel(state)).toBe(label);
    expect(catalogButtonDisabled(state)).toBe(disabled);
  });
});

describe('requestStatusText', () => {
  it.each([
    [{ state: 'queued', queue_position: 3 }, 'Queued — 3 ahead'],
    [{ state: 'queued', queue_position: 0 }, 'Queued'],
    [{ state: 'queued', queue_position: '' }, 'Queued'],
    [{ state: 'queued', queue_position: null }, 'Queued'],
    [{ state: 'downloading', progress: 42 }, 'Downloading 42%'],
    [{ state: 'importing', progress: 100 }, 'Adding to library…'],
    [{ state: 'review' }, 'Held for review — the operator will sort it'],
    [{ state: 'failed', detail: 'no source' }, 'Failed: no source'],
    [{ state: 'failed', detail: '' }, 'Failed'],
    [{ state: 'cancelled' }, 'Cancelled'],
    [{ state: 'done' }, 'In your library'],
    [{ state: 'tagging' }, 'tagging'],
  ])('%j reads %s', (fields, text) => {
    const r = request(1, fields.state, fields as Partial<CatalogRequest>);
    expect(requestStatusText(r)).toBe(text);
  });

  it('gives the parts of each row by state', () => {
    const parts = (s: string) => requestRowParts(s);
    expect(parts('queued')).toEqual({ progress: false, songs: true, cancel: true, tone: 'normal' });
    expect(parts('downloading')).toEqual({ progress: true, songs: true, cancel: true, tone: 'normal' });
    expect(parts('importing')).toEqual({ progress: true, songs: true, cancel: false, tone: 'normal' });
    expect(parts('review')).toEqual({ progress: false, songs: true, cancel: false, tone: 'normal' });
    expect(parts('failed')).toEqual({ progress: false, songs: true, cancel: false, tone: 'failed' });
    expect(parts('cancelled')).toEqual({ progress: false, songs: false, cancel: false, tone: 'normal' });
    expect(parts('done')).toEqual({ progress: false, songs: false, cancel: false, tone: 'done' });
    expect(parts('tagging')).toEqual({ progress: false, songs: true, cancel: false, tone: 'normal' });
  });
});

describe('requestListParts', () => {
  it('lists the unfinished requests, then the first five done ones, in the service order', () => {
    const list = [
      request(1, 'done'),
      request(2, 'downloading', { progress: 40 }),
      request(3, 'done'),
      request(4, 'cancelled', { progress: 30 }),
      request(5, 'cancelled', { progress: 100 }),
      request(6, 'done'),
      request(7, 'done'),
      request(8, 'failed', { progress: 100 }),
      request(9, 'done'),
      request(10, 'done'),
      request(11, 'done'),
    ];
    const { active, done } = requestListParts(list);
    expect(active.map((r) => r.id)).toEqual([2, 4, 8]);
    expect(done.map((r) => r.id)).toEqual([1, 3, 6, 7, 9]);
  });

  it('shows a done request under 100 % once, among the done ones', () => {
    const { active, done } = requestListParts([request(1, 'done', { progress: 80 }), request(2, 'queued')]);
    expect(active.map((r) => r.id)).toEqual([2]);
    expect(done.map((r) => r.id)).toEqual([1]);
  });
});

describe('newlyDone', () => {
  it('reports each done id once', () => {
    const seen = new Set<CatalogRequest['id']>([1]);
    expect(newlyDone([request(1, 'done'), request(2, 'done'), request(3, 'queued'), request(4, 'done')], seen)).toEqual([2, 4]);
    expect(newlyDone([request(2, 'done'), request(4, 'done')], seen)).toEqual([]);
  });
});

describe('builderAmount', () => {
  it.each([
    ['15', 15, null],
    ['25', 25, null],
    ['40', 40, null],
    ['min30', null, 30],
    ['min60', null, 60],
    ['min120', null, 120],
  ])('%s sends count %s and minutes %s', (value, count, minutes) => {
    expect(builderAmount(value)).toEqual({ count, minutes });
  });
});

describe('audiobook labels', () => {
  const pending = new Set(['B2']);
  it.each([
    [{ asin: 'B1', owned: true }, 'Owned', 'In your library', true],
    [{ asin: 'B2', owned: true }, 'Owned', 'In your library', true],
    [{ asin: 'B2', owned: false }, '…', 'Getting…', true],
    [{ asin: 'B3', owned: false }, 'Get', 'Get audiobook', false],
  ])('%j: %s / %s', (book, row, detail, disabled) => {
    expect(bookButton(book, pending, 'row')).toEqual({ label: row, disabled });
    expect(bookButton(book, pending, 'detail')).toEqual({ label: detail, disabled });
  });

  it.each([
    [{ series_name: 'Orbit', series_position: 3 }, ' · Orbit #3'],
    [{ series_name: 'Orbit', series_position: '2.5' }, ' · Orbit #2.5'],
    [{ series_name: 'Orbit', series_position: '' }, ' · Orbit'],
    [{ series_name: '', series_position: 3 }, ''],
  ])('series mark of %j is %j', (book, mark) => {
    expect(seriesMark(book)).toBe(mark);
  });
});

describe('accent', () => {
  it('starts from the stored colour in lower case, else the default', () => {
    expect(startAccent('#4D96FF')).toBe('#4d96ff');
    expect(startAccent(null)).toBe('#ffb1cf');
    expect(startAccent('')).toBe('#ffb1cf');
  });

  it('knows the sixteen swatches, whatever the case', () => {
    expect(ACCENT_SWATCHES).toHaveLength(16);
    expect(ACCENT_SWATCHES[0]).toBe('#ffb1cf');
    expect(isSwatch('#4D96FF')).toBe(true);
    expect(isSwatch('#123456')).toBe(false);
  });
});

describe('formatHours', () => {
  it.each([
    [5400, '1.5'],
    [359_999, '100.0'],
    [360_000, '100'],
    [0, '0.0'],
    [1_800_000, '500'],
  ])('%s s gives %s', (s, text) => {
    expect(formatHours(s)).toBe(text);
  });
});

describe('skipRatePercent', () => {
  it.each([
    [0.125, 13],
    [0.145, 15],
    [0.124, 12],
    [0, 0],
    [1, 100],
  ])('%s gives %s', (rate, pct) => {
    expect(skipRatePercent(rate)).toBe(pct);
  });
});

describe('timeAgo', () => {
  const now = Date.parse('2026-06-10T12:00:00Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const MIN = 60_000;
  it.each([
    [30_000, 'just now'],
    [-5 * MIN, 'just now'],
    [59 * MIN, '59 min ago'],
    [59.6 * MIN, '1 hr ago'],
    [90 * MIN, '2 hr ago'],
    [23.5 * 60 * MIN, 'yesterday'],
    [26 * 60 * MIN, 'yesterday'],
    [36 * 60 * MIN, '2 days ago'],
    [60 * 60 * MIN, '3 days ago'],
  ])('%s ms ago reads %s', (ms, text) => {
    expect(timeAgo(ago(ms), now)).toBe(text);
  });

  it('reads an unreadable time as just now', () => {
    expect(timeAgo('not a date', now)).toBe('just now');
  });
});

describe('notificationIcon', () => {
  it.each([
    ['app_update', 'get'],
    ['discovery_update', 'get'],
    ['discovery', 'sparkle'],
    ['release', 'bell'],
    ['follow', 'bell'],
  ])('%s shows %s', (kind, icon) => {
    expect(notificationIcon(kind)).toBe(icon);
  });
});
