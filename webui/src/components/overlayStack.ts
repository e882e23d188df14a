// The menus, dialogs and the full-screen player open now, the last opened on top. The layer on
// top holds the keyboard: Escape closes it (and only it), Tab goes round its own controls, and
// everything outside it is inert, so neither the focus nor assistive technology wanders behind
// it. A closed layer gives the focus back to what had it when the layer opened.
import { dropHoverTooltip } from './tooltips';

export type LayerKind = 'menu' | 'dialog' | 'stage';

interface Layer {
  el: HTMLElement;
  kind: LayerKind;
  close: () => void;
  opener: HTMLElement | null;
  /** The layer the opener was in (a dialog opened from a menu item), if any. */
  openedFrom: Layer | null;
}

const open: Layer[] = [];
/** Elements made inert for the layer on top; given back when the top changes. */
let inerted: HTMLElement[] = [];

const TABBABLE =
  'a[href], button:not(:disabled), input:not(:disabled):not([type="hidden"]), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && !el.closest('[inert]') && el.getClientRects().length > 0,
  );
}

/** Marks everything beside the path from `el` up to the body inert. */
function isolate(el: HTMLElement | undefined): void {
  for (const node of inerted) node.removeAttribute('inert');
  inerted = [];
  for (let at = el; at && at !== document.body && at.parentElement; at = at.parentElement) {
    for (const sibling of at.parentElement.children) {
      if (sibling === at || !(sibling instanceof HTMLElement) || sibling.hasAttribute('inert')) continue;
      if (sibling.tagName === 'SCRIPT' || sibling.tagName === 'STYLE') continue;
      sibling.setAttribute('inert', '');
      inerted.push(sibling);
    }
  }
}

/** The focus a layer takes as it opens: a dialog's first field, a menu's first item, the
 *  full-screen stage itself (so that Space still plays and pauses there). */
function firstFocus(layer: Layer): HTMLElement | null {
  const { el, kind } = layer;
  if (kind === 'stage') return el;
  return (
    el.querySelector<HTMLElement>('input:not(:disabled)') ??
    el.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)') ??
    tabbables(el)[0] ??
    null
  );
}

const top = (): Layer | undefined => open.at(-1);

function onKeydown(e: KeyboardEvent): void {
  const layer = top();
  if (!layer) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    layer.close();
  } else if (e.key === 'Tab') {
    const list = tabbables(layer.el);
    if (list.length === 0) {
      e.preventDefault();
      return;
    }
    const at = list.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at === -1 || at === list.length - 1 ? 0 : at + 1;
    e.preventDefault();
    list[next].focus();
  }
}

// Focus that lands outside the top layer (a click can't, a script may) goes back into it.
function onFocusin(e: FocusEvent): void {
  const layer = top();
  if (!layer || !(e.target instanceof Node) || layer.el.contains(e.target)) return;
  (firstFocus(layer) ?? layer.el).focus();
}

let listening = false;
function listen(): void {
  if (listening) return;
  listening = true;
  window.addEventListener('keydown', onKeydown, true);
  document.addEventListener('focusin', onFocusin);
}

/**
 * Opens `el` as a layer over everything else; the returned function takes it away (it puts
 * the focus back on its opener when that is still in the page).
 */
export function openLayer(el: HTMLElement, kind: LayerKind, close: () => void): () => void {
  listen();
  dropHoverTooltip();
  const opener =
    document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
  const openedFrom = (opener && [...open].reverse().find((l) => l.el.contains(opener))) || null;
  const layer: Layer = { el, kind, close, opener, openedFrom };
  open.push(layer);
  el.dataset.layer = kind;
  isolate(el);
  if (!el.contains(document.activeElement)) firstFocus(layer)?.focus();
  return () => {
    const at = open.indexOf(layer);
    if (at === -1) return;
    open.splice(at, 1);
    isolate(top()?.el);
    if (at !== open.length) return;
    // An opener gone with its own layer (the menu item that opened a dialog) hands on to what
    // had opened that layer.
    let from: Layer | null = layer;
    while (from && !(from.opener?.isConnected && !from.opener.closest('[inert]'))) from = from.openedFrom;
    from?.opener?.focus();
  };
}

/** A Svelte action: the element is a layer while it is in the page. */
export function layer(el: HTMLElement, options: { kind: LayerKind; onclose: () => void }) {
  let current = options;
  const closeLayer = openLayer(el, current.kind, () => current.onclose());
  return {
    update(next: { kind: LayerKind; onclose: () => void }) {
      current = next;
    },
    destroy: closeLayer,
  };
}

/** Whether a menu or dialog is open (not the full-screen player alone). */
export function menuOrDialogOpen(): boolean {
  return open.some((l) => l.kind !== 'stage');
}

/** For tests: no layer open. */
export function resetLayersForTests(): void {
  open.length = 0;
  isolate(undefined);
}
