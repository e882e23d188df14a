// The page's local storage, which may be missing or may refuse (no storage for the origin, a full
// quota): a read that fails answers nothing, and a write that fails is dropped, so the value lasts
// only for this page.

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** The stored text as a number; NaN when nothing is stored or storage is unreadable. */
export function readStoredNumber(key: string): number {
  const text = readStored(key);
  return text === null ? NaN : Number(text);
}

export function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Dropped: see above.
  }
}
