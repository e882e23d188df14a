import { describe, expect, it } from 'vitest';
import { buildSearchIndex, matchesAllTokens, normalize, searchIndexed, searchLibrary, warmSearchIndex } from './search';
import { makeMixedLibrary, makeTrack } from './fixtures';
import type { LibraryTrack } from './types';

describe('normalize', () => {
  it.each([
    ['  Café   Noir ', 'cafe noir'],
    ['  Hello   WORLD  ', 'hello world'],
    ['Tab\there', 'tab here'],
    ['ÅNGSTRÖM\tand\nMore', 'angstrom and more'],
    ['ﬁve ①', 'five 1'], // compatibility forms decompose
    ['', ''],
    [null, ''],
    [undefined, ''],
  ])('%j gives %j', (text, expected) => {
    expect(normalize(text)).toBe(expected);
  });
});

describe('matchesAllTokens', () => {
  const cafe = [normalize('Café Noir'), normalize('Hip-Hop Crew')];
  it.each([
    ['caf noi', true],
    ['CAFÉ', true],
    ['afe', false], // not at a word start
    ['hop', false], // words are separated by blanks only
    ['hip-h', true],
    ['noir crew', true], // one word of each field
    ['noir crew zebra', false], // every word must match
    ['   ', false],
    ['', false],
  ])('%j → %s', (query, expected) => {
    expect(matchesAllTokens(query, ...cafe)).toBe(expected);
  });
});

describe('library search', () => {
  const library = [
    makeTrack({ id: 1, title: 'Café Noir', artist: 'Trio', album_artist: 'Trio', album: 'Night' }),
    makeTrack({ id: 2, title: 'Morning', artist: 'Guest', album_artist: 'Trio', album: 'Café Days' }),
    makeTrack({ id: 3, title: 'Other', artist: 'Band', album_artist: 'Band', album: null }),
  ];
  const index = buildSearchIndex(library);

  it('looks in title, artist, album artist and album, in library order', () => {
    expect(searchIndexed('cafe', index).map((t) => t.id)).toEqual([1, 2]);
    expect(searchIndexed('trio morn', index).map((t) => t.id)).toEqual([2]);
    expect(searchIndexed('band', index).map((t) => t.id)).toEqual([3]);
  });

  it('gives nothing for a blank query', () => {
    expect(searchIndexed('  ', index)).toEqual([]);
    expect(searchLibrary(library, ' ')).toEqual([]);
  });

  it('searches a list, rebuilding its index only when the list changes', () => {
    expect(searchLibrary(library, 'cafe').map((t) => t.id)).toEqual([1, 2]);
    const renamed = library.map((t) => (t.id === 3 ? { ...t, title: 'Café Three' } : t));
    expect(searchLibrary(renamed, 'cafe').map((t) => t.id)).toEqual([1, 2, 3]);
    expect(searchLibrary(library, 'cafe').map((t) => t.id)).toEqual([1, 2]);
  });

  it('stops at 200 results', () => {
    const many = Array.from({ length: 500 }, (_, i) => makeTrack({ id: i + 1, title: `Song ${i}` }));
    const found = searchIndexed('song', buildSearchIndex(many));
    expect(found).toHaveLength(200);
    expect(found[199]!.id).toBe(200);
  });

  it('follows changed texts when the index is rebuilt', () => {
    const first = buildSearchIndex([makeTrack({ id: 1, title: 'Alpha' })]);
    const second = buildSearchIndex([makeTrack({ id: 1, title: 'Beta' })]);
    expect(searchIndexed('alpha', first)).toHaveLength(1);
    expect(searchIndexed('alpha', second)).toHaveLength(0);
    expect(searchIndexed('beta', second)).toHaveLength(1);
  });

  it('keeps each track with its own fields when the order and texts change', () => {
    const before = [
      makeTrack({ id: 1, title: 'One' }),
      makeTrack({ id: 2, title: 'Two' }),
      makeTrack({ id: 3, title: 'Three' }),
    ];
    buildSearchIndex(before);
    const after = buildSearchIndex([
      makeTrack({ id: 4, title: 'Four' }),
      before[2]!,
      makeTrack({ id: 1, title: 'Uno' }),
      { ...before[1]!, state: 'favorited' },
    ]);
    expect(searchIndexed('three', after).map((t) => t.id)).toEqual([3]);
    expect(searchIndexed('two', after).map((t) => [t.id, t.state])).toEqual([[2, 'favorited']]);
    expect(searchIndexed('one', after)).toEqual([]);
    expect(searchIndexed('uno', after).map((t) => t.id)).toEqual([1]);
    expect(searchIndexed('four', after).map((t) => t.id)).toEqual([4]);
  });
});

describe('library search against a plain scan', () => {
  // The search as its rules say it, with none of the index's shortcuts.
  const plain = (list: readonly LibraryTrack[], query: string) =>
    query.trim() === ''
      ? []
      : list
          .filter((t) =>
            matchesAllTokens(query, normalize(t.title), normalize(t.artist), normalize(t.album_artist), normalize(t.album)),
          )
          .slice(0, 200);
  const QUERIES = ['night', 'ni bl', 'cafe', 'CAFÉ n', 'x', 'alpha', 'ångs', 'ANGSTROM 1', 'five', 'hip-h', 'hop',
    'mu band', 'Ωmega', 'zed 3', 'zzz', '  ', 'e', 'echo gold 12', 'north x 2', 'night 17', 'x 1 alpha', 'blue 29'];
  const ids = (list: readonly LibraryTrack[]) => list.map((t) => t.id);

  it('finds the same tracks through a run of changing libraries', async () => {
    const first = makeMixedLibrary(3000, 7);
    // Reordered, some texts changed, some tracks gone and some new; then a copy as a reload.
    const second = [...first.slice(1500), ...makeMixedLibrary(400, 8), ...first.slice(0, 1200)].map((t, i) =>
      i % 17 === 0 ? { ...t, title: `${t.title} ÉCHO`, album: t.album ? `${t.album} x` : t.album } : t,
    );
    const third = JSON.parse(JSON.stringify(second)) as LibraryTrack[];
    for (const list of [first, second, third, first]) {
      for (const query of QUERIES) expect(ids(searchLibrary(list, query)), query).toEqual(ids(plain(list, query)));
    }
    // Built in the background, or finished by a search that comes before the build is done.
    const fourth = makeMixedLibrary(5000, 9);
    await warmSearchIndex(fourth);
    for (const query of QUERIES) expect(ids(searchLibrary(fourth, query)), query).toEqual(ids(plain(fourth, query)));
    const fifth = makeMixedLibrary(5000, 10);
    const warming = warmSearchIndex(fifth);
    expect(ids(searchLibrary(fifth, 'night'))).toEqual(ids(plain(fifth, 'night')));
    await warming;
    for (const query of QUERIES) expect(ids(searchLibrary(fifth, query)), query).toEqual(ids(plain(fifth, query)));
    // A keystroke that reads only the start of a new list, then the background build carrying on.
    const sixth = makeMixedLibrary(5000, 11);
    expect(ids(searchLibrary(sixth, 'e'))).toEqual(ids(plain(sixth, 'e')));
    await warmSearchIndex(sixth);
    for (const query of QUERIES) expect(ids(searchLibrary(sixth, query)), query).toEqual(ids(plain(sixth, query)));
  });
});
