import { describe, expect, it } from 'vitest';
import { catalogRequest as request } from '../test/fixtures.svelte';
import type { CatalogRequest } from './types';
import {
  builderAmount,
  catalogButtonDisabled,
  catalogButtonLabel,
  newlyDone,
  requestListParts,
  requestRowParts,
  requestStatusText,
  rowState,
} from './getPageRules';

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

describe('rowState', () => {
  const song = { kind: 'track' as const, artist: 'Aurora Vale', title: 'Night Two', state: 'fetchable' };
  const asked = (state: string, over: Partial<CatalogRequest> = {}) =>
    ({ kind: 'track', artist: 'aurora vale', title: 'Night two', album: null, state, ...over }) as CatalogRequest;
  it.each([
    ['no request', [], 'fetchable'],
    ['a queued request', [asked('queued')], 'requested'],
    ['a downloading one', [asked('downloading')], 'requested'],
    ['a done one', [asked('done')], 'have'],
    ['a failed one', [asked('failed')], 'fetchable'],
    ['a cancelled one, then a new one', [asked('cancelled'), asked('queued')], 'requested'],
    ['another title', [asked('queued', { title: 'Night One' })], 'fetchable'],
    ['the album of the same name', [asked('queued', { kind: 'album', album: 'Night Two' })], 'fetchable'],
  ])('with %s: %s', (_name, requests, state) => {
    expect(rowState(song, requests)).toBe(state);
  });
  it('shows a requested row as "Requested", not to be asked for twice', () => {
    expect([catalogButtonLabel('requested'), catalogButtonDisabled('requested')]).toEqual(['Requested', true]);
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
