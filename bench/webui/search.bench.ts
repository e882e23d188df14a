// The library search over 50,000 tracks: one keystroke on a built index, and the index build
// that each library reload costs.
// Goal: a keystroke well under 16 ms, so that the page paints its results within one frame.

import { bench, describe } from 'vitest';
import { makeLibrary, makeMixedLibrary } from '../../webui/src/test/fixtures.svelte';
import { buildSearchIndex, searchIndexed } from '../../webui/src/lib/search';

const SIZE = 50_000;
const library = makeLibrary(SIZE);
const mixed = makeMixedLibrary(SIZE, 5);

// Frequent words stop early at the 200th result; rare ones and words that rarely meet read it all.
const QUERIES: [string, string][] = [
  ['n', 'one letter, frequent'],
  ['night', 'one word, frequent'],
  ['night bl', 'two words, frequent'],
  ['zzz', 'nothing matches'],
  ['artist 1249', 'two words, rare together'],
  ['night 4999', 'frequent word with a rare one'],
  ['électrique café 9', 'three words, accents'],
  ['album 4999 gold', 'three words, one album'],
];

describe(`search keystroke, ${SIZE} tracks`, () => {
  const index = buildSearchIndex(library);
  for (const [query, what] of QUERIES) {
    bench(`"${query}" (${what})`, () => {
      searchIndexed(query, index);
    });
  }
});

describe(`search keystroke, ${SIZE} tracks of mixed texts`, () => {
  const index = buildSearchIndex(mixed);
  for (const query of ['x', 'night 17', 'ångs 4', 'zzz', 'mu band gold 3']) {
    bench(`"${query}"`, () => {
      searchIndexed(query, index);
    });
  }
});

describe(`search index build, ${SIZE} tracks`, () => {
  // Replies as they arrive: parsed from JSON, so every track is a new object.
  const VARIANTS = 6;
  const asReply = (list: unknown) => JSON.parse(JSON.stringify(list)) as typeof library;
  const reloads = Array.from({ length: VARIANTS }, () => asReply(library));
  const newTexts = Array.from({ length: VARIANTS }, (_, r) => asReply(library.map((t) => ({ ...t, title: `${t.title} r${r}` }))));
  const mixedReplies = Array.from({ length: VARIANTS }, (_, r) => asReply(makeMixedLibrary(SIZE, 20 + r)));
  let round = 0;
  bench('reload, texts unchanged', () => {
    buildSearchIndex(reloads[round++ % VARIANTS]!);
  });
  bench('every title new', () => {
    buildSearchIndex(newTexts[round++ % VARIANTS]!);
  });
  bench('a new library of mixed texts', () => {
    buildSearchIndex(mixedReplies[round++ % VARIANTS]!);
  });
});
