import { beforeEach, describe, expect, it } from 'vitest';
import type { LibraryBook, LibraryTrack } from '../lib/types';
import {
  albumTracksOf,
  authorShelf,
  discoveryOrder,
  greetingFor,
  groupAuthors,
  hasProgress,
  isTyping,
  libraryTabs,
  loadTabOrder,
  moveEntry,
  moveTab,
  occurrenceKeys,
  recentsOf,
  repairTabOrder,
  saveTabOrder,
} from './viewLogic';

function track(id: number, extra: Partial<LibraryTrack> = {}): LibraryTrack {
  return {
    id,
    title: `T${id}`,
    artist: 'A',
    album: 'Al',
    album_artist: 'A',
    year: null,
    duration_sec: 180,
    loudness_lufs: null,
    state: 'neutral',
    disc_no: null,
    track_no: null,
    ...extra,
  };
}

function book(id: number, extra: Partial<LibraryBook> = {}): LibraryBook {
  return {
    id,
    title: `B${id}`,
    authors: 'Ann',
    cover_url: '',
    series_name: null,
    series_position: null,
    progress_chapter: 0,
    progress_position: 0,
    ...extra,
  };
}

describe('greetingFor', () => {
  it.each([
    [0, 'Up late'],
    [4, 'Up late'],
    [5, 'Good morning'],
    [11, 'Good morning'],
    [12, 'Good afternoon'],
    [17, 'Good afternoon'],
    [18, 'Good evening'],
    [23, 'Good evening'],
  ])('hour %i greets %s', (h, text) => {
    expect(greetingFor(h)).toBe(text);
  });

  it('follows the local clock at the minute edges', () => {
    expect(greetingFor(new Date(2026, 0, 1, 4, 59).getHours())).toBe('Up late');
    expect(greetingFor(new Date(2026, 0, 1, 5, 0).getHours())).toBe('Good morning');
    expect(greetingFor(new Date(2026, 0, 1, 17, 59).getHours())).toBe('Good afternoon');
    expect(greetingFor(new Date(2026, 0, 1, 18, 0).getHours())).toBe('Good evening');
  });
});

describe('tab order', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['missing', null, [...libraryTabs]],
    ['repeats and unknown names', '["Songs","Bogus","Songs"]', ['Songs', 'Artists', 'Albums', 'Favorites', 'Audiobooks']],
    ['damaged text', '["Songs"', [...libraryTabs]],
    ['not a list', '{"a":1}', [...libraryTabs]],
    ['a list of non-names', '[1,null,"Albums"]', ['Albums', 'Artists', 'Songs', 'Favorites', 'Audiobooks']],
    ['a full custom order', '["Audiobooks","Favorites","Songs","Albums","Artists"]', ['Audiobooks', 'Favorites', 'Songs', 'Albums', 'Artists']],
  ])('%s', (_name, raw, order) => {
    expect(repairTabOrder(raw)).toEqual(order);
  });

  it('loads from and saves to kelvo.tabOrder', () => {
    localStorage.setItem('kelvo.tabOrder', '["Songs","Bogus","Songs"]');
    const order = loadTabOrder();
    expect(order[0]).toBe('Songs');
    saveTabOrder(moveTab(order, 0, 1));
    expect(JSON.parse(localStorage.getItem('kelvo.tabOrder')!)).toEqual([
      'Artists',
      'Songs',
      'Albums',
      'Favorites',
      'Audiobooks',
    ]);
  });

  it('moves beyond either end change nothing', () => {
    const order = [...libraryTabs];
    expect(moveTab(order, 0, -1)).toEqual(order);
    expect(moveTab(order, 4, 1)).toEqual(order);
    expect(moveTab(order, 4, -1)).toEqual(['Artists', 'Albums', 'Songs', 'Audiobooks', 'Favorites']);
  });
});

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
    const entries = [1, 2, 3, 4, 5, 6].map((id) => track(id));
    const heard = new Set([1, 4, 6]);
    for (let run = 0; run < 20; run++) {
      const ids = discoveryOrder(entries, heard).map((t) => t.id);
      expect(new Set(ids.slice(0, 3))).toEqual(new Set([2, 3, 5]));
      expect(new Set(ids.slice(3))).toEqual(new Set([1, 4, 6]));
    }
  });
});

describe('lists', () => {
  it('recents keep recentIds order and skip ids not in the library', () => {
    const all = [track(1), track(2, { origin: 'radio' }), track(3)];
    expect(recentsOf([3, 9, 2, 1], all).map((t) => t.id)).toEqual([3, 2, 1]);
  });

  it('album tracks sort by disc then track number, missing as 0, ties in library order', () => {
    const list = [
      track(1, { disc_no: 2, track_no: 1 }),
      track(2, { disc_no: 1, track_no: 2 }),
      track(3, { disc_no: null, track_no: 5 }),
      track(4, { disc_no: 1, track_no: 1 }),
      track(5, { disc_no: 1, track_no: 1 }),
      track(6, { album: 'Other' }),
    ];
    expect(albumTracksOf(list, 'A', 'Al').map((t) => t.id)).toEqual([3, 4, 5, 2, 1]);
  });

  it('an album view with the empty album lists tracks without an album', () => {
    const list = [track(1, { album: null }), track(2, { album: '' }), track(3)];
    expect(albumTracksOf(list, 'A', '').map((t) => t.id)).toEqual([1, 2]);
  });
});

describe('audiobooks', () => {
  const books = [
    book(1, { authors: '  Ann  ', series_name: 'Zeta', series_position: '2' }),
    book(2, { authors: 'Ann', series_name: 'Zeta', series_position: 1, cover_url: 'c2' }),
    book(3, { authors: 'Ann', series_name: 'Alpha', series_position: 'x' }),
    book(4, { authors: 'Ann', title: 'Beta' }),
    book(5, { authors: 'Ann', title: 'alpha' }),
    book(6, { authors: '', cover_url: 'c6' }),
  ];

  it('groups by trimmed author, "Unknown Author" for none, with the first cover found', () => {
    const groups = groupAuthors(books);
    expect(groups.map((g) => [g.name, g.books.length, g.cover])).toEqual([
      ['Ann', 5, 'c2'],
      ['Unknown Author', 1, 'c6'],
    ]);
  });

  it('splits an author into series by name and numbered position, then standalone books by title', () => {
    const shelf = authorShelf(books, 'Ann');
    expect(shelf.series.map((s) => [s.name, s.books.map((b) => b.id)])).toEqual([
      ['Alpha', [3]],
      ['Zeta', [2, 1]],
    ]);
    expect(shelf.standalone.map((b) => b.title)).toEqual(['alpha', 'Beta']);
  });

  it('saved progress is a chapter or a position other than zero', () => {
    expect(hasProgress(book(1))).toBe(false);
    expect(hasProgress(book(1, { progress_chapter: 2 }))).toBe(true);
    expect(hasProgress(book(1, { progress_position: 12.5 }))).toBe(true);
  });
});

describe('isTyping', () => {
  it('is true in text fields, text areas and editable elements only', () => {
    const text = document.createElement('input');
    const range = document.createElement('input');
    range.type = 'range';
    const area = document.createElement('textarea');
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    const inner = document.createElement('span');
    editable.append(inner);
    const button = document.createElement('button');
    document.body.append(text, range, area, editable, button);
    expect([text, range, area, inner, button, null].map((el) => isTyping(el))).toEqual([
      true,
      false,
      true,
      true,
      false,
      false,
    ]);
    document.body.replaceChildren();
  });
});
