import { describe, expect, it } from 'vitest';
import { buildSearchIndex, matchesAllTokens, normalize, searchIndexed, searchLibrary, warmSearchIndex } from './search';
import { makeMixedLibrary, makeTrack } from '../test/fixtures.svelte';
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
    const before = [makeTrack({ id: 1, title: 'One' }), makeTrack({ id: 2, title: 'Two' }), makeTrack({ id: 3, title: 'Three' })];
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
  const QUERIES = [
    'night',
    'ni bl',
    'cafe',
    'CAFÉ n',
    'x',
    'alpha',
    'ångs',
    'ANGSTROM 1',
    'five',
    'hip-h',
    'hop',
    'mu band',
    'Ωmega',
    'zed 3',
    'zzz',
    '  ',
    'e',
    'echo gold 12',
    'north x 2',
    'night 17',
    'x 1 alpha',
    'blue 29',
  ];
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

describe('library search against word lists', () => {
  // The rule in its plainest form: every query word begins one of the words of the four fields.
  const wordsOf = (t: LibraryTrack) =>
    [t.title, t.artist, t.album_artist, t.album].flatMap((field) => normalize(field).split(' '));
  const reference = (list: readonly LibraryTrack[], query: string) => {
    const tokens = normalize(query)
      .split(' ')
      .filter((token) => token.length > 0);
    if (tokens.length === 0) return [];
    const found: number[] = [];
    for (const track of list) {
      const words = wordsOf(track);
      if (tokens.every((token) => words.some((word) => word.startsWith(token)))) found.push(track.id);
      if (found.length === 200) break;
    }
    return found;
  };
  const ids = (list: readonly LibraryTrack[]) => list.map((t) => t.id);

  // Tracks whose words meet at field and track boundaries, with empty fields, odd blanks, accents,
  // case, and characters outside Latin-1 and outside the basic plane; they open and close the list.
  const opening = [
    makeTrack({ id: 1, title: 'First Light', artist: 'The Beatles', album_artist: 'The Beatles', album: 'Abbey Road' }),
    makeTrack({ id: 2, title: 'Come', artist: 'Ann', album_artist: '', album: 'Together' }),
    makeTrack({ id: 3, title: '', artist: '', album_artist: '', album: null }),
    makeTrack({ id: 4, title: ' Road  Song ', artist: 'ÉLAN Vital', album_artist: 'Élan\tvital', album: 'Hip-Hop  Café' }),
    makeTrack({ id: 5, title: '🎵 Tune ﬁve', artist: 'Ωmega', album_artist: 'Ωmega', album: '東京 Nights' }),
  ];
  const closing = [
    makeTrack({ id: 8, title: 'Abbey', artist: 'Sable', album_artist: 'Sable', album: '' }),
    makeTrack({ id: 9, title: 'Final', artist: 'Zed', album_artist: 'Zed', album: 'Lastword' }),
  ];
  const list = [...opening, ...makeMixedLibrary(5000, 21), ...closing];
  const index = buildSearchIndex(list);

  it.each([
    // The first and last words of the whole index.
    ['first'],
    ['fir'],
    ['lastword'],
    ['lastwordx'],
    ['final lastword'],
    ['first lastword'],
    ['zed abb'],
    // Words next to each other across a field or track boundary, joined or apart.
    ['sabbey'],
    ['beatles abbey'],
    ['abbey beatles'],
    ['cometogether'],
    ['come together'],
    ['road abbey'],
    ['together ann'],
    ['ann together come'],
    ['lightthe'],
    ['sable lastword'],
    // Empty fields, blanks, accents and case, other scripts.
    ['song vital'],
    ['ÉLAN'],
    ['elan vit'],
    ['hop'],
    ['hip-hop caf'],
    ['cafe road élan'],
    ['ωmega'],
    ['ΩMEGA tune'],
    ['🎵'],
    ['東京'],
    ['京'],
    ['five nights'],
    ['  '],
    [''],
    ['ight'],
    // Frequent words that reach the cap, words repeated or within others, words found nowhere.
    ['x'],
    ['e'],
    ['x x'],
    ['night night'],
    ['nig night'],
    ['n blue'],
    ['zzz'],
    ['x zzz'],
    ['blue 2'],
    ['gold 29'],
    ['night 17 x'],
    ['mu band'],
    ['angstrom 4'],
  ])('%j', (query) => {
    expect(ids(searchIndexed(query, index))).toEqual(reference(list, query));
  });

  it('stops at the 200th match, also when the matches spread over the whole list', () => {
    expect(reference(list, 'x')).toHaveLength(200);
    expect(ids(searchIndexed('x', index))).toEqual(reference(list, 'x'));
    const spread = list.map((t, i) => (i % 20 === 0 ? { ...t, title: `${t.title} Rare` } : t));
    expect(reference(spread, 'rare').at(-1)).toBe(spread[199 * 20]!.id);
    expect(ids(searchLibrary(spread, 'rare'))).toEqual(reference(spread, 'rare'));
  });

  it('agrees on queries made of the words of the library', () => {
    // Prefixes of words of random tracks, one to three of them, often from different tracks.
    let state = 99;
    const next = (n: number) => {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      return (state >>> 8) % n;
    };
    for (let q = 0; q < 300; q++) {
      const tokens = Array.from({ length: 1 + next(3) }, () => {
        const words = wordsOf(list[next(list.length)]!).filter((word) => word !== '');
        const word = words[next(words.length)] ?? 'x';
        return word.slice(0, 1 + next(word.length));
      });
      const query = tokens.join(next(2) ? ' ' : '  ');
      expect(ids(searchIndexed(query, index)), query).toEqual(reference(list, query));
    }
  });

  it('stays right through reloads that drop, add, move or change a few tracks', () => {
    const base = makeMixedLibrary(2500, 22);
    const reloads = [
      JSON.parse(JSON.stringify(base)) as LibraryTrack[],
      base.slice(0, -1),
      [...base, makeTrack({ id: 7, title: 'Added Night' })],
      base.map((t, i) => (i === 1200 ? { ...t, artist: 'Changed Artist' } : t)),
      [...base.slice(1), base[0]!],
      base.slice(700),
    ];
    for (const reload of [base, ...reloads]) {
      for (const query of ['night', 'changed', 'added night', 'x 12', 'gold 2', 'zed alpha']) {
        expect(ids(searchLibrary(reload, query)), query).toEqual(reference(reload, query));
      }
    }
  });
});
