// Custom properties that the components set from script change while a view plays (a slider's
// fill, the sung word). The desktop shell's web engine keeps memory for each new
// value of an inherited custom property, so each of them is registered in the theme as not
// inherited. The accent is the theme's own inherited variable, set at sign-in and from the settings.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob<string>(['../**/*.svelte', '../**/*.ts', '!../**/*.test.ts', '!../test/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
});
const INHERITED_ON_PURPOSE = new Set(['--accent']);

/** Name → file of every custom property a component or module sets from script. */
function setFromScript(): Map<string, string> {
  const found = new Map<string, string>();
  const patterns = [
    /style:(--[\w-]+)=/g, // style:--p={…}
    /setProperty\(\s*['"`](--[\w-]+)['"`]/g, // el.style.setProperty('--x', …)
    /[`'"]\s*(--[\w-]+)\s*:/g, // style={… ? `--sw:${…}%` : …}, style="--x: …"
  ];
  for (const [path, text] of Object.entries(sources)) {
    for (const pattern of patterns) for (const m of text.matchAll(pattern)) found.set(m[1]!, path);
  }
  return found;
}

/** The theme's text, read from disk (vitest runs in the application's folder): a stylesheet
 *  imported as text comes out empty in the test run. Node's modules have no types here. */
async function themeText(): Promise<string> {
  const fs = (await import(/* @vite-ignore */ `node:${'fs'}`)) as { readFileSync(path: string, encoding: 'utf8'): string };
  return fs.readFileSync('src/app.css', 'utf8');
}

/** Name → inherits of every `@property` rule of the theme. */
function registered(theme: string): Map<string, boolean> {
  const rules = new Map<string, boolean>();
  for (const m of theme.matchAll(/@property\s+(--[\w-]+)\s*\{([^}]*)\}/g)) {
    rules.set(m[1]!, /inherits:\s*true/.test(m[2]!));
  }
  return rules;
}

describe('custom properties set from script', () => {
  it('are registered as not inherited, but for the accent', async () => {
    const set = setFromScript();
    const rules = registered(await themeText());
    // The three that change while a view plays are found, so the patterns still match the code.
    expect([...set.keys()]).toEqual(expect.arrayContaining(['--p', '--sw', '--accent']));
    const wrong = [...set]
      .filter(([name]) => !INHERITED_ON_PURPOSE.has(name) && rules.get(name) !== false)
      .map(([name, path]) => `${name} (${path}): ${rules.has(name) ? 'registered as inherited' : 'not registered'}`);
    expect(wrong).toEqual([]);
  });
});
