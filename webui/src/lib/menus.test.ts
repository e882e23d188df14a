import { describe, expect, it } from 'vitest';
import { APP_MENU_SIZE, TRACK_MENU_SIZE, placeMenu } from './menus';

describe('placeMenu', () => {
  const win = { width: 1000, height: 700 };

  it('pushes the app menu left and up from the bottom right corner', () => {
    expect(placeMenu(1000, 700, APP_MENU_SIZE, win)).toEqual({ left: 770, top: 370 });
  });

  it('pushes the track menu by its own size', () => {
    expect(placeMenu(990, 690, TRACK_MENU_SIZE, win)).toEqual({ left: 760, top: 530 });
  });

  it('leaves a menu with room where it was opened', () => {
    expect(placeMenu(120, 80, APP_MENU_SIZE, win)).toEqual({ left: 120, top: 80 });
  });

  it('uses a measured size larger than the assumed one', () => {
    expect(placeMenu(900, 690, { width: 240, height: 260 }, win)).toEqual({ left: 760, top: 440 });
  });

  it('never goes past the top-left corner of a window smaller than the menu', () => {
    expect(placeMenu(100, 100, APP_MENU_SIZE, { width: 200, height: 300 })).toEqual({ left: 0, top: 0 });
  });
});
