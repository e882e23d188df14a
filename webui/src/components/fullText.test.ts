import { afterEach, describe, expect, it } from 'vitest';
import { fullTextOnHover } from './fullText';

afterEach(() => document.body.replaceChildren());

describe('cut texts', () => {
  function text(content: string, cut: boolean, cls = 'ellipsis') {
    const el = document.createElement('div');
    el.className = cls;
    el.textContent = content;
    Object.defineProperty(el, 'clientWidth', { configurable: true, value: 100 });
    Object.defineProperty(el, 'scrollWidth', { configurable: true, value: cut ? 300 : 100 });
    document.body.append(el);
    return el;
  }
  const hover = (el: Element) => fullTextOnHover({ target: el } as unknown as Event);

  it('carry their whole text as a tooltip only while cut, and keep a tooltip of their own', () => {
    const long = text('A very long playlist name  that does not fit', true);
    hover(long);
    expect(long.title).toBe('A very long playlist name that does not fit');
    Object.defineProperty(long, 'scrollWidth', { value: 100 });
    hover(long);
    expect(long.hasAttribute('title')).toBe(false);
    const fits = text('Short', false, 'clamp2');
    hover(fits);
    expect(fits.hasAttribute('title')).toBe(false);
    const own = text('Cut', true);
    own.title = 'Its own';
    hover(own);
    expect(own.title).toBe('Its own');
    // The pointer over a child of the cut text counts.
    const inner = document.createElement('b');
    inner.textContent = ' and more';
    const withChild = text('Name', true);
    withChild.append(inner);
    hover(inner);
    expect(withChild.title).toBe('Name and more');
  });
});
