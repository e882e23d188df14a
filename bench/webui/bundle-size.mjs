// Size of the web application's built script and stylesheet against the goal of 200,000 bytes
// together. Builds with the project's own configuration into a temporary folder (with hidden
// source maps, which leave the built files as they are) and, with --by-source, tells which
// sources the script's bytes come from.
//   node bench/webui/bundle-size.mjs [--by-source [COUNT]]
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const GOAL = 200_000;
const webui = fileURLToPath(new URL('../../webui/', import.meta.url));
const bySource = process.argv.includes('--by-source');
const top = Number(process.argv[process.argv.indexOf('--by-source') + 1]) || 30;

// The packages resolve from the application's folder.
const { build } = await import(join(webui, 'node_modules/vite/dist/node/index.js'));
const out = mkdtempSync(join(tmpdir(), 'kelvo-size-'));
try {
  await build({ root: webui, logLevel: 'silent', build: { outDir: out, emptyOutDir: true, sourcemap: 'hidden' } });
  const assets = join(out, 'assets');
  const files = readdirSync(assets).filter((f) => !f.endsWith('.map'));
  const size = (f) => readFileSync(join(assets, f)).length;
  const script = files.find((f) => f.startsWith('index-') && f.endsWith('.js'));
  const sheet = files.find((f) => f.startsWith('index-') && f.endsWith('.css'));
  const others = files.filter((f) => f !== script && f !== sheet);
  const together = size(script) + size(sheet);
  const fmt = (n) => n.toLocaleString('en-GB').padStart(9);
  console.log(`script     ${fmt(size(script))}  ${script}`);
  console.log(`stylesheet ${fmt(size(sheet))}  ${sheet}`);
  console.log(
    `together   ${fmt(together)}  goal ${GOAL.toLocaleString('en-GB')}: ${together <= GOAL ? 'met' : `over by ${(together - GOAL).toLocaleString('en-GB')}`}`,
  );
  for (const f of others) console.log(`(lazy)     ${fmt(size(f))}  ${f}`);
  // The desktop benchmark counts every script and stylesheet the build writes, the lazy ones too.
  const all = files.filter((f) => /\.(js|css)$/.test(f)).reduce((sum, f) => sum + size(f), 0);
  console.log(
    `all files  ${fmt(all)}  goal ${GOAL.toLocaleString('en-GB')}: ${all <= GOAL ? 'met' : `over by ${(all - GOAL).toLocaleString('en-GB')}`}`,
  );
  if (bySource) await report(join(assets, script), top);
} finally {
  rmSync(out, { recursive: true, force: true });
}

// Bytes of the minified script per original source, from its source map. Bytes that map to no
// source are mostly the compiled components' markup templates.
async function report(file, count) {
  const { SourceMapConsumer } = await import(join(webui, 'node_modules/source-map-js/source-map.js'));
  const code = readFileSync(file, 'utf8');
  const lines = code.split('\n');
  const map = new SourceMapConsumer(JSON.parse(readFileSync(`${file}.map`, 'utf8')));
  const mappings = [];
  map.eachMapping((m) => mappings.push(m));
  mappings.sort((a, b) => a.generatedLine - b.generatedLine || a.generatedColumn - b.generatedColumn);
  const per = new Map();
  for (let i = 0; i < mappings.length; i++) {
    const m = mappings[i];
    const n = mappings[i + 1];
    const end = n && n.generatedLine === m.generatedLine ? n.generatedColumn : lines[m.generatedLine - 1].length;
    const source = (m.source ?? '(no source: markup templates, glue)')
      .replace(/.*node_modules\/svelte\//, 'svelte/')
      .replace(/.*\/webui\//, '');
    per.set(source, (per.get(source) ?? 0) + end - m.generatedColumn);
  }
  const svelte = [...per].filter(([s]) => s.startsWith('svelte/')).reduce((sum, [, n]) => sum + n, 0);
  console.log(`\nscript by source (the Svelte runtime together: ${svelte.toLocaleString('en-GB')})`);
  for (const [source, n] of [...per].sort((a, b) => b[1] - a[1]).slice(0, count)) {
    console.log(`${n.toLocaleString('en-GB').padStart(9)}  ${source}`);
  }
}
