// Long lists (song rows, artist and album cards) drawn a slice at a time: the first items at once,
// then one slice in the task after each painted frame, so a page shows at once instead of after
// building thousands of elements in one task.
//
// When the list changes, the items that kept their place at its head stay drawn and the rest is
// drawn again from there in slices: a reload of the same library keeps every drawn row (and the
// scroll), while a new search's results cost only their first slice before the next paint.

// Runs `cb` in the task after the next frame is painted, so each slice follows a paint.
function afterPaint(cb: () => void): () => void {
  let timer = 0;
  const frame =
    typeof requestAnimationFrame === 'function'
      ? requestAnimationFrame(() => (timer = window.setTimeout(cb, 0)))
      : ((timer = window.setTimeout(cb, 16)), 0);
  return () => {
    if (frame) cancelAnimationFrame(frame);
    window.clearTimeout(timer);
  };
}

/** How many items at the head of `next` are the same as those of `prev`, looking at most `limit` far. */
export function keptHead<T>(prev: readonly T[], next: readonly T[], same: (a: T, b: T) => boolean, limit: number): number {
  const n = Math.min(prev.length, next.length, limit);
  let i = 0;
  while (i < n && same(prev[i]!, next[i]!)) i++;
  return i;
}

/**
 * The drawn part of `items()`. Call while a component is being set up: the slices follow its life.
 * `same` tells whether two items are drawn by the same element (the list's key).
 */
export function progressiveList<T>(
  items: () => readonly T[],
  same: (a: T, b: T) => boolean,
  first: number,
  slice: number,
): { readonly drawn: readonly T[] } {
  // Slices added so far; written only by the timer, so the derived below stays a pure read.
  let slices = $state(0);
  // What was drawn last, and from what.
  let list: readonly T[] | null = null;
  let base = first;
  let slicesAtBase = 0;
  let limit = 0;

  const drawn = $derived.by(() => {
    const next = items();
    const added = slices;
    if (next !== list) {
      base = list === null ? first : Math.max(first, keptHead(list, next, same, limit));
      slicesAtBase = added;
      list = next;
    }
    limit = base + (added - slicesAtBase) * slice;
    return next.length > limit ? next.slice(0, limit) : next;
  });

  $effect(() => {
    if (drawn.length >= items().length) return;
    return afterPaint(() => slices++);
  });

  return {
    get drawn() {
      return drawn;
    },
  };
}
