// Vitest configuration for the benchmarks; the web application's folder stays the root so its
// packages resolve.
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

export default {
  root: fileURLToPath(new URL('../../webui', import.meta.url)),
  // The benchmarks sit outside the application's folder: its packages resolve from there.
  resolve: { dedupe: ['svelte', 'vitest'] },
  test: {
    // The library module pulls in the player, which makes its audio element at load.
    environment: 'jsdom',
    environmentOptions: { jsdom: { url: 'http://127.0.0.1:4173/' } },
    benchmark: { include: [`${here}*.bench.ts`] },
  },
};
