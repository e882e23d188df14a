import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The build's test device token: a device that still holds it swaps it for its own at start.
const testDeviceToken = process.env.KELVO_TEST_DEVICE_TOKEN ?? 'kelvodemo';
// The program's one version is its CMake project's: the CMake build passes it, and a build or
// test run by npm alone reads it from the project file.
function projectVersion(): string {
  const project = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /^project\(\s*kelvo\s+VERSION\s+(\d+\.\d+\.\d+)/m.exec(project);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1]!;
}
const version = process.env.KELVO_VERSION ?? projectVersion();

// The page is only ever mounted, never hydrated from server-rendered markup, so Svelte's
// hydration flag stays false for the whole run. Made a constant in the build, it lets the
// minifier drop every hydration branch of the runtime. The build stops if Svelte's source no
// longer reads as expected, so that an upgrade cannot quietly keep or break the rewrite.
function mountOnly(): Plugin {
  const flag = 'export let hydrating = false;';
  const setter = /export function set_hydrating\(value\) \{\n\thydrating = value;\n\}/;
  return {
    name: 'kelvo-mount-only',
    apply: 'build',
    enforce: 'pre',
    transform(code, id) {
      if (!id.replaceAll('\\', '/').endsWith('/svelte/src/internal/client/dom/hydration.js')) return;
      if (!code.includes(flag) || !setter.test(code)) {
        throw new Error('svelte/src/internal/client/dom/hydration.js no longer has the expected hydration flag');
      }
      return code
        .replace(flag, 'export const hydrating = false;')
        .replace(
          setter,
          "export function set_hydrating(value) {\n\tif (value) throw new Error('kelvo: the page is mounted, never hydrated');\n}",
        );
    },
  };
}

// Vite wraps every dynamic import in its preload helper even with module preloading off. The one
// lazily loaded module here, the fallback HMAC, has no dependencies to preload (the build stops if
// that changes), so the wrapper just calls the import.
function plainDynamicImport(): Plugin {
  const helper = '\0vite/preload-helper.js';
  return {
    name: 'kelvo-plain-dynamic-import',
    apply: 'build',
    enforce: 'pre',
    load(id) {
      if (id === helper) return 'export const __vitePreload = (load) => load();';
    },
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk' || !chunk.isDynamicEntry) continue;
        if (chunk.imports.length > 0 || (chunk.viteMetadata?.importedCss.size ?? 0) > 0) {
          throw new Error(`${chunk.fileName} has dependencies that the plain dynamic import would not load`);
        }
      }
    },
  };
}

export default defineConfig({
  plugins: [mountOnly(), plainDynamicImport(), svelte()],
  base: '/',
  // Component tests mount the browser build of Svelte, not its server build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  define: {
    __KELVO_TEST_DEVICE_TOKEN__: JSON.stringify(testDeviceToken),
    __KELVO_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    // A plain browser page on this machine, so the client takes the "/api" base.
    environmentOptions: { jsdom: { url: 'http://127.0.0.1:4173/' } },
    include: ['src/**/*.test.ts'],
    // Only a bound on a hang: the suite shares the machine with the browser and end-to-end tests
    // under ctest, where the heaviest cases (searches over thousands of tracks) take many times
    // their quiet-machine time.
    testTimeout: 120_000,
    // Under ctest the other tests take the rest of the cores. A worker that cannot start within
    // the runner's fixed minute fails the run, so fewer of them start at once.
    maxWorkers: Math.max(2, Math.floor(availableParallelism() / 2)),
  },
});
