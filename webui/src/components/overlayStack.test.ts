import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { menuOrDialogOpen, openLayer, resetLayersForTests } from './overlayStack';

// jsdom lays nothing out; every element counts as shown.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'getClientRects').mockReturnValue([{}] as unknown as DOMRectList);
});
afterEach(() => {
  resetLayersForTests();
  document.body.replaceChildren();
  vi.restoreAllMocks();
});

function el(html: string): HTMLElement {
  const box = document.createElement('div');
  box.innerHTML = html;
  document.body.append(box);
  return box;
}
const press = (key: string, shiftKey = false) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));
const focused = () => (document.activeElement as HTMLElement | null)?.id;

describe('the overlay stack', () => {
  it('keeps Tab and Shift+Tab inside the layer on top, going round at its ends', () => {
    el('<button id="page">page</button>');
    const dialog = el('<input id="name"><button id="cancel">Cancel</button><button id="ok">OK</button>');
    openLayer(dialog, 'dialog', () => {});
    expect(focused()).toBe('name');
    const walk = (shift: boolean) => [1, 2, 3].map(() => (press('Tab', shift), focused()));
    expect(walk(false)).toEqual(['cancel', 'ok', 'name']);
    expect(walk(true)).toEqual(['ok', 'cancel', 'name']);
  });

  it('makes what lies behind the top layer inert until it closes, and pulls a stray focus back', () => {
    const page = el('<button id="page">page</button>');
    const menu = el('<button role="menuitem" id="item">Item</button>');
    const close = openLayer(menu, 'menu', () => {});
    expect(page.hasAttribute('inert')).toBe(true);
    expect(menu.hasAttribute('inert')).toBe(false);
    expect(menuOrDialogOpen()).toBe(true);
    document.getElementById('page')!.focus();
    expect(focused()).toBe('item');
    close();
    expect(page.hasAttribute('inert')).toBe(false);
    expect(menuOrDialogOpen()).toBe(false);
  });

  it('closes only the top layer on Escape and gives the focus back down the stack', () => {
    el('<button id="opener">More</button>');
    document.getElementById('opener')!.focus();
    const stage = el('<button id="lyrics">Lyrics</button>');
    stage.tabIndex = -1;
    const closed: string[] = [];
    const closeStage = openLayer(stage, 'stage', () => closed.push('stage'));
    // The full-screen stage takes the focus itself, so Space still plays and pauses there.
    expect(document.activeElement).toBe(stage);
    expect(menuOrDialogOpen()).toBe(false);
    document.getElementById('lyrics')!.focus();
    const menu = el('<button role="menuitem" id="add">Add to playlist</button>');
    const closeMenu = openLayer(menu, 'menu', () => closed.push('menu'));
    expect(focused()).toBe('add');
    press('Escape');
    expect(closed).toEqual(['menu']);
    closeMenu();
    expect(focused()).toBe('lyrics');
    closeStage();
    expect(focused()).toBe('opener');
  });

  it('hands the focus to the menu’s opener when the dialog its item opened closes after it', () => {
    el('<button id="more">More</button>');
    document.getElementById('more')!.focus();
    const menu = el('<button role="menuitem" id="add">Add to playlist</button>');
    const closeMenu = openLayer(menu, 'menu', () => {});
    const dialog = el('<input id="new">');
    const closeDialog = openLayer(dialog, 'dialog', () => {});
    // The item chose: its menu goes first, then the dialog is done.
    closeMenu();
    menu.remove();
    expect(focused()).toBe('new');
    closeDialog();
    expect(focused()).toBe('more');
  });
});
