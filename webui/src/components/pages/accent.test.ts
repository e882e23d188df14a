import { describe, expect, it } from 'vitest';
import { ACCENT_SWATCHES, isSwatch, startAccent } from './accent';

describe('accent', () => {
  it('starts from the stored colour in lower case, else the default', () => {
    expect(startAccent('#4D96FF')).toBe('#4d96ff');
    expect(startAccent(null)).toBe('#ffb1cf');
    expect(startAccent('')).toBe('#ffb1cf');
  });

  it('knows the sixteen swatches, whatever the case', () => {
    expect(ACCENT_SWATCHES).toHaveLength(16);
    expect(ACCENT_SWATCHES[0]).toBe('#ffb1cf');
    expect(isSwatch('#4D96FF')).toBe(true);
    expect(isSwatch('#123456')).toBe(false);
  });
});
