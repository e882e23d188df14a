// ESLint for the web application and the Node scripts around it (its browser tests, the web
// benchmarks, the packaging and bridge scripts). `npm run lint` runs it from the repository's top
// folder with this file named, so one configuration covers both; the patterns below hold from
// either folder.
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import ts from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

export default defineConfig(
  { ignores: ['**/dist/', '**/coverage/', '**/node_modules/', '**/test-results/'] },
  js.configs.recommended,
  ts.configs.recommended,
  svelte.configs.recommended,
  {
    rules: {
      // A leading underscore names a binding that is there on purpose and unused: a mock's
      // parameters, which type its recorded calls, or a request body read only to drain it.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['**/src/**'],
    languageOptions: { globals: globals.browser },
  },
  {
    // The scripts run in Node and hand functions to the browser page they drive.
    files: ['**/*.mjs', '**/*.js', '**/*.config.ts', '**/*.bench.ts'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: {
      parserOptions: {
        projectService: true,
        extraFileExtensions: ['.svelte'],
        parser: ts.parser,
        svelteConfig,
      },
    },
    rules: {
      // Every component is TypeScript, and svelte-check already refuses an undeclared name; the
      // core rule knows neither the types nor the build's defined constants (__KELVO_VERSION__).
      'no-undef': 'off',
      // The rule reports every Set, Map or Date that is changed after it is made, and cannot tell
      // the code's two uses apart from the fault it looks for: a state collection is replaced, never
      // changed in place (`pending = new Set(pending).add(id)`), and plain collections that nothing
      // renders (a function's working set, a cache read outside the template) are meant to stay
      // plain, since a reactive one would make every read a dependency.
      'svelte/prefer-svelte-reactivity': 'off',
      // Svelte drops the white space at a block's edges, so text that starts or ends with a space
      // there is written as a string (`{#if year}{' · '}{year}{/if}`); so is an attribute value with
      // double quotes in it.
      'svelte/no-useless-mustaches': 'off',
    },
  },
);
