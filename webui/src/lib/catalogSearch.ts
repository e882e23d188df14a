// The Get page's catalogue search: the text as typed, the search that runs once the typing
// pauses, and its answer. Searches overlap while the service is slow; only the answer to the
// latest one is shown.

import { derived, get, writable, type Readable } from 'svelte/store';
import { api } from './api';
import { Debounce, SEARCH_PAUSE_MS, SearchSequence } from './searchPacing';
import type { CatalogSearchResult } from './types';

export interface CatalogSearch {
  query: Readable<string>;
  results: Readable<CatalogSearchResult | null>;
  searching: Readable<boolean>;
  /** A search answered with no row of any kind. */
  nothingFound: Readable<boolean>;
  /** The text changed: the search runs once the typing pauses. */
  typeQuery(text: string): void;
  /** Takes `text` as the search text and searches for it at once. */
  searchNow(text: string): Promise<void>;
  /** No text and no answer; a search waiting for the pause or for its answer is dropped. */
  clear(): void;
  /** The visit ends: a search waiting for the pause never runs. */
  stop(): void;
}

/** `onSearch` is called as each search starts, an empty one too. */
export function openCatalogSearch(onSearch: () => void): CatalogSearch {
  const query = writable('');
  const results = writable<CatalogSearchResult | null>(null);
  const searching = writable(false);
  const sequence = new SearchSequence();
  const pause = new Debounce(SEARCH_PAUSE_MS, () => void search());

  async function search() {
    const text = get(query).trim();
    onSearch();
    if (!text) {
      results.set(null);
      searching.set(false);
      sequence.cancel();
      return;
    }
    searching.set(true);
    const latest = sequence.begin();
    const reply = await api.catalogSearch(text).catch(() => null);
    if (!latest()) return;
    results.set(reply);
    searching.set(false);
  }

  return {
    query,
    results,
    searching,
    nothingFound: derived(
      [results, searching],
      ([r, busy]) => r !== null && !busy && !r.top && !r.tracks?.length && !r.albums?.length && !r.artists?.length,
    ),
    typeQuery(text) {
      query.set(text);
      pause.poke();
    },
    searchNow(text) {
      query.set(text);
      return search();
    },
    clear() {
      query.set('');
      results.set(null);
      searching.set(false);
      pause.stop();
      sequence.cancel();
    },
    stop: () => pause.stop(),
  };
}
