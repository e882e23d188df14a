import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type * as Nav from './nav';

let nav: typeof Nav;

beforeEach(async () => {
  vi.resetModules();
  nav = await import('./nav');
});

describe('navigation', () => {
  it('remembers the view left and returns to it', () => {
    nav.go({ kind: 'library', tab: 'Songs' });
    nav.go({ kind: 'artist', name: 'A' });
    expect(get(nav.canGoBack)).toBe(true);
    nav.back();
    expect(get(nav.view)).toEqual({ kind: 'library', tab: 'Songs' });
    nav.back();
    expect(get(nav.view)).toEqual({ kind: 'home' });
    expect(get(nav.canGoBack)).toBe(false);
  });

  it('pushes nothing for the current view, yet sets it again', () => {
    nav.go({ kind: 'playlist', id: 3, name: 'P' });
    const sets: unknown[] = [];
    const unsubscribe = nav.view.subscribe((v) => sets.push(v));
    nav.go({ kind: 'playlist', id: 3, name: 'P' });
    unsubscribe();
    expect(sets).toHaveLength(2); // the subscription's first call, then the repeated go
    nav.back();
    expect(get(nav.view)).toEqual({ kind: 'home' });
    expect(get(nav.canGoBack)).toBe(false);
  });

  it('keeps the 50 most recent views', () => {
    for (let i = 1; i <= 51; i++) nav.go({ kind: 'artist', name: `a${i}` });
    let steps = 0;
    while (get(nav.canGoBack)) {
      nav.back();
      steps++;
    }
    expect(steps).toBe(50);
    // home was the oldest entry and was dropped by the 51st go
    expect(get(nav.view)).toEqual({ kind: 'artist', name: 'a1' });
  });

  it('does nothing on back with an empty stack', () => {
    nav.back();
    expect(get(nav.view)).toEqual({ kind: 'home' });
  });
});
