import { bench, describe } from 'vitest';
import { makeLibrary } from '../../webui/src/test/fixtures.svelte';
import { browsableOf, groupAlbums, groupArtists } from '../../webui/src/lib/library';
import { buildSearchIndex } from '../../webui/src/lib/search';

// The derived stores' passes one by one, on 20,000 tracks.
const library = makeLibrary(20_000);
const list = browsableOf(library);
describe('passes, 20000 tracks', () => {
  bench('browsable', () => {
    browsableOf(library);
  });
  bench('artists', () => {
    groupArtists(list);
  });
  bench('albums', () => {
    groupAlbums(list);
  });
  bench('search index, texts unchanged', () => {
    buildSearchIndex(list);
  });
  let flip = false;
  bench('search index, every text new', () => {
    flip = !flip;
    buildSearchIndex(list.map((t) => ({ ...t, title: `${t.title}${flip ? '!' : '?'}` })));
  });
});
