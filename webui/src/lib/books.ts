import { writable } from 'svelte/store';

// Raised by one whenever a book leaves the library, so the library views reload the book list.
export const bookLibraryDirty = writable(0);
