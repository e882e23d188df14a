// The web view shows a `title` tooltip after the pointer rests and keeps it until the pointer
// moves, even when a menu or another view now covers the element. Taking the hovered element out
// of the layout for one style pass makes the view drop the tooltip; nothing is repainted in
// between, so the element does not flicker.

/** Takes away the tooltip of the element under the pointer, if it has one. */
export function dropHoverTooltip(): void {
  if (typeof document === 'undefined') return;
  let hovered: Element[];
  try {
    hovered = [...document.querySelectorAll(':hover')];
  } catch {
    return;
  }
  const deepest = hovered.at(-1);
  const titled = deepest?.closest<HTMLElement | SVGElement>('[title]');
  if (!titled) return;
  const before = titled.style.getPropertyValue('display');
  const priority = titled.style.getPropertyPriority('display');
  titled.style.setProperty('display', 'none', 'important');
  void getComputedStyle(titled).display;
  void (titled as HTMLElement).offsetWidth;
  if (before) titled.style.setProperty('display', before, priority);
  else titled.style.removeProperty('display');
}
