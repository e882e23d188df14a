// The menus and dialogs open now, the last opened on top: Escape closes only the top one, and a
// closed one gives the focus back to what had it when it opened.

const open: object[] = [];

/** Registers an overlay as it opens; the returned function unregisters it as it closes and
 *  puts the focus back on its opener when that is still in the page. */
export function openOverlay(self: object): () => void {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  open.push(self);
  return () => {
    const at = open.indexOf(self);
    if (at !== -1) open.splice(at, 1);
    if (opener && opener !== document.body && opener.isConnected) opener.focus();
  };
}

/** Whether `e` is an Escape that `self`, the overlay on top, takes. */
export function escapeFor(self: object, e: KeyboardEvent): boolean {
  if (e.key !== 'Escape' || open.at(-1) !== self) return false;
  e.preventDefault();
  e.stopPropagation();
  return true;
}
