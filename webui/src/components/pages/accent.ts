// The accent colours the settings page offers and the one it starts from.

export const DEFAULT_ACCENT = '#ffb1cf';

export const ACCENT_SWATCHES: readonly string[] = [
  '#ffb1cf',
  '#ff6b6b',
  '#ff9f43',
  '#ffd93d',
  '#6bcb77',
  '#4d96ff',
  '#9b5de5',
  '#f15bb5',
  '#ee5253',
  '#ff9ff3',
  '#54a0ff',
  '#00d2d3',
  '#1dd1a1',
  '#feca57',
  '#c8d6e5',
  '#ee99ac',
];

/** The accent the settings page starts from: the stored colour in lower case, or the default. */
export function startAccent(stored: string | null | undefined): string {
  return (stored || DEFAULT_ACCENT).toLowerCase();
}

export function isSwatch(accent: string): boolean {
  return ACCENT_SWATCHES.includes(accent.toLowerCase());
}
