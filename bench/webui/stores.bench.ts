// Derived library stores and the library search over 20,000 tracks.
// Goals: under 30 ms per recompute of the derived stores, under 16 ms per keystroke search.

import { bench, describe } from 'vitest';
import { get } from 'svelte/store';
import { makeLibrary } from '../../webui/src/test/fixtures.svelte';
import { albums, artists, browsable, setTrackState, tracks } from '../../webui/src/lib/library';
import { buildSearchIndex, searchIndexed, searchLibrary, warmSearchIndex } from '../../webui/src/lib/search';

const SIZE = 20_000;
const library = makeLibrary(SIZE);

// Keep every derived store live, as the pages do; otherwise nothing recomputes.
for (const store of [browsable, artists, albums]) store.subscribe(() => {});

let round = 0;

// Libraries as the service's reply arrives: parsed from JSON, made before the timing starts.
const VARIANTS = 12;
const asReply = (list: unknown) => JSON.parse(JSON.stringify(list)) as typeof library;
const newTexts = Array.from({ length: VARIANTS }, (_, r) =>
  asReply(library.map((t) => ({ ...t, title: `${t.title} r${r}`, album: `${t.album} r${r}` }))),
);
const sameTexts = Array.from({ length: VARIANTS }, () => asReply(library));
// The worst case for the albums: every track its own album.
const ownAlbums = Array.from({ length: VARIANTS }, (_, r) => asReply(library.map((t) => ({ ...t, album: `${t.title} r${r}` }))));

describe(`derived stores, ${SIZE} tracks`, () => {
  bench('new library (every title and album new)', () => {
    tracks.set(newTexts[round++ % VARIANTS]!);
  });

  bench('reload of the same library', () => {
    tracks.set(sameTexts[round++ % VARIANTS]!);
  });

  bench('new library, every track its own album', () => {
    tracks.set(ownAlbums[round++ % VARIANTS]!);
  });

  // The search reads, and so builds, only as far as its 200th match.
  bench('new library, then at once a keystroke of an open search (index built on the spot)', () => {
    tracks.set(newTexts[round++ % VARIANTS]!);
    searchLibrary(get(browsable), 'night bl');
  });

  // A query that matches nothing reads, and builds, the whole index.
  bench('new library, then at once a keystroke that matches nothing (whole index built)', () => {
    tracks.set(newTexts[round++ % VARIANTS]!);
    searchLibrary(get(browsable), 'zzz');
  });

  // The index is built in slices after the change; the keystroke comes once the page is idle.
  bench(
    'new library, then the first keystroke after the background build',
    () => {
      searchLibrary(get(browsable), 'night bl');
    },
    {
      beforeEach: async () => {
        tracks.set(newTexts[round++ % VARIANTS]!);
        await warmSearchIndex(get(browsable));
      },
    },
  );

  bench('one rating change (setTrackState)', () => {
    round++;
    setTrackState(1 + (round % SIZE), round % 2 ? 'favorited' : 'neutral');
  });

  bench('one rating change, then a keystroke of an open search', () => {
    round++;
    setTrackState(1 + (round % SIZE), round % 2 ? 'favorited' : 'neutral');
    searchLibrary(get(browsable), 'night bl');
  });
});

describe(`search keystrokes, ${SIZE} tracks`, () => {
  const fixed = buildSearchIndex(library);
  for (const query of ['n', 'ni', 'nig', 'night', 'night bl', 'artist 12 gold', 'zzz', 'électrique café 9']) {
    bench(`"${query}"`, () => {
      searchIndexed(query, fixed);
    });
  }
});
