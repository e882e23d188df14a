// The queue's moves on their own: what each does to the list and to the current index, at the
// edges where an index shift goes wrong (copies of one track, the current entry, the ends).
import { beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { makeTrack } from '../test/fixtures.svelte';
import {
  advanceIn,
  appendUnlessAhead,
  entryAfterCurrent,
  getCurrentIndex,
  insertAfterCurrent,
  moveTo,
  queue,
  removeEntry,
  replaceQueue,
  repeatOne,
  resetQueueForTests,
  shuffleAround,
  stepBackIn,
} from './playQueue';

const track = (id: number) => makeTrack({ id });
/** The queue as its ids, with the current entry in brackets. */
const shown = () =>
  get(queue)
    .map((t, i) => (i === getCurrentIndex() ? `[${t.id}]` : String(t.id)))
    .join(' ');
const start = (ids: number[], current: number) => replaceQueue(ids.map(track), current);

beforeEach(() => resetQueueForTests());

describe('the queue moves', () => {
  it.each([
    ['remove before the current entry', [1, 2, 3, 4], 2, () => removeEntry(1), true, '2 [3] 4'],
    ['remove after the current entry', [1, 2, 3], 0, () => removeEntry(3), true, '[1] 2'],
    ['remove the current entry', [1, 2, 3], 1, () => removeEntry(2), false, '1 [2] 3'],
    ['remove an id whose first copy is current', [1, 2, 1], 0, () => removeEntry(1), false, '[1] 2 1'],
    ['remove an id not queued', [1, 2], 0, () => removeEntry(9), false, '[1] 2'],
    ['play next of an earlier copy', [1, 2, 3], 1, () => insertAfterCurrent(track(1)), undefined, '[2] 1 3'],
    ['play next of a later copy', [1, 2, 3, 4], 0, () => insertAfterCurrent(track(4)), undefined, '[1] 4 2 3'],
    ['play next of the current track', [1, 2], 0, () => insertAfterCurrent(track(1)), undefined, '[1] 1 2'],
    ['play next at the last entry', [1, 2], 1, () => insertAfterCurrent(track(3)), undefined, '1 [2] 3'],
    ['append a track queued ahead', [1, 2, 3], 0, () => appendUnlessAhead(track(3)), false, '[1] 2 3'],
    ['append a track queued behind', [1, 2, 3], 1, () => appendUnlessAhead(track(1)), true, '1 [2] 3 1'],
    ['next at the last entry', [1, 2, 3], 2, () => advanceIn(get(queue)).id, 1, '[1] 2 3'],
    ['previous at the first entry', [1, 2, 3], 0, () => stepBackIn(get(queue)).id, 3, '1 2 [3]'],
    ['jump to a queued id', [1, 2, 1], 1, () => moveTo(1)?.id, 1, '[1] 2 1'],
    ['jump to an id not queued', [1, 2], 1, () => moveTo(9), null, '1 [2]'],
  ])('%s', (_name, ids, current, move, answer, after) => {
    start(ids, current);
    expect(move()).toBe(answer);
    expect(shown()).toBe(after);
  });

  it('the entry after the current one wraps, is the current track under repeat one, and none for an empty queue', () => {
    expect(entryAfterCurrent(track(7))).toBeNull();
    start([1, 2, 3], 2);
    expect(entryAfterCurrent(track(3))?.id).toBe(1);
    repeatOne.set(true);
    expect(entryAfterCurrent(track(3))?.id).toBe(3);
  });

  it('shuffling puts the current track first without its copies and leaves an empty queue alone', () => {
    shuffleAround(track(1));
    expect(get(queue)).toEqual([]);
    start([1, 2, 3, 2, 4], 3);
    shuffleAround(track(2));
    expect(get(queue)[0]!.id).toBe(2);
    expect(
      get(queue)
        .map((t) => t.id)
        .sort(),
    ).toEqual([1, 2, 3, 4]);
    expect(getCurrentIndex()).toBe(0);
    shuffleAround(null);
    expect(
      get(queue)
        .map((t) => t.id)
        .sort(),
    ).toEqual([1, 2, 3, 4]);
  });
});
