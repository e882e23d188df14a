// The application's icon set, drawn on a 24 by 24 grid in the current text colour. Solid shapes
// are filled; line drawings are stroked 2 units wide with round ends.

export interface IconShape {
  d: string;
  stroke?: boolean;
  evenodd?: boolean;
  transform?: string;
}

const thumbHand = 'M8 10.5l4.2-6.1a1.7 1.7 0 0 1 3.1 1.2L14.6 10h4.3a2 2 0 0 1 1.9 2.6l-2.1 6.5a2 2 0 0 1-1.9 1.4H8z';
const thumbCuffSolid = 'M2.5 10.5h4v10h-4z';
const thumbCuffLine = 'M3.5 11h3v9h-3z';
const loop = 'M5 11.5V10a3 3 0 0 1 3-3h11M16 4l3 3-3 3M19 12.5V14a3 3 0 0 1-3 3H5M8 20l-3-3 3-3';
const flip = 'rotate(180 12 12)';

export const icons: Record<string, IconShape[]> = {
  play: [{ d: 'M8 5v14l11-7z' }],
  pause: [
    {
      d: 'M6.5 4.5h3.5a.5.5 0 0 1 .5.5v14a.5.5 0 0 1-.5.5H6.5a.5.5 0 0 1-.5-.5V5a.5.5 0 0 1 .5-.5zM14 4.5h3.5a.5.5 0 0 1 .5.5v14a.5.5 0 0 1-.5.5H14a.5.5 0 0 1-.5-.5V5a.5.5 0 0 1 .5-.5z',
    },
  ],
  prev: [{ d: 'M5 5h2.2v14H5zM19 5.2v13.6L8.6 12z' }],
  next: [{ d: 'M5 5.2 15.4 12 5 18.8zM16.8 5H19v14h-2.2z' }],
  shuffle: [
    {
      d: 'M3 7h3.2c5.3 0 6.3 10 11.6 10H21M3 17h3.2c1.9 0 3.1-1.3 4.1-3M13.7 10c1-1.7 2.2-3 4.1-3H21M18.5 4.5 21 7l-2.5 2.5M18.5 14.5 21 17l-2.5 2.5',
      stroke: true,
    },
  ],
  repeat: [{ d: loop, stroke: true }],
  repeatOne: [{ d: loop, stroke: true }, { d: 'M11.1 10.6 12.4 10h.7v4.6h-1.4v-2.9l-.6.3z' }],
  thumbUp: [{ d: thumbHand }, { d: thumbCuffSolid }],
  thumbDown: [
    { d: thumbHand, transform: flip },
    { d: thumbCuffSolid, transform: flip },
  ],
  thumbUpOutline: [
    { d: thumbHand, stroke: true },
    { d: thumbCuffLine, stroke: true },
  ],
  thumbDownOutline: [
    { d: thumbHand, stroke: true, transform: flip },
    { d: thumbCuffLine, stroke: true, transform: flip },
  ],
  expand: [{ d: 'M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5', stroke: true }],
  collapse: [{ d: 'M9 4v5H4M15 4v5h5M20 15h-5v5M4 15h5v5', stroke: true }],
  volume: [
    { d: 'M3.5 9.2a1 1 0 0 1 1-1h3.2L12 4.6a.6.6 0 0 1 1 .5v13.8a.6.6 0 0 1-1 .5l-4.3-3.6H4.5a1 1 0 0 1-1-1z' },
    { d: 'M16 9.2a4 4 0 0 1 0 5.6M18.8 6.4a8 8 0 0 1 0 11.2', stroke: true },
  ],
  home: [{ d: 'M4 10.5 12 4l8 6.5V20a1 1 0 0 1-1 1h-4.5v-6h-5v6H5a1 1 0 0 1-1-1z', stroke: true }],
  search: [{ d: 'M10.5 4a6.5 6.5 0 1 0 0 13 6.5 6.5 0 1 0 0-13zM15.4 15.4 20 20', stroke: true }],
  library: [
    { d: 'M8.5 3.5h10a1.5 1.5 0 0 1 1.5 1.5v11.5', stroke: true },
    {
      d: 'M5.5 7h9a1.5 1.5 0 0 1 1.5 1.5v11A1.5 1.5 0 0 1 14.5 21h-9A1.5 1.5 0 0 1 4 19.5v-11A1.5 1.5 0 0 1 5.5 7z',
      stroke: true,
    },
    { d: 'M10.3 10.2h3.4v1.9h-1.8v4.9a2 2 0 1 1-1.6-1.96z' },
  ],
  check: [{ d: 'M4.5 12.5 9.5 17.5 19.5 6.5', stroke: true }],
  sparkle: [
    { d: 'M10 4c.6 4.6 2.4 7.4 7 8-4.6.6-6.4 3.4-7 8-.6-4.6-2.4-7.4-7-8 4.6-.6 6.4-3.4 7-8z' },
    { d: 'M18.5 1.5c.3 1.9 1.1 2.7 3 3-1.9.3-2.7 1.1-3 3-.3-1.9-1.1-2.7-3-3 1.9-.3 2.7-1.1 3-3z' },
  ],
  clock: [{ d: 'M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM12 7.5V12l3.2 2', stroke: true }],
  bell: [{ d: 'M6 16v-5a6 6 0 0 1 12 0v5l1.5 2h-15zM10 20.5a2 2 0 0 0 4 0', stroke: true }],
  get: [{ d: 'M7 18a4.5 4.5 0 0 1-.6-9A6 6 0 0 1 18 9.5a4.2 4.2 0 0 1 0 8.5M12 11.5v9M8.8 17.3 12 20.5l3.2-3.2', stroke: true }],
  more: [{ d: 'M12 3a2 2 0 1 0 0 4 2 2 0 1 0 0-4zm0 7a2 2 0 1 0 0 4 2 2 0 1 0 0-4zm0 7a2 2 0 1 0 0 4 2 2 0 1 0 0-4z' }],
  plus: [{ d: 'M12 5v14M5 12h14', stroke: true }],
  gear: [
    {
      d: 'M19.1 12.9 21.3 14.2 20.2 17 17.7 16.4 16.4 17.7 17 20.2 14.2 21.3 12.9 19.1 11.1 19.1 9.8 21.3 7 20.2 7.6 17.7 6.3 16.4 3.8 17 2.7 14.2 4.9 12.9 4.9 11.1 2.7 9.8 3.8 7 6.3 7.6 7.6 6.3 7 3.8 9.8 2.7 11.1 4.9 12.9 4.9 14.2 2.7 17 3.8 16.4 6.3 17.7 7.6 20.2 7 21.3 9.8 19.1 11.1zM12 8.8a3.2 3.2 0 1 0 0 6.4 3.2 3.2 0 1 0 0-6.4z',
      evenodd: true,
    },
  ],
  radio: [
    {
      d: 'M4.5 8h15A1.5 1.5 0 0 1 21 9.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5v-9A1.5 1.5 0 0 1 4.5 8zM7 8l10-4.5M14.5 12.5h3.5M14.5 15.5h3.5',
      stroke: true,
    },
    { d: 'M8.5 11.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 1 0 0-5z' },
  ],
  close: [{ d: 'M6 6l12 12M18 6 6 18', stroke: true }],
};

