// axe-core in the browser tests: `audit(page, state)` runs it over what the page shows now and
// keeps the violations; `report.finish()` prints one line per rule (impact, nodes, states) and
// tells whether any critical or serious violation was found. The palette's own text greys that
// fall short of 4.5:1 on the panels they are drawn on (`PALETTE_CONTRAST`) are listed apart and
// do not fail the run; any other colour does.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const source = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Foreground and background pairs of the theme's fixed palette (muted #7f7f7f text on the
// cards' and rows' greys), as axe reports them.
export const PALETTE_CONTRAST = [
  { fg: '#7f7f7f', bg: ['#181818', '#1c1c1c', '#1e1e1e', '#1f1f1f', '#202020', '#242424', '#262626'] },
];

function paletteOnly(node) {
  const data = node.any?.find((c) => c.id === 'color-contrast')?.data;
  if (!data?.fgColor || !data?.bgColor) return false;
  return PALETTE_CONTRAST.some((p) => p.fg === data.fgColor && p.bg.includes(data.bgColor));
}

export function axeReport() {
  const rules = new Map(); // id -> { impact, nodes, states: Set, samples: [] }
  const palette = new Map(); // "fg on bg" -> { ratio, states: Set }
  const audited = [];
  return {
    audited,
    /** Runs axe over the page as it is and records what it found under the name `state`. */
    async audit(page, state, { exclude = [] } = {}) {
      if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(source);
      const result = await page.evaluate(
        async (exclude) => window.axe.run(exclude.length ? { exclude } : document, { resultTypes: ['violations'] }),
        exclude,
      );
      audited.push(state);
      for (const v of result.violations) {
        for (const node of v.nodes) {
          if (v.id === 'color-contrast' && paletteOnly(node)) {
            const d = node.any.find((c) => c.id === 'color-contrast').data;
            const key = `${d.fgColor} on ${d.bgColor}`;
            const entry = palette.get(key) ?? { ratio: d.contrastRatio, states: new Set() };
            entry.states.add(state);
            palette.set(key, entry);
            continue;
          }
          const entry = rules.get(v.id) ?? { impact: v.impact, nodes: 0, states: new Set(), samples: [] };
          entry.nodes += 1;
          entry.states.add(state);
          if (entry.samples.length < 3)
            entry.samples.push(`${state}: ${node.target.join(' ')} — ${node.failureSummary?.split('\n')[1]?.trim() ?? ''}`);
          rules.set(v.id, entry);
        }
      }
    },
    /** Prints the table; true when a critical or serious violation was found. */
    finish() {
      console.log(
        `axe-core ${JSON.parse(readFileSync(require.resolve('axe-core/package.json'), 'utf8')).version} over ${audited.length} states`,
      );
      console.log('| rule | impact | nodes / states |');
      console.log('|---|---|---|');
      for (const [id, r] of rules) console.log(`| ${id} | ${r.impact} | ${r.nodes} / ${r.states.size} |`);
      if (rules.size === 0) console.log('| (none) | | |');
      for (const [id, r] of rules) for (const s of r.samples) console.log(`  ${id}: ${s}`);
      for (const [pair, p] of palette) console.log(`palette contrast kept: ${pair} ${p.ratio}:1 in ${[...p.states].join(', ')}`);
      return [...rules.values()].some((r) => r.impact === 'critical' || r.impact === 'serious');
    },
  };
}
