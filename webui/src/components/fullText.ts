// Texts cut to one line (`.ellipsis`) or to two (`.clamp2`) carry their whole text as a tooltip
// while they are cut. One listener for the whole document gives it when the pointer comes over
// such a text, measured then, so texts that fit carry none and a resized one is measured anew.
// A tooltip the markup set itself is left alone.

const CUT = '.ellipsis, .clamp2';
const OWN = 'data-full-text';

function isCut(el: HTMLElement): boolean {
  return el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1;
}

/** Gives or takes back the tooltip of the cut text under the pointer. */
export function fullTextOnHover(e: Event): void {
  const target = e.target;
  if (!(target instanceof Element)) return;
  const el = target.closest<HTMLElement>(CUT);
  if (!el) return;
  const ours = el.hasAttribute(OWN);
  if (el.hasAttribute('title') && !ours) return;
  const text = (el.textContent ?? '').replace(/\s+/g, ' ').trim();
  if (text !== '' && isCut(el)) {
    el.title = text;
    el.setAttribute(OWN, '');
  } else if (ours) {
    el.removeAttribute('title');
    el.removeAttribute(OWN);
  }
}

/** Installs the listener on `doc`; returns the way to remove it. */
export function installFullTextTooltips(doc: Document = document): () => void {
  doc.addEventListener('mouseover', fullTextOnHover, { passive: true });
  return () => doc.removeEventListener('mouseover', fullTextOnHover);
}
