import { describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import App from './App.svelte';

describe('App', () => {
  it('shows the splash logo at 96 px while starting', () => {
    const target = document.createElement('div');
    const app = mount(App, { target });
    flushSync();
    const img = target.querySelector('.splash img') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('/ghost.png');
    expect(img.getAttribute('width')).toBe('96');
    unmount(app);
  });
});
