import { describe, expect, it } from 'vitest';
import { enterTicks, isTyping, moveFocus, spaceTogglesPlayback } from './keyboard';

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
    expect([text, range, area, inner, button, null].map((el) => isTyping(el))).toEqual([true, false, true, true, false, false]);
    document.body.replaceChildren();
  });
});

describe('spaceTogglesPlayback', () => {
  const cases: [string, string, boolean][] = [
    ['a page button', '<button id="t">Play all</button>', true],
    ['a row', '<div role="listitem"><button id="t">Song</button></div>', true],
    ['the full-screen stage', '<div data-layer="stage" tabindex="-1"><button id="t">Lyrics</button></div>', true],
    ['a text field', '<input id="t">', false],
    ['a check box', '<input id="t" type="checkbox">', false],
    ['a radio button', '<input id="t" type="radio">', false],
    ['a select', '<select id="t"><option>A</option></select>', false],
    ['a tab', '<button id="t" role="tab">Albums</button>', false],
    ['a switch', '<button id="t" role="switch">On</button>', false],
    ['a menu item', '<button id="t" role="menuitem">Play next</button>', false],
    ['a button of an open menu', '<div data-layer="menu"><button id="t">Back</button></div>', false],
    ['a button of an open dialog', '<div data-layer="dialog"><button id="t">Cancel</button></div>', false],
  ];
  it.each(cases)('on %s: %s', (_name, html, toggles) => {
    document.body.innerHTML = html;
    expect(spaceTogglesPlayback(document.getElementById('t'))).toBe(toggles);
    document.body.replaceChildren();
  });
});

describe('enterTicks', () => {
  it('ticks an enabled check box on Enter, and nothing else', () => {
    document.body.innerHTML = '<input id="on" type="checkbox"><input id="off" type="checkbox" disabled><button id="b">B</button>';
    const enter = (id: string, key = 'Enter') => {
      const e = new KeyboardEvent('keydown', { key, cancelable: true });
      Object.defineProperty(e, 'target', { value: document.getElementById(id) });
      return [enterTicks(e), e.defaultPrevented];
    };
    expect(enter('on')).toEqual([true, true]);
    expect((document.getElementById('on') as HTMLInputElement).checked).toBe(true);
    expect([enter('off'), enter('b'), enter('on', ' ')]).toEqual([
      [false, false],
      [false, false],
      [false, false],
    ]);
    expect((document.getElementById('off') as HTMLInputElement).checked).toBe(false);
    document.body.replaceChildren();
  });
});

describe('moveFocus', () => {
  it('moves along its orientation with wrap-round, Home and End; other keys are left alone', () => {
    document.body.innerHTML = '<button>a</button><button>b</button><button>c</button>';
    const items = [...document.querySelectorAll('button')];
    const at = () => items.indexOf(document.activeElement as HTMLButtonElement);
    const move = (key: string, orientation: 'vertical' | 'horizontal' = 'vertical', alt = false) =>
      moveFocus(new KeyboardEvent('keydown', { key, altKey: alt }), items, orientation);
    items[0]!.focus();
    const walk = ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'End', 'Home'].map((k) => (move(k), at()));
    expect(walk).toEqual([1, 2, 0, 2, 2, 0]);
    expect([move('ArrowRight'), at()]).toEqual([false, 0]);
    expect([move('ArrowRight', 'horizontal'), at()]).toEqual([true, 1]);
    expect([move('ArrowLeft', 'horizontal'), move('ArrowLeft', 'horizontal'), at()]).toEqual([true, true, 2]);
    // Alt with the arrows moves a row (reordering), not the focus.
    expect([move('ArrowDown', 'vertical', true), at()]).toEqual([false, 2]);
    document.body.replaceChildren();
  });
});
