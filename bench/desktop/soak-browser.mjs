// The soak's browser road: the built web application from devhub's plain-HTTP port in Debian's
// Chromium (its own audio element plays), through the same phases as the program: the playing Songs
// list, Home, then skips with the player bar's "Next". This Chromium decodes only some of devhub's
// formats, so one such track plays on repeat. soak.sh samples the browser's processes.
//   node bench/desktop/soak-browser.mjs HUB_HTTP SONGS_MINUTES SAMPLES SKIPS SKIP_SECONDS
// HOME_MINUTES comes from SOAK_HOME_MINUTES (default 3), the token from KELVO_SOAK_TOKEN.
// SAMPLES is soak.py's file: a phase is named in SAMPLES.phase and the watcher, whose id soak.sh
// writes to SAMPLES.watcher, is signalled to sample at once.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { launchBrowser, waitFor } from '../../webui/e2e/browser.mjs';

const [hub, songsMinutes, samples, skips, skipSeconds] = process.argv.slice(2);
const homeMinutes = Number(process.env.SOAK_HOME_MINUTES ?? 3);
const token = process.env.KELVO_SOAK_TOKEN;
if (!hub || !samples || !token)
  throw new Error('usage: soak-browser.mjs HUB_HTTP SONGS_MINUTES SAMPLES SKIPS SKIP_SECONDS (KELVO_SOAK_TOKEN set)');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each phase starts after a full collection, so that its first sample and the end's hold only what
// the page still keeps, not the garbage that the collector's rhythm has left.
let cdp = null;
async function phase(name) {
  await cdp.send('HeapProfiler.collectGarbage');
  console.log(`phase ${name} at ${new Date().toISOString()}`);
  writeFileSync(`${samples}.phase`, `${name}\n`);
  await waitFor('the watcher', () => existsSync(`${samples}.watcher`));
  process.kill(Number(readFileSync(`${samples}.watcher`, 'utf8')), 'SIGUSR1');
  await sleep(1000);
}

const browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
try {
  const page = await browser.context.newPage();
  cdp = await browser.context.newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await page.setViewportSize({ width: 1280, height: 840 });
  await page.goto(`${hub}/?tok=${encodeURIComponent(token)}&view=songs`);
  await page.locator('main .row').first().waitFor();
  // A track in a format Debian's Chromium decodes, on repeat, so that the page keeps playing.
  const { tracks } = await (await fetch(`${hub}/__devhub/library`)).json();
  const playable = new Set(['mp3', 'wav', 'flac', 'vorbis_ogg']);
  const track = tracks.find((t) => t.in_library && playable.has(t.format));
  await page.locator('main .row', { hasText: track.title }).first().dblclick();
  await page.locator('footer button[title="Repeat one"]').click();
  await page.mouse.move(1270, 830);
  await waitFor('playing', () => page.locator('main .row.current .bars').count());
  await phase('songs');
  await sleep(Number(songsMinutes) * 60_000);
  await page.locator('nav button', { hasText: 'Home' }).first().click();
  await phase('home');
  await sleep(homeMinutes * 60_000);
  await phase('skips');
  for (let i = 0; i < Number(skips); i++) {
    await page.locator('footer button[title="Next"]').click();
    await sleep(Number(skipSeconds) * 1000);
  }
  await sleep(5000);
  await phase('end');
  await sleep(2000);
  console.log(`playing at the end: ${(await page.locator('footer button[title="Pause"]').count()) > 0}`);
} finally {
  await browser.close();
}
