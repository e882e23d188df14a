// A heavy user's library in the plain browser: the built web application in headless Chromium
// against devhub (browser road, API at /api) holding the default library and one of N tracks
// (devhub --tracks N). Timed inside the page, from the input event to the task after the next
// painted frame (requestAnimationFrame, then a task), for each library:
//   sign-in: page load -> Home with its recently played cards painted
//   the Songs tab: click -> first rows painted
//   search: each keystroke -> its results painted (median and max of a typed sequence)
//   the script heap after a collection, on the Songs tab
// With --profile, the busiest functions of the keystrokes on the large library are listed too.
//   (cd webui && npm run build) && \
//   KELVO_DEVHUB=build-rel/bin/kelvo-devhub KELVO_DEVHUB_LIBRARY=build-rel/devhub-bench-library \
//     node bench/webui/large-library.mjs [TRACKS] [--profile]
// This is the second, in-page figure; bench/desktop/run.sh measures the desktop program.
import { launchBrowser } from '../../webui/e2e/browser.mjs';
import { startDevhub } from '../../webui/e2e/devhub.mjs';

const args = process.argv.slice(2);
const TRACKS = Number(args.find((a) => /^\d+$/.test(a)) ?? 50000);
const PROFILE = args.includes('--profile');
const KEYS = ['m', 'a', 'Backspace', 'Backspace', 'c', 'a', 'f', 'e', ' ', 'n', 'o', ...Array(7).fill('Backspace')];

// Arms a listener for the next event of `type` on the first element matching `selector`; the
// function it answers resolves with the time from that event to the task after the next frame.
async function armPaint(page, selector, type) {
  await page.evaluate(
    ({ selector, type }) => {
      window.__painted = new Promise((resolve) => {
        document.querySelector(selector).addEventListener(
          type,
          (event) => {
            const at = event.timeStamp;
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - at), 0));
          },
          { once: true, capture: true },
        );
      });
    },
    { selector, type },
  );
  return () => page.evaluate(() => window.__painted);
}

async function heapMB(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize / 1048576;
}

function topFunctions(profile, n = 15) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const dt = profile.timeDeltas;
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  return [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
}

async function measure(browser, tracks) {
  const hub = await startDevhub({ args: tracks ? ['--tracks', String(tracks)] : [] });
  const token = /device token "([^"]+)"/.exec(hub.log())?.[1];
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 840 });
  const cdp = await browser.context.newCDPSession(page);
  try {
    await page.goto(`${hub.base}/?tok=${encodeURIComponent(token)}`);
    await page.waitForFunction(() => document.querySelectorAll('main .card, main [class*="card"]').length > 2, null, {
      polling: 'raf',
      timeout: 60_000,
    });
    const home = await page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0))),
    );
    await page.locator('nav', { hasText: 'Your Library' }).getByText('Your Library').first().click();
    await page.locator('.tabs .tab', { hasText: 'Songs' }).waitFor();
    const songsTab = page.locator('.tabs .tab', { hasText: 'Songs' });
    const songsPainted = await armPaint(page, '.tabs', 'click');
    await songsTab.click();
    const songs = await songsPainted();
    await page.locator('main .row').first().waitFor();
    await page.waitForTimeout(1500);
    const heap = await heapMB(cdp);

    const input = page.getByPlaceholder('Search your library');
    await input.click();
    if (PROFILE && tracks) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
      await cdp.send('Profiler.start');
    }
    const keys = [];
    for (const key of KEYS) {
      const painted = await armPaint(page, 'input[placeholder="Search your library"]', 'keydown');
      await page.keyboard.press(key);
      keys.push(await painted());
      await page.waitForTimeout(150);
    }
    let profile = null;
    if (PROFILE && tracks) profile = (await cdp.send('Profiler.stop')).profile;
    return { home, songs, keys, heap, profile };
  } finally {
    await page.close();
    await hub.stop();
  }
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const browser = await launchBrowser();
try {
  const small = await measure(browser, 0);
  const large = await measure(browser, TRACKS);
  const f = (v) => v.toFixed(1);
  console.log(`in-page figures, headless Chromium (plain browser), default library vs ${TRACKS} tracks`);
  console.log(`sign-in -> Home painted (ms):        ${f(large.home)}   default ${f(small.home)}   goal <= 2000`);
  console.log(`Songs tab -> first rows painted (ms): ${f(large.songs)}   default ${f(small.songs)}   goal <= 250`);
  console.log(
    `search keystroke painted (ms):       median ${f(median(large.keys))} max ${f(Math.max(...large.keys))}` +
      `   default median ${f(median(small.keys))}   goal <= 16`,
  );
  console.log(`script heap on Songs (MB):           ${f(large.heap)}   default ${f(small.heap)}`);
  console.log(`keystrokes: ${large.keys.map(f).join(' ')}`);
  if (large.profile) {
    console.log('busiest functions over the keystrokes (self ms):');
    for (const [name, ms] of topFunctions(large.profile)) console.log(`  ${ms.toFixed(1).padStart(8)}  ${name}`);
  }
} finally {
  await browser.close();
}
