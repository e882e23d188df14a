import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import SongRows from './SongRows.svelte';
import { proxyProps, settle, track } from '../test/fixtures.svelte';
import type { LibraryTrack } from '../lib/types';

// jsdom lays nothing out: a scrolling panel of `view` px holds the list below a head, and every
// row is `pitch` px high. The list's element stands where the whole list would put it.
const HEAD = 44;
let layout = { view: 600, pitch: 56, scrollTop: 0 };
let scroller: HTMLElement;

const listBox = () => scroller.querySelector('.head')!.nextElementSibling as HTMLElement;

beforeEach(() => {
  layout = { view: 600, pitch: 56, scrollTop: 0 };
  scroller = document.createElement('div');
  scroller.style.overflowY = 'auto';
  Object.defineProperty(scroller, 'clientHeight', { get: () => layout.view });
  document.body.append(scroller);
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
    let top = 0;
    let height = 0;
    if (this === scroller) height = layout.view;
    else if (this.classList.contains('row')) height = layout.pitch;
    else if (scroller.contains(this) && this === listBox()) top = HEAD - layout.scrollTop;
    return DOMRect.fromRect({ x: 0, y: top, width: 800, height });
  });
});

afterEach(() => {
  vi.restoreAllMocks();
  document.body.replaceChildren();
});

function show(props: { list: LibraryTrack[]; rows: LibraryTrack[] }) {
  const app = mount(SongRows, { target: scroller, props });
  flushSync();
  return () => unmount(app);
}

function scrollTo(y: number) {
  layout.scrollTop = y;
  scroller.dispatchEvent(new Event('scroll'));
  flushSync();
}

const songs = (n: number) => Array.from({ length: n }, (_, i) => track(i + 1));

// Each drawn row, with the place it has in the list's element (spacers counted at their height).
function placed() {
  let y = 0;
  const out: { number: number; title: string; top: number; el: Element }[] = [];
  for (const el of listBox().children) {
    if (el.classList.contains('row')) {
      out.push({
        number: Number(el.querySelector('.num')?.textContent),
        title: el.querySelector('.title')?.textContent?.trim() ?? '',
        top: y,
        el,
      });
      y += layout.pitch;
    } else {
      y += parseFloat((el as HTMLElement).style.height);
    }
  }
  return { rows: out, height: y };
}

// What a user would see: each drawn row at the place of its number, showing its own track, and
// the list as high as all of its rows.
function expectInPlace(count: number, title = (n: number) => `Song ${n}`) {
  const { rows, height } = placed();
  expect(height).toBe(count * layout.pitch);
  for (const r of rows) {
    expect(r.top).toBe((r.number - 1) * layout.pitch);
    expect(r.title).toBe(title(r.number));
  }
  return rows.map((r) => r.number);
}

const visible = () => {
  const first = Math.floor((layout.scrollTop - HEAD) / layout.pitch) + 1;
  const last = Math.ceil((layout.scrollTop - HEAD + layout.view) / layout.pitch);
  return { first: Math.max(1, first), last };
};
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

