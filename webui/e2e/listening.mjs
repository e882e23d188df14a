// A stretch of listening in the built web application in Chromium against devhub (plain-browser
// mode, the page's own audio element): the Songs list plays for a minute, then 50 skips. What a
// playing page changes at every step must not pile up: live nodes, event listeners, documents,
// animations and media elements are counted (after a collection) before and after, and every custom
// property that the page restyles while it plays must be registered as not inherited, since the
// desktop shell's web engine keeps memory for each new value of an inherited one.
//   node e2e/listening.mjs [SCREENSHOT_DIR]
// Needs `npm run build` first (devhub serves dist/) and KELVO_DEVHUB (and KELVO_DEVHUB_LIBRARY).
// LISTEN_SECONDS (default 60) and LISTEN_SKIPS (default 50) change the stretch.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { checkRunner, launchBrowser } from './browser.mjs';
import { startDevhub } from './devhub.mjs';

const shots = process.argv[2];
if (shots) mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TOKEN = process.env.KELVO_TEST_DEVICE_TOKEN ?? 'kelvodemo';
const SECONDS = Number(process.env.LISTEN_SECONDS ?? 60);
const SKIPS = Number(process.env.LISTEN_SKIPS ?? 50);

// Records, from the page's start, which custom properties each restyle of an element's own style
// changed, and how often.
function watchCustomProperties() {
  const changes = {};
  const props = (text) => {
    const out = new Map();
    // The custom properties, and the bars' fill size, which steps with them.
    for (const m of (text ?? '').matchAll(/(--[\w-]+|background-size)\s*:\s*([^;]*)/g)) out.set(m[1], m[2].trim());
    return out;
  };
  new MutationObserver((records) => {
    for (const r of records) {
      const before = props(r.oldValue);
      const after = props(r.target.getAttribute('style'));
      for (const name of new Set([...before.keys(), ...after.keys()])) {
        if (before.get(name) !== after.get(name)) changes[name] = (changes[name] ?? 0) + 1;
      }
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['style'], attributeOldValue: true });
  window.__customPropertyChanges = changes;
  // Media elements the page has played, in or out of the document; only live ones are counted.
  const media = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) {
    if (!media.some((m) => m.deref() === this)) media.push(new WeakRef(this));
    return play.apply(this, args);
  };
  window.__liveMedia = () => media.filter((m) => m.deref()).length;
}

// What a per-update leak would raise: a node or listener per step or skip gives hundreds; the
// margins take the few that a different moment of the page holds.
function assertKept(before, after) {
  const seen = JSON.stringify({ before, after });
  assert.equal(after.documents, before.documents, seen);
  assert.ok(after.nodes <= before.nodes + 100, `nodes: ${seen}`);
  assert.ok(after.jsEventListeners <= before.jsEventListeners + 10, `listeners: ${seen}`);
  assert.ok(after.animations <= before.animations, `animations: ${seen}`);
  assert.ok(after.media <= 1, `media elements: ${seen}`);
}

const hub = await startDevhub();
const browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
const runner = checkRunner();
try {
  const page = await browser.context.newPage();
  await page.addInitScript(watchCustomProperties);
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  // Live objects after a full collection, so that only what is still held counts.
  const counts = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const dom = await cdp.send('Memory.getDOMCounters');
    const page_ = await page.evaluate(() => ({
      animations: document.getAnimations().length,
      media: window.__liveMedia(),
      rows: document.querySelectorAll('main .row').length,
    }));
    return { ...dom, ...page_ };
  };

  const { tracks } = await hub.seam('GET', '/__devhub/library');
  // Formats Debian's Chromium decodes; the track repeats, so that the minute is spent playing.
  const playable = new Set(['mp3', 'wav', 'flac', 'vorbis_ogg']);
  const track = tracks.find((t) => t.in_library && playable.has(t.format));
  await page.setViewportSize({ width: 1280, height: 840 });
  await page.goto(`${hub.base}/?tok=${TOKEN}&view=songs`);
  await page.locator('main .row').first().waitFor();
  await page.locator('main .row', { hasText: track.title }).first().dblclick();
  await page.locator('footer button[title="Repeat one"]').click();
  await page.mouse.move(1270, 830);
  await page.locator('main .row.current .bars').waitFor();
  await sleep(3000);
  const before = await counts();
  const stepsAtStart = await page.evaluate(() => ({ ...window.__customPropertyChanges }));

  await sleep(SECONDS * 1000);
  const played = await counts();
  await runner.check(`the Songs list playing for ${SECONDS} s keeps its live objects`, async () => {
    assert.ok(await page.locator('main .row.current .bars').count(), 'the playing row still shows its bars');
    assert.equal(before.media, 1, 'the page plays through one media element');
    assertKept(before, played);
  });
  if (shots) await page.screenshot({ path: join(shots, 'listening-songs.png') });

  for (let i = 0; i < SKIPS; i++) {
    await page.locator('footer button[title="Next"]').click();
    await sleep(400);
  }
  // Back on the first track, playing, as before the skips.
  await page.locator('main .row', { hasText: track.title }).first().dblclick();
  await page.mouse.move(1270, 830);
  await page.locator('main .row.current .bars').waitFor();
  await sleep(2000);
  const skipped = await counts();
  await runner.check(`${SKIPS} skips keep the live objects`, async () => {
    assertKept(before, skipped);
    assert.equal(skipped.rows, before.rows, 'the windowed list draws as many rows as before');
  });

  await runner.check('every custom property restyled while playing is registered and not inherited', async () => {
    const { changes, registered } = await page.evaluate(() => {
      const registered = {};
      const walk = (rules) => {
        for (const rule of rules) {
          if (rule instanceof CSSPropertyRule) registered[rule.name] = rule.inherits;
          else if (rule.cssRules) walk(rule.cssRules);
        }
      };
      for (const sheet of document.styleSheets) walk(sheet.cssRules);
      return { changes: window.__customPropertyChanges, registered };
    });
    const during = Object.fromEntries(
      Object.entries(changes)
        .map(([name, n]) => [name, n - (stepsAtStart[name] ?? 0)])
        .filter(([, n]) => n > 0),
    );
    // The bars step about twenty times a second and the seek fill at each position update.
    assert.ok((during['background-size'] ?? 0) >= SECONDS * 10, `the bars' steps: ${JSON.stringify(during)}`);
    assert.ok((during['--p'] ?? 0) >= SECONDS, `the seek fill's updates: ${JSON.stringify(during)}`);
    for (const name of Object.keys(during).filter((n) => n.startsWith('--'))) {
      assert.equal(
        registered[name],
        false,
        `${name} changed ${during[name]} times and is ${name in registered ? 'registered as inherited' : 'not registered'}`,
      );
    }
  });
  console.log(
    `# live objects: before ${JSON.stringify(before)}, after ${SECONDS} s ${JSON.stringify(played)}, ` +
      `after ${SKIPS} skips ${JSON.stringify(skipped)}`,
  );
} catch (e) {
  runner.failed = true;
  console.log(`not ok - the listening run\n${e.stack}`);
} finally {
  await browser.close();
  await hub.stop();
}
process.exit(runner.failed ? 1 : 0);
