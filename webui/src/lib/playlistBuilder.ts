// The Get page's playlist builder: a description, a name and a size in; the service builds and
// saves the playlist, and the library is reloaded so that it shows. One build at a time.

import { derived, get, writable, type Readable, type Writable } from 'svelte/store';
import { api } from './api';
import { builderAmount } from './getPageRules';
import { refreshLibrary } from './library';

export interface BuilderState {
  prompt: Writable<string>;
  name: Writable<string>;
  /** One of the values of `BUILDER_SIZES`. */
  size: Writable<string>;
  findNew: Writable<boolean>;
  building: Readable<boolean>;
  builtPlaylistId: Readable<number | null>;
  canBuild: Readable<boolean>;
}

export function openPlaylistBuilder(): { builder: BuilderState; build(): Promise<void> } {
  const prompt = writable('');
  const name = writable('');
  const size = writable('25');
  const findNew = writable(false);
  const building = writable(false);
  const builtPlaylistId = writable<number | null>(null);

  async function build() {
    const text = get(prompt).trim();
    const title = get(name).trim();
    if (get(building) || text === '' || title === '') return;
    building.set(true);
    builtPlaylistId.set(null);
    const { count, minutes } = builderAmount(get(size));
    try {
      const reply = await api.generatePlaylist({ prompt: text, name: title, count, minutes, allow_new: get(findNew) });
      builtPlaylistId.set(reply?.playlist_id ?? null);
      void refreshLibrary().catch(() => undefined);
    } catch {
      // Nothing is shown; the button comes back.
    } finally {
      building.set(false);
    }
  }

  const canBuild = derived([prompt, name, building], ([p, n, busy]) => p.trim() !== '' && n.trim() !== '' && !busy);
  return { builder: { prompt, name, size, findNew, building, builtPlaylistId, canBuild }, build };
}
