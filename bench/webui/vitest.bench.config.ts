// Vitest configuration for the benchmarks; the web application's folder stays the root so its
// packages resolve.
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

export default {
  root: fileURLToPath(new URL('../../webui', import.meta.url)),
  test: {
    environment: 'node',
    benchmark: { include: [`${here}*.bench.ts`] },
  },
};
