// Headless Debian Chromium for the browser tests; never downloads a browser.
import { chromium } from 'playwright-core';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Root cannot start Chromium with its sandbox; everyone else keeps it.
export const rootOnlyArgs = process.getuid?.() === 0 ? ['--no-sandbox'] : [];

// Chromium from the CHROMIUM setting, else the first `chromium` on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const candidate = join(dir || '.', 'chromium');
    if (existsSync(candidate)) return candidate;
  }
  return '/usr/bin/chromium';
}

// `args`: extra Chromium switches.
export async function launchBrowser({ args = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'kelvo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: [
      ...rootOnlyArgs,
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
  });
  // ctest runs these next to sanitizer builds of the shell; a screenshot or a click can wait
  // long for a frame there, so actions get a wider default than Playwright's 30 s.
  context.setDefaultTimeout(90_000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Waits until `test` gives a truthy value and returns that value. The bound only ends a wait that
// would never end, however loaded the machine.
export async function waitFor(what, test, ms = 90_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Named checks run one after another, each printed as "ok - NAME" or "not ok - NAME" with the
// error; `failed` tells whether any did not pass.
export function checkRunner() {
  const runner = {
    failed: false,
    async check(name, fn) {
      try {
        await fn();
        console.log(`ok - ${name}`);
      } catch (e) {
        runner.failed = true;
        console.log(`not ok - ${name}\n${e.stack}`);
      }
    },
  };
  return runner;
}
