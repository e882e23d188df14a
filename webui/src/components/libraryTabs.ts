// The library page's tabs: their names, and the order the user gave them, kept in local storage.
import { readStored, writeStored } from '../lib/storage';

export const libraryTabs = ['Artists', 'Albums', 'Songs', 'Favorites', 'Audiobooks'] as const;
const TAB_ORDER_KEY = 'kelvo.tabOrder';

// The stored names that are tabs, each once and in stored order, then the missing tabs in
// default order. Anything but a JSON list gives the default order.
export function repairTabOrder(raw: string | null): string[] {
  let stored: unknown = [];
  if (raw != null) {
    try {
      stored = JSON.parse(raw);
    } catch {
      return [...libraryTabs];
    }
  }
  if (!Array.isArray(stored)) return [...libraryTabs];
  const out: string[] = [];
  for (const name of stored) {
    if (typeof name === 'string' && (libraryTabs as readonly string[]).includes(name) && !out.includes(name)) {
      out.push(name);
    }
  }
  for (const name of libraryTabs) if (!out.includes(name)) out.push(name);
  return out;
}

export function loadTabOrder(): string[] {
  return repairTabOrder(readStored(TAB_ORDER_KEY));
}

export function saveTabOrder(order: string[]): string[] {
  writeStored(TAB_ORDER_KEY, JSON.stringify(order));
  return order;
}

// Swaps the tab at index with its neighbour (delta -1 up, +1 down); past either end, the same order.
export function moveTab(order: string[], index: number, delta: -1 | 1): string[] {
  const to = index + delta;
  if (index < 0 || index >= order.length || to < 0 || to >= order.length) return order;
  const out = [...order];
  [out[index], out[to]] = [out[to], out[index]];
  return out;
}
