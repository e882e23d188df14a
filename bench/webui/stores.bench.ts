// Derived library stores and the library search over 20,000 tracks.
// Goals: under 30 ms per recompute of the derived stores, under 16 ms per keystroke search.

import { bench, describe } from 'vitest';
import { makeLibrary } from '../../webui/src/lib/fixtures';
import { albums, artists, browsable, searchIndex, setTrackState, tracks } from '../../webui/src/lib/library';
import { buildSearchIndex, searchLibrary } from '../../webui/src/lib/search';
import type { SearchIndex } from '../../webui/src/lib/search';

const SIZE = 20_000;
const library = makeLibrary(SIZE);

// Keep every derived store live, as the pages do; otherwise nothing recomputes.
let index: SearchIndex | null = null;
for (const store of [browsable, artists, albums]) store.subscribe(() => {});
searchIndex.subscribe((value) => (index = value));

let round = 0;

describe(`derived stores, ${SIZE} tracks`, () => {
  bench('new library (every text new to the search index)', () => {
    round++;
    tracks.set(library.map((t) => ({ ...t, title: `${t.title} r${round}` })));
  });

  bench('reload of the same library', () => {
    tracks.set(library.map((t) => ({ ...t })));
  });

  bench('one rating change (setTrackState)', () => {
    round++;
    setTrackState(1 + (round % SIZE), round % 2 ? 'favorited' : 'neutral');
  });
});

describe(`search keystrokes, ${SIZE} tracks`, () => {
  const fixed = buildSearchIndex(library);
  for (const query of ['n', 'ni', 'nig', 'night', 'night bl', 'artist 12 gold', 'zzz', 'électrique café 9']) {
    bench(`"${query}"`, () => {
      searchLibrary(query, fixed);
    });
  }
});

void index;
