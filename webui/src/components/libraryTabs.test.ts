import { beforeEach, describe, expect, it } from 'vitest';
import { libraryTabs, loadTabOrder, moveTab, repairTabOrder, saveTabOrder } from './libraryTabs';

describe('tab order', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['missing', null, [...libraryTabs]],
    ['repeats and unknown names', '["Songs","Bogus","Songs"]', ['Songs', 'Artists', 'Albums', 'Favorites', 'Audiobooks']],
    ['damaged text', '["Songs"', [...libraryTabs]],
    ['not a list', '{"a":1}', [...libraryTabs]],
    ['a list of non-names', '[1,null,"Albums"]', ['Albums', 'Artists', 'Songs', 'Favorites', 'Audiobooks']],
    [
      'a full custom order',
      '["Audiobooks","Favorites","Songs","Albums","Artists"]',
      ['Audiobooks', 'Favorites', 'Songs', 'Albums', 'Artists'],
    ],
  ])('%s', (_name, raw, order) => {
    expect(repairTabOrder(raw)).toEqual(order);
  });

  it('loads from and saves to kelvo.tabOrder', () => {
    localStorage.setItem('kelvo.tabOrder', '["Songs","Bogus","Songs"]');
    const order = loadTabOrder();
    expect(order[0]).toBe('Songs');
    saveTabOrder(moveTab(order, 0, 1));
    expect(JSON.parse(localStorage.getItem('kelvo.tabOrder')!)).toEqual([
      'Artists',
      'Songs',
      'Albums',
      'Favorites',
      'Audiobooks',
    ]);
  });

  it('moves beyond either end change nothing', () => {
    const order = [...libraryTabs];
    expect(moveTab(order, 0, -1)).toEqual(order);
    expect(moveTab(order, 4, 1)).toEqual(order);
    expect(moveTab(order, 4, -1)).toEqual(['Artists', 'Albums', 'Songs', 'Audiobooks', 'Favorites']);
  });
});
