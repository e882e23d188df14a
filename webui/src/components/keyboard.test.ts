import { describe, expect, it } from 'vitest';
import { isTyping } from './keyboard';

describe('isTyping', () => {
  it('is true in text fields, text areas and editable elements only', () => {
    const text = document.createElement('input');
    const range = document.createElement('input');
    range.type = 'range';
    const area = document.createElement('textarea');
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    const inner = document.createElement('span');
    editable.append(inner);
    const button = document.createElement('button');
    document.body.append(text, range, area, editable, button);
    expect([text, range, area, inner, button, null].map((el) => isTyping(el))).toEqual([
      true,
      false,
      true,
      true,
      false,
      false,
    ]);
    document.body.replaceChildren();
  });
});
