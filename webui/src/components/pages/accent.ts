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

/** The swatches' names, as assistive technology reads them ("Accent: pink"). */
export const ACCENT_NAMES: Readonly<Record<string, string>> = {
  '#ffb1cf': 'pink',
  '#ff6b6b': 'coral',
  '#ff9f43': 'orange',
  '#ffd93d': 'yellow',
  '#6bcb77': 'green',
  '#4d96ff': 'blue',
  '#9b5de5': 'purple',
  '#f15bb5': 'magenta',
  '#ee5253': 'red',
  '#ff9ff3': 'orchid',
  '#54a0ff': 'sky blue',
  '#00d2d3': 'cyan',
  '#1dd1a1': 'mint',
  '#feca57': 'gold',
  '#c8d6e5': 'silver',
  '#ee99ac': 'rose',
};

/** The accent the settings page starts from: the stored colour in lower case, or the default. */
export function startAccent(stored: string | null | undefined): string {
  return (stored || DEFAULT_ACCENT).toLowerCase();
}

export function isSwatch(accent: string): boolean {
  return ACCENT_SWATCHES.includes(accent.toLowerCase());
}
