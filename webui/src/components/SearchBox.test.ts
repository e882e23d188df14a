import { afterEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import SearchBox from './SearchBox.svelte';
import { click, render, type } from '../test/fixtures.svelte';

afterEach(() => document.body.replaceChildren());

describe('SearchBox', () => {
  it('offers its own clear button while it holds text; clearing is an input the owner hears', () => {
    const heard: string[] = [];
    const { target } = render(SearchBox, {
      placeholder: 'Song, album, or artist',
      value: '',
      oninput: (e: Event) => heard.push((e.currentTarget as HTMLInputElement).value),
    });
    const input = target.querySelector('input')!;
    // A plain text field: no toolkit clear icon beside ours.
    expect(input.type).toBe('text');
    expect(target.querySelector('button[title="Clear"]')).toBeNull();
    type(input, 'aurora');
    flushSync();
    click(target.querySelector('button[title="Clear"]'));
    expect(input.value).toBe('');
    expect(heard).toEqual(['aurora', '']);
    expect(document.activeElement).toBe(input);
    expect(target.querySelector('button[title="Clear"]')).toBeNull();
  });
});
