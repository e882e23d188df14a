import { describe, expect, it } from 'vitest';
import { discoveryOrder, moveEntry, occurrenceKeys } from './playlistEntries';
import { makeTrack } from '../test/fixtures.svelte';

describe('moveEntry', () => {
  it('puts the dragged entry at the drop index of the shortened list', () => {
    expect(moveEntry(['a', 'b', 'c', 'd'], 0, 2)).toEqual(['b', 'c', 'a', 'd']);
    expect(moveEntry(['a', 'b', 'c', 'd'], 3, 0)).toEqual(['d', 'a', 'b', 'c']);
    expect(moveEntry(['a', 'b', 'c', 'd'], 1, 3)).toEqual(['a', 'c', 'd', 'b']);
  });
});

describe('occurrenceKeys', () => {
  it('keeps keys unique when a playlist holds a track twice', () => {
    expect(occurrenceKeys([{ id: 4 }, { id: 2 }, { id: 4 }])).toEqual(['4#1', '2#1', '4#2']);
  });
});

describe('discoveryOrder', () => {
  it('puts every unheard pick before every heard one', () => {
    const entries = [1, 2, 3, 4, 5, 6].map((id) => makeTrack({ id }));
    const heard = new Set([1, 4, 6]);
    for (let run = 0; run < 20; run++) {
      const ids = discoveryOrder(entries, heard).map((t) => t.id);
      expect(new Set(ids.slice(0, 3))).toEqual(new Set([2, 3, 5]));
      expect(new Set(ids.slice(3))).toEqual(new Set([1, 4, 6]));
    }
  });
});