describe('SongRows', () => {
  it('draws the rows near the view, each in its place, and the rest as spacers of their height', async () => {
    show({ list: songs(2000), rows: songs(2000) });
    // Before the first paint, about the rows in view (the window's height is the first guess of
    // the view's); after it, a screen more.
    let numbers = expectInPlace(2000);
    expect(numbers).toEqual(expect.arrayContaining(range(1, visible().last)));
    expect(numbers.length).toBeLessThan(17);
    // The margin follows the next frame and a task after it, however late a loaded machine runs them.
    await vi.waitFor(
      () => {
        flushSync();
        numbers = expectInPlace(2000);
        expect(numbers).toEqual([...range(1, Math.ceil((600 - HEAD + 600) / 56)), 2000]);
      },
      { timeout: 10_000, interval: 20 },
    );

    for (const y of [20_000, 56 * 1000 + 13, 56 * 2000 + HEAD - 600, 3_000]) {
      scrollTo(y);
      numbers = expectInPlace(2000);
      const { first, last } = visible();
      expect(numbers).toEqual(expect.arrayContaining(range(first, Math.min(last, 2000))));
      expect(numbers.length).toBeLessThan(80);
    }
    // The end of the list is reachable: its last row is drawn with its number.
    scrollTo(56 * 2000 + HEAD - 600);
    expect(placed().rows.at(-1)).toMatchObject({ number: 2000, title: 'Song 2000' });
  });

  it('leaves the rows that stay drawn untouched as the view moves and the focus changes', async () => {
    show({ list: songs(2000), rows: songs(2000) });
    scrollTo(56 * 500);
    await settle(); // the pictures' answers
    const before = placed().rows;
    const changed = new Set<Node>();
    const watch = new MutationObserver((list) => list.forEach((m) => changed.add(m.target)));
    watch.observe(listBox(), { subtree: true, childList: true, attributes: true, characterData: true });
    scrollTo(56 * 503);
    (before[10]!.el as HTMLElement).focus();
    await Promise.resolve();
    flushSync();
    await new Promise((r) => setTimeout(r, 0));
    watch.disconnect();
    const kept = before.filter((r) => r.el.isConnected);
    expect(kept.length).toBeGreaterThan(10);
    for (const r of kept)
      expect(
        [...changed].filter((n) => r.el.contains(n)),
        `row ${r.number}`,
      ).toEqual([]);
  });

  it('keeps the first and last rows drawn, so Tab into the list from above or below lands where it would', () => {
    show({ list: songs(500), rows: songs(500) });
    scrollTo(56 * 250);
    const numbers = expectInPlace(500);
    expect(numbers[0]).toBe(1);
    expect(numbers.at(-1)).toBe(500);
    expect(numbers.slice(1, -1)).toContain(visible().first);
  });

  it('draws a short list whole', () => {
    show({ list: songs(5), rows: songs(5) });
    expect(expectInPlace(5)).toEqual([1, 2, 3, 4, 5]);
  });

  it('keeps the rows, their elements and the list height through a reload of the same tracks', () => {
    const rows = songs(2000);
    const props = proxyProps({ list: rows, rows });
    show(props);
    scrollTo(30_000);
    const before = placed();
    props.rows = rows.map((t) => ({ ...t }));
    flushSync();
    const after = placed();
    expect(after.height).toBe(before.height);
    expect(after.rows.map((r) => r.el)).toEqual(before.rows.map((r) => r.el));

    // A search narrows the list: the rows follow the new, shorter list from its start.
    props.rows = rows.filter((t) => t.id % 10 === 0);
    flushSync();
    expectInPlace(200, (n) => `Song ${n * 10}`);
    scrollTo(0);
    const { rows: shown, height } = placed();
    expect(height).toBe(200 * layout.pitch);
    expect(shown.slice(0, 3).map((r) => r.title)).toEqual(['Song 10', 'Song 20', 'Song 30']);
    expect(shown.slice(0, 3).map((r) => r.number)).toEqual([1, 2, 3]);
  });

  it('measures the rows again on a resize: a taller view and taller rows keep every row in its place', () => {
    show({ list: songs(2000), rows: songs(2000) });
    scrollTo(10_000);
    layout.view = 1400;
    layout.pitch = 70;
    window.dispatchEvent(new Event('resize'));
    flushSync();
    const numbers = expectInPlace(2000);
    const { first, last } = visible();
    expect(numbers).toEqual(expect.arrayContaining(range(first, last)));
  });

  it('keeps the focused row and its neighbours while it is scrolled out of reach', async () => {
    show({ list: songs(2000), rows: songs(2000) });
    scrollTo(56 * 100);
    // The row's control in the tab order holds the focus.
    const row = (placed().rows.find((r) => r.number === 105)!.el as HTMLElement).querySelector<HTMLElement>('.text')!;
    row.focus();
    await Promise.resolve();
    flushSync();
    scrollTo(56 * 1500);
    const numbers = expectInPlace(2000);
    expect(numbers).toEqual(expect.arrayContaining([104, 105, 106]));
    expect(document.activeElement).toBe(row);
    // Once the focus leaves the list, the row goes like any other.
    row.blur();
    await Promise.resolve();
    flushSync();
    scrollTo(56 * 1501);
    expect(expectInPlace(2000)).not.toContain(105);
  });
});
