import { readdirSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = dirname(fileURLToPath(import.meta.url));
const src = join(root, 'src');

// Every component's scoping class sits on most of its elements, in the script's templates and
// in the stylesheet, about a thousand times in all; the compiler's own name for it is 14
// characters. Each component of the source tree instead gets "_" and its position in the
// sorted list of component files: short, stable for a given tree, and never shared by two.
const components = readdirSync(src, { recursive: true })
  .map(String)
  .filter((file) => file.endsWith('.svelte'))
  .map((file) => file.split('\\').join('/'))
  .sort();
const scopeOf = new Map(components.map((file, i) => [file, `_${i.toString(36)}`]));

/** @type {import('@sveltejs/vite-plugin-svelte').SvelteConfig} */
export default {
  compilerOptions: {
    discloseVersion: false,
    // Every component is written with runes; forcing the mode also for those that need none
    // keeps the runtime's legacy-mode code out of the build.
    runes: true,
    cssHash: ({ hash, css, filename }) => {
      const file = filename ? relative(src, filename).split('\\').join('/') : null;
      return (file && scopeOf.get(file)) ?? `svelte-${hash(filename ?? css)}`;
    },
  },
};