function shapeMarkup(s: IconShape): string {
  const t = s.transform ? ` transform="${s.transform}"` : '';
  if (s.stroke) {
    return `<path d="${s.d}"${t} fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>`;
  }
  return `<path d="${s.d}"${t}${s.evenodd ? ' fill-rule="evenodd"' : ''}/>`;
}

// The inner markup of each drawing, made once from the constants above (rows draw thousands).
export const iconMarkup: Record<string, string> = Object.fromEntries(
  Object.entries(icons).map(([name, shapes]) => [name, shapes.map(shapeMarkup).join('')]),
);

const SPRITE_ID = 'icon-set';

/**
 * Every drawing is a symbol of one hidden sprite in the document, made once; each icon is a
 * `<use>` of its symbol, so the thousands of icons of a long list build and clone no paths.
 * The sprite is put back when something has emptied the document's body.
 */
export function ensureIconSprite(): void {
  if (document.getElementById(SPRITE_ID)) return;
  const symbols = Object.entries(iconMarkup)
    .map(([name, markup]) => `<symbol id="icon-${name}" viewBox="0 0 24 24">${markup}</symbol>`)
    .join('');
  const holder = document.createElement('div');
  holder.innerHTML = `<svg id="${SPRITE_ID}" width="0" height="0" style="position:absolute" aria-hidden="true">${symbols}</svg>`;
  document.body.prepend(holder.firstChild!);
}

/** The reference of a drawing in the sprite; nothing for a name without one. */
export function iconHref(name: string): string | null {
  return Object.hasOwn(iconMarkup, name) ? `#icon-${name}` : null;
}
