// The store modules import in one direction: the controller knows nothing of the modes and
// listeners built on it, its parts know nothing of the controller, the library nothing of
// either, and the Get page's state sits on top, imported by no other module; its parts are
// imported by it alone. A cycle among them works only
// while no module reads another's exports as it loads, so none is allowed.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob<string>(['./*.ts', '!./*.test.ts'], { query: '?raw', import: 'default', eager: true });

/** The playback controller's parts, under player.ts, which re-exports what callers use. */
const PLAYER_PARTS = [
  'playerStores',
  'playerElement',
  'playbackMode',
  'playerEvents',
  'playQueue',
  'nativeHandover',
  'playReports',
  'loudness',
];

/** The Get page's parts, under getPage.ts, which puts them together. */
const GET_PAGE_PARTS = ['catalogSearch', 'catalogDrill', 'getRequests', 'playlistBuilder'];

/** Module name → the modules of this folder it imports or re-exports for their values (type
 *  imports aside). */
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [path, text] of Object.entries(sources)) {
    const deps = [...text.matchAll(/^(?:import|export)\s+(?!type\b)[^;]*?from\s+'\.\/([\w.]+)';/gms)].map((m) => m[1]!);
    graph.set(path.slice(2, -3), [...new Set(deps)].sort());
  }
  return graph;
}

function cycles(graph: Map<string, string[]>): string[] {
  const found: string[] = [];
  const state = new Map<string, 'open' | 'done'>();
  const walk = (name: string, trail: string[]) => {
    if (state.get(name) === 'done') return;
    if (state.get(name) === 'open') {
      found.push([...trail.slice(trail.indexOf(name)), name].join(' → '));
      return;
    }
    state.set(name, 'open');
    for (const dep of graph.get(name) ?? []) walk(dep, [...trail, name]);
    state.set(name, 'done');
  };
  for (const name of graph.keys()) walk(name, []);
  return found;
}

describe('the store modules', () => {
  const graph = importGraph();

  it('import each other without a cycle', () => {
    expect(graph.get('player')).toBeDefined();
    expect(cycles(graph)).toEqual([]);
  });

  it('build on the controller, which imports none of them; the library imports no player', () => {
    for (const upper of ['books', 'radio', 'events', 'bridge', 'session']) {
      expect(graph.get('player'), upper).not.toContain(upper);
    }
    expect(graph.get('books')).toContain('player');
    expect(graph.get('radio')).toContain('player');
    for (const player of ['player', 'books', 'radio', 'nativePlayer', ...PLAYER_PARTS]) {
      expect(graph.get('library')).not.toContain(player);
    }
  });

  it("keep the controller's parts under it: none imports the controller or a module built on it", () => {
    for (const part of PLAYER_PARTS) {
      expect(graph.get(part), part).toBeDefined();
      for (const upper of ['player', 'books', 'radio', 'events', 'bridge', 'session', 'sleep', 'visualizer']) {
        expect(graph.get(part), part).not.toContain(upper);
      }
    }
    expect(graph.get('player')).toEqual(expect.arrayContaining(PLAYER_PARTS));
  });

  it("keep the Get page's state on top: built on the library and navigation, away from playback", () => {
    const page = ['getPage', ...GET_PAGE_PARTS];
    const pageDeps = page.flatMap((name) => graph.get(name) ?? []);
    expect(pageDeps).toEqual(expect.arrayContaining(['api', 'library', 'nav']));
    for (const name of page) {
      expect(graph.get(name), name).toBeDefined();
      expect(graph.get(name), name).not.toContain('player');
    }
    expect(graph.get('getPage')).toEqual(expect.arrayContaining(GET_PAGE_PARTS));
    for (const [name, deps] of graph) {
      expect(deps, name).not.toContain('getPage');
      if (name !== 'getPage') for (const part of GET_PAGE_PARTS) expect(deps, name).not.toContain(part);
    }
  });

  it('finds a cycle where there is one', () => {
    expect(
      cycles(
        new Map([
          ['a', ['b']],
          ['b', ['c']],
          ['c', ['a']],
          ['d', ['a']],
        ]),
      ),
    ).toEqual(['a → b → c → a']);
  });
});
