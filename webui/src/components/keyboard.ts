// Which key presses belong to a text field rather than to the window's own shortcuts.

// True while the keyboard focus is in a text field, a text area or an editable element.
export function isTyping(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag === 'INPUT') {
    const type = (el as HTMLInputElement).type;
    return !['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'color', 'file', 'image'].includes(type);
  }
  return el.closest('[contenteditable]:not([contenteditable="false"])') != null;
}

// Roles that Space operates itself: the window's play and pause leaves them alone.
const SPACE_ROLES = new Set([
  'checkbox',
  'radio',
  'switch',
  'menuitem',
  'menuitemcheckbox',
  'menuitemradio',
  'option',
  'combobox',
  'listbox',
  'tab',
]);

/**
 * Whether Space on `target` is the window's play and pause: it is, except while typing and on a
 * control that Space operates itself (a checkbox, a radio, a select, a switch, a tab, a menu item,
 * and any control of an open menu or dialog, which Space presses).
 */
export function spaceTogglesPlayback(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return true;
  if (isTyping(el)) return false;
  const tag = el.tagName;
  if (tag === 'SELECT' || tag === 'OPTION') return false;
  if (tag === 'INPUT' && ['checkbox', 'radio'].includes((el as HTMLInputElement).type)) return false;
  const role = el.getAttribute('role');
  if (role && SPACE_ROLES.has(role)) return false;
  return el.closest('[data-layer="menu"], [data-layer="dialog"]') == null;
}

/** Enter on a checkbox ticks it, as Space does (the browser does nothing on its own). */
export function enterTicks(e: KeyboardEvent): boolean {
  const el = e.target as HTMLInputElement | null;
  if (e.key !== 'Enter' || !el || el.tagName !== 'INPUT' || el.type !== 'checkbox' || el.disabled) return false;
  e.preventDefault();
  el.click();
  return true;
}

/**
 * Moves the focus among `items` for the arrow keys along `orientation`, Home and End, wrapping
 * round at the ends; true when the key was one of those.
 */
export function moveFocus(e: KeyboardEvent, items: HTMLElement[], orientation: 'vertical' | 'horizontal'): boolean {
  if (items.length === 0 || e.altKey || e.ctrlKey || e.metaKey) return false;
  const back = orientation === 'vertical' ? 'ArrowUp' : 'ArrowLeft';
  const forth = orientation === 'vertical' ? 'ArrowDown' : 'ArrowRight';
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (e.key === forth) next = at === -1 || at === items.length - 1 ? 0 : at + 1;
  else if (e.key === back) next = at <= 0 ? items.length - 1 : at - 1;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = items.length - 1;
  else return false;
  items[next].focus();
  return true;
}
