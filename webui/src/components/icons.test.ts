// The desk widget is a page of its own, so it carries its drawings as data; those named like the
// application's are to be the application's icon set, shape for shape.
import { describe, expect, it } from 'vitest';
import { icons } from './icons';

const page = Object.values(
  import.meta.glob<string>('../../edge/index.html', { query: '?raw', import: 'default', eager: true }),
)[0]!;

describe('the desk widget', () => {
  const drawings = JSON.parse(/var ICONS = (\{[\s\S]*?\n {2}\});/.exec(page)![1]!) as Record<string, unknown>;

  it.each([
    'play',
    'pause',
    'shuffle',
    'repeat',
    'repeatOne',
    'thumbUp',
    'thumbDown',
    'thumbUpOutline',
    'thumbDownOutline',
    'sparkle',
  ])('draws %s as the application does', (name) => {
    expect(drawings[name]).toEqual(icons[name]);
  });
});
