// Writes the package's machine-readable copyright file: the hand-kept paragraphs of
// packaging/copyright.in, with one Files paragraph added for every npm package whose code the
// web application's bundle carries. Which packages those are is read from the bundler itself:
// the web application is built once more, in memory, and the modules of its chunks are listed.
//
//   node packaging/web-notices.mjs WEBUI_DIR TEMPLATE OUTPUT
//
// Stops when a package names no licence or copyright, or a licence whose text the template does
// not hold word for word: that text is then added to the template by hand.
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [webui, template, output] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!output) {
  console.error('usage: web-notices.mjs WEBUI_DIR TEMPLATE OUTPUT');
  process.exit(2);
}
const fail = (message) => {
  console.error(`web-notices: ${message}`);
  process.exit(1);
};

// npm's SPDX names and the names the copyright format gives the same texts.
const DEP5_NAME = { MIT: 'Expat' };

async function bundledModules() {
  const vite = await import(pathToFileURL(createRequire(path.join(webui, 'package.json')).resolve('vite')).href);
  const ids = new Set();
  const outDir = mkdtempSync(path.join(tmpdir(), 'kelvo-web-notices-'));
  try {
    await vite.build({
      root: webui,
      configFile: path.join(webui, 'vite.config.ts'),
      logLevel: 'silent',
      build: { write: false, outDir, emptyOutDir: false },
      plugins: [
        {
          name: 'kelvo-list-modules',
          apply: 'build',
          generateBundle(_options, bundle) {
            for (const chunk of Object.values(bundle)) {
              if (chunk.type === 'chunk') for (const id of Object.keys(chunk.modules)) ids.add(id);
            }
          },
        },
      ],
    });
  } finally {
    rmSync(outDir, { recursive: true, force: true });
  }
  return ids;
}

// The package folder under node_modules that holds a module ("@scope/name" or "name").
function packageDir(id) {
  const file = id.replace(/^\0/, '').split('?')[0].replaceAll('\\', '/');
  const at = file.lastIndexOf('/node_modules/');
  if (at < 0) return null;
  const rest = file.slice(at + '/node_modules/'.length).split('/');
  const name = rest[0].startsWith('@') ? rest.slice(0, 2).join('/') : rest[0];
  return { dir: file.slice(0, at + '/node_modules/'.length) + name, name };
}

const normalise = (text) => text.replace(/\s+/g, ' ').trim();

// The licence file's copyright lines, and its text without them (and without a title line).
function licenceOf(dir) {
  const file = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f));
  if (!file) return null;
  const lines = readFileSync(path.join(dir, file), 'utf8').split('\n');
  const copyright = lines
    .filter((l) => /^\s*(copyright|\(c\)|©)/i.test(l))
    .map((l) =>
      l
        .trim()
        .replace(/^copyright\s*/i, '')
        .replace(/^(\(c\)|©)\s*/i, ''),
    );
  const body = lines.filter((l) => !/^\s*(copyright|\(c\)|©)/i.test(l) && !/^\s*(the )?mit licen[cs]e\s*$/i.test(l));
  return { copyright, body: normalise(body.join('\n')) };
}

// The template's stand-alone licence paragraphs: name -> normalised text.
function templateLicences(paragraphs) {
  const licences = new Map();
  for (const p of paragraphs) {
    const m = /^License: (\S+)\n([\s\S]+)$/.exec(p);
    if (!m) continue;
    const text = m[2]
      .split('\n')
      .map((l) => (l.trim() === '.' ? '' : l))
      .join('\n');
    licences.set(m[1], normalise(text));
  }
  return licences;
}

const paragraphs = readFileSync(template, 'utf8')
  .trim()
  .split(/\n\s*\n/);
const licences = templateLicences(paragraphs);

const packages = new Map();
for (const id of await bundledModules()) {
  const pkg = packageDir(id);
  if (pkg && !packages.has(pkg.name)) packages.set(pkg.name, pkg.dir);
}
if (packages.size === 0) fail('the bundle holds no npm package; is the module list still read right?');

const added = [];
for (const name of [...packages.keys()].sort()) {
  const dir = packages.get(name);
  const manifest = JSON.parse(readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const spdx = typeof manifest.license === 'string' ? manifest.license : null;
  if (!spdx) fail(`${name} names no licence in its package.json`);
  const licence = DEP5_NAME[spdx] ?? spdx;
  const found = licenceOf(dir);
  if (!found || found.copyright.length === 0) fail(`${name} has no licence file with a copyright line`);
  if (!licences.has(licence)) fail(`${name} is under ${spdx}: add its text to ${template} as "License: ${licence}"`);
  if (licences.get(licence) !== found.body) fail(`${name}'s licence text is not the ${licence} text of ${template}`);
  added.push(
    [
      `Files: webui/node_modules/${name}/*`,
      `Copyright: ${found.copyright.join('\n ')}`,
      `License: ${licence}`,
      `Comment: ${name} ${manifest.version}, bundled into the web application that the program carries`,
    ].join('\n'),
  );
}

// After the last Files paragraph: a later paragraph overrides an earlier one for the files it names.
const lastFiles = paragraphs.findLastIndex((p) => p.startsWith('Files:'));
paragraphs.splice(lastFiles + 1, 0, ...added);
writeFileSync(output, paragraphs.join('\n\n') + '\n');
