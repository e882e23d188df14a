// Long lists (song rows, artist and album cards) keep in the document only the items within a
// margin of the scrolling view; spacers stand in for the others at their exact height, so the
// scroll height, the scroll bar and every item's place are those of the whole list.
//
// Items come in lines (one row, or one line of a card grid) of one measured pitch. The lines
// near the view are drawn, and so are a few pinned ones: the first and the last (Tab into the
// list from above or below lands where it would with everything drawn) and the focused one with
// its neighbours (focus stays while it is scrolled away, and Tab goes on to the next item).
import { untrack } from 'svelte';

/** Lines [start, end) of `lines`, each `pitch` px, that lie within `margin` px of a view `height` px high whose top is `top` px below the list's top. */
export function linesNear(lines: number, pitch: number, top: number, height: number, margin: number): [number, number] {
  if (!(pitch > 0)) return [0, 0];
  const start = Math.min(lines, Math.max(0, Math.floor((top - margin) / pitch)));
  return [start, Math.min(lines, Math.max(start, Math.ceil((top + height + margin) / pitch)))];
}

/**
 * The items to draw: those of the lines [start, end) and of the pinned lines, in list order, with
 * the index of each in `items` and the number of lines left out just before it, and `after`, the
 * number of lines left out after the last one. The items are those of `items` themselves, so an
 * item that stays drawn keeps everything that depends on it as it was.
 */
export function drawnItems<T>(items: readonly T[], perLine: number, start: number, end: number, pinned: number[]) {
  const lines = Math.ceil(items.length / perLine);
  const wanted = new Set(pinned.filter((l) => l >= 0 && l < lines));
  for (let l = start; l < Math.min(end, lines); l++) wanted.add(l);
  const drawn: T[] = [];
  const index: number[] = [];
  const skip: number[] = [];
  let last = -1;
  for (const l of [...wanted].sort((a, b) => a - b)) {
    const from = l * perLine;
    for (let i = from; i < Math.min(items.length, from + perLine); i++) {
      drawn.push(items[i]!);
      index.push(i);
      skip.push(i === from ? l - last - 1 : 0);
    }
    last = l;
  }
  return { drawn, index, skip, after: lines - last - 1 };
}

/**
 * The drawn part of a long list. Call while a component is being set up: the listeners follow
 * its life. `box` is the list's element, whose children are the items (matching `selector`) and
 * the spacers: a plain block of rows or a grid of cards.
 */
export function nearRows<T>(o: {
  items: () => readonly T[];
  key: (item: T) => unknown;
  box: () => HTMLElement | undefined;
  selector: string;
}) {
  // Items per line, the distance from one line's top to the next and the space between lines
  // that a spacer leaves out (a grid's row gap): a row's height until the first are measured.
  let layout = $state.raw({ per: 1, pitch: 56, gap: 0 });
  let span = $state.raw([0, 0]);
  // The key of the item that holds the focus; undefined while none does.
  let focused = $state.raw<unknown>();
  // The view's top below the list's top, and its height.
  let top = 0;
  let height = innerHeight;
  let scroller: HTMLElement | null = null;

  function place() {
    const next = linesNear(Math.ceil(o.items().length / layout.per), layout.pitch, top, height, Math.max(height, 400));
    if (next[0] !== span[0] || next[1] !== span[1]) span = next;
  }
  place();

  // Every line has the height of one: that of the first item, which is always drawn, so that what
  // is drawn never changes the measure.
  function measure(box: HTMLElement) {
    const height = box.querySelector(`:scope > ${o.selector}`)?.getBoundingClientRect().height;
    if (!height) return;
    const style = getComputedStyle(box);
    const gap = parseFloat(style.rowGap) || 0;
    const per = style.gridTemplateColumns.split(' ').filter((c) => c.endsWith('px')).length || 1;
    if (per !== layout.per || height + gap !== layout.pitch || gap !== layout.gap) layout = { per, pitch: height + gap, gap };
  }

  function update(box: HTMLElement) {
    measure(box);
    top = -box.getBoundingClientRect().top;
    height = innerHeight;
    if (scroller) {
      top += scroller.getBoundingClientRect().top + scroller.clientTop;
      height = scroller.clientHeight || height;
    }
    place();
  }

  // A new list (a keystroke's results, a reload) draws only the lines in view and those of the
  // margin already drawn before its first paint; the rest of the margin follows it.
  let shown: readonly T[] | undefined;
  let narrow = false;
  let widen = $state(0);
  let kept = new Set<unknown>();

  const result = $derived.by(() => {
    const items = o.items();
    const per = layout.per;
    const lines = Math.ceil(items.length / per);
    const pinned = [0, lines - 1];
    let [start, end] = span as [number, number];
    void widen;
    if (items !== shown) {
      shown = items;
      narrow = true;
    }
    if (narrow) {
      const [from, to] = linesNear(lines, layout.pitch, top, height, 0);
      for (let l = start; l < Math.min(end, lines); l++) if (kept.has(o.key(items[l * per]!))) pinned.push(l);
      [start, end] = [from, to];
    }
    if (focused !== undefined) {
      const line = Math.floor(items.findIndex((it) => o.key(it) === focused) / per);
      if (line >= 0) pinned.push(line - 1, line, line + 1);
    }
    const r = drawnItems(items, per, start, end, pinned);
    kept = new Set(r.drawn.map(o.key));
    return r;
  });

  $effect(() => {
    const box = o.box();
    if (!box) return;
    scroller = null;
    for (let p = box.parentElement; p && !scroller; p = p.parentElement) {
      if (/auto|scroll/.test(getComputedStyle(p).overflowY)) scroller = p;
    }
    const onChange = () => update(box);
    const stop = new AbortController();
    const on = { passive: true, signal: stop.signal };
    // Which item holds the focus, looked at once the focus has moved: a focused item that goes
    // with its page loses the focus while the page is being taken down, when no state may change.
    const onFocus = () =>
      queueMicrotask(() => {
        if (stop.signal.aborted) return;
        const el = document.activeElement?.closest(o.selector);
        const d = el && result.drawn[[...box.children].filter((c) => c.matches(o.selector)).indexOf(el)];
        focused = d ? o.key(d) : undefined;
      });
    (scroller ?? window).addEventListener('scroll', onChange, on);
    addEventListener('resize', onChange, on);
    box.addEventListener('focusin', onFocus, on);
    box.addEventListener('focusout', onFocus, on);
    // Rows that change their height (larger type) change the list's.
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(onChange) : null;
    observer?.observe(box);
    return () => {
      stop.abort();
      observer?.disconnect();
    };
  });

  // Each drawing is measured again: the first one replaces the guess, and what it finds can move
  // the range.
  $effect(() => {
    void result;
    const box = o.box();
    if (box) untrack(() => update(box));
    if (!narrow) return;
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        narrow = false;
        widen++;
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  });

  return {
    get drawn() {
      return result.drawn;
    },
    /** The index in the list of the i-th drawn item. */
    index: (i: number) => result.index[i]!,
    /** Lines left out before the i-th drawn item. */
    skip: (i: number) => result.skip[i]!,
    get after() {
      return result.after;
    },
    /** Height in px of the spacer standing for `lines` lines left out. */
    spacer(lines: number) {
      return lines * layout.pitch - layout.gap;
    },
  };
}
