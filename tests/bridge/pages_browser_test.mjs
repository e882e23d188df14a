// Browser tests of the toast and mini pages in headless Debian Chromium, against the bridge's
// handlers served by bridge_page_server. Usage: node pages_browser_test.mjs <page server> <build dir>
// Saves a screenshot of each page as <build dir>/bridge-toast.png and <build dir>/bridge-mini.png.
// Exits 77 (skipped) when playwright-core is not installed under webui/.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { axeReport } from '../../webui/e2e/axe.mjs';

const [serverPath, buildDir] = process.argv.slice(2);
const require = createRequire(new URL('../../webui/package.json', import.meta.url));
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch {
  console.log('playwright-core is not installed under webui/: skipped');
  process.exit(77);
}

const server = spawn(serverPath, [], { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((ok, fail) => {
  let out = '';
  server.stdout.on('data', (chunk) => {
    out += chunk;
    const m = /port (\d+)/.exec(out);
    if (m) ok(Number(m[1]));
  });
  server.on('exit', (code) => fail(new Error(`page server exited with ${code}`)));
});
const base = `http://127.0.0.1:${port}`;

const profile = mkdtempSync(join(tmpdir(), 'kelvo-bridge-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  // Root cannot start Chromium with its sandbox; everyone else keeps it.
  args: [
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
});

async function api(path, init) {
  const r = await fetch(base + path, init);
  return r.status === 204 ? null : r.json();
}
const post = (path, body) => api(path, { method: 'POST', body: body === undefined ? undefined : JSON.stringify(body) });
const takeCommands = () => api('/control/commands');
// Waits on a state; the bound only ends a wait that would never end, however loaded the machine.
async function until(what, test, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
// Artwork as a data URL, so nothing leaves the machine.
const ART =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><defs><linearGradient id="g">' +
      '<stop offset="0" stop-color="#ff6fa8"/><stop offset="1" stop-color="#5b3cc4"/></linearGradient></defs>' +
      '<rect width="64" height="64" fill="url(#g)"/><circle cx="32" cy="32" r="12" fill="#121114"/></svg>',
  );

let failures = 0;
const report = axeReport();
async function check(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n${e.stack}`);
  }
}

async function toastTests() {
  const page = await context.newPage();
  await page.setViewportSize({ width: 380, height: 96 });
  // Entry animations of the card are counted from before the page's first frame: the card plays
  // one as the page loads, and on a loaded machine its event can come well after the load.
  await page.addInitScript(() => {
    window.__entries = 0;
    document.addEventListener(
      'animationstart',
      (e) => {
        if (e.target.id === 'card' && e.animationName === 'toast-in') window.__entries++;
      },
      true,
    );
  });
  await page.goto(base + '/toast');
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const color = (sel) => page.$eval(sel, (e) => getComputedStyle(e).color);
  await until("the load's own entry animation", () => page.evaluate(() => window.__entries >= 1));
  await page.evaluate(() => {
    window.__entries = 0;
  });

  await check('toast: the page reports that its script runs', async () => {
    await until('the ready line', async () => (await api('/control/debug')).toastLog.includes('toast page loaded and scripting'));
  });

  await check('toast: __setToast ignores null, seq 0 and non-objects', async () => {
    await page.evaluate(() => {
      window.__setToast(null);
      window.__setToast({ seq: 0, title: 'zero' });
      window.__setToast(5);
      window.__setToast();
    });
    assert.equal(await text('#title'), '');
    assert.equal(await page.evaluate(() => window.__entries), 0);
  });

  await check('toast: a payload fills the card as text; the same one again restarts nothing', async () => {
    const payload = { seq: 101, title: '<b>Bold</b> & co', artist: 'Band', art: null, clickable: false };
    await page.evaluate((p) => {
      window.__setToast(p);
      window.__setToast(p);
    }, payload);
    await until('one entry animation', () => page.evaluate(() => window.__entries === 1));
    assert.equal(await text('#title'), '<b>Bold</b> & co');
    assert.equal(await page.$$eval('#title b', (b) => b.length), 0);
    assert.equal(await text('#artist'), 'Band');
    assert.equal(await text('#eyebrow'), 'KELVO MUSIC');
    assert.equal(await color('#eyebrow'), 'rgb(255, 177, 207)'); // the first payload without accent
    assert.equal(await page.$eval('#art', (e) => getComputedStyle(e).display), 'none');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.evaluate(() => window.__entries), 1);
  });

  await check('toast: a card that is not clickable keeps the arrow and posts no click', async () => {
    await post('/test/reset');
    assert.equal(await page.$eval('body', (e) => getComputedStyle(e).cursor), 'default');
    await page.mouse.click(200, 48);
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual((await api('/test/windows')).calls, []);
  });

  await check('toast: accent and artwork; a payload without accent keeps the colour; art null hides the image', async () => {
    await page.evaluate(
      (art) => window.__setToast({ seq: 102, title: 'A', artist: 'B', art, accent: '#00ff88', clickable: true }),
      ART,
    );
    assert.equal(await color('#eyebrow'), 'rgb(0, 255, 136)');
    assert.equal(await page.$eval('#art', (e) => getComputedStyle(e).display), 'block');
    await page.evaluate(() => window.__setToast({ seq: 103, title: 'C', art: null, clickable: true }));
    assert.equal(await color('#eyebrow'), 'rgb(0, 255, 136)');
    assert.equal(await page.$eval('#art', (e) => getComputedStyle(e).display), 'none');
    assert.equal(await page.$eval('#art', (e) => e.hasAttribute('src')), false);
    assert.equal(await text('#artist'), '');
  });

  await check('toast: a clickable card shows the pointer and a click opens the main window', async () => {
    await post('/test/reset');
    assert.equal(await page.$eval('body', (e) => getComputedStyle(e).cursor), 'pointer');
    await page.mouse.click(200, 48);
    await until('the click actions', async () => (await api('/test/windows')).calls.includes('close toast'));
    assert.deepEqual((await api('/test/windows')).calls, ['show main', 'unminimize main', 'set_focus main', 'close toast']);
  });

  await check('toast: a long title is cut on one line and the artwork keeps its size', async () => {
    await page.evaluate(
      (art) => window.__setToast({ seq: 104, title: 'A very long title '.repeat(8), artist: 'Band', art, clickable: true }),
      ART,
    );
    const t = await page.$eval('#title', (e) => ({
      sw: e.scrollWidth,
      cw: e.clientWidth,
      h: e.clientHeight,
      overflow: getComputedStyle(e).textOverflow,
    }));
    assert.ok(t.sw > t.cw, 'the title overflows its box');
    assert.equal(t.overflow, 'ellipsis');
    assert.ok(t.h < 25, 'one line');
    const box = await page.$eval('#art', (e) => [e.offsetWidth, e.offsetHeight]); // layout size, not the animated box
    assert.deepEqual(box, [64, 64]);
  });

  await check('toast: the page fetches a new pop-up itself from /toast/data', async () => {
    await post('/test/reset'); // the main window is not focused
    const seq = (await api('/control/debug')).toastSeq;
    await post('/control/state', {
      track: { id: 424242, title: 'Polled Song', artist: 'Poller' },
      artUrl: ART,
      accent: '#ffb1cf',
      notifyPopups: true,
      notifyClickable: true,
      playing: true,
      position: 0,
      duration: 10,
    });
    assert.equal((await api('/control/debug')).toastSeq, seq + 1);
    await until('the polled title', async () => (await text('#title')) === 'Polled Song');
    assert.equal(await text('#artist'), 'Poller');
    await new Promise((r) => setTimeout(r, 400)); // let the entry animation finish
    await page.screenshot({ path: join(buildDir, 'bridge-toast.png'), omitBackground: true });
    await report.audit(page, 'toast');
  });

  await check('toast: the card fades out 4 s after the entry began', async () => {
    // Raised through the server, so the page's own poll brings it and never restarts it later.
    await post('/test/reset');
    const seq = (await api('/control/debug')).toastSeq;
    await post('/control/state', {
      track: { id: 515151, title: 'Fade', artist: 'Out' },
      accent: '#ffb1cf',
      notifyPopups: true,
      notifyClickable: false,
      playing: true,
      position: 0,
      duration: 10,
    });
    assert.equal((await api('/control/debug')).toastSeq, seq + 1);
    await until('the new pop-up', async () => (await text('#title')) === 'Fade');
    // The exit is timed from the same start as the entry: read the running animations, not a clock.
    const seen = await page.$eval('#card', async (card) => {
      const named = (name) => card.getAnimations().find((a) => a.animationName === name);
      const exit = named('toast-out');
      const { delay, duration, fill } = exit.effect.getComputedTiming();
      const entry = named('toast-in');
      if (entry) await entry.finished;
      const held = { at: exit.currentTime, opacity: Number(getComputedStyle(card).opacity) };
      await exit.finished;
      return {
        timing: { delay, duration, fill },
        held,
        gone: { at: exit.currentTime, opacity: Number(getComputedStyle(card).opacity) },
      };
    });
    assert.deepEqual(seen.timing, { delay: 4000, duration: 400, fill: 'forwards' });
    // Shown in full between the entry's end and the exit's delay.
    if (seen.held.at < 4000) assert.equal(seen.held.opacity, 1, `opacity ${seen.held.opacity} at ${seen.held.at} ms`);
    assert.ok(seen.gone.at >= 4400, `the exit ended at ${seen.gone.at} ms`);
    assert.equal(seen.gone.opacity, 0);
  });
  await page.close();
}

async function miniTests() {
  await post('/test/reset');
  await post('/control/cmd', { action: 'drain' });
  await takeCommands(); // answers at once: something is queued
  const page = await context.newPage();
  await page.setViewportSize({ width: 420, height: 128 });
  // Hold the state poll back until the page's first look has been checked.
  let holdState = true;
  await page.route('**/control/state', (route) => (holdState ? route.abort() : route.continue()));
  await page.goto(base + '/mini');
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const playIcon = () => page.$eval('#play path', (e) => e.getAttribute('d'));
  const state = (extra) =>
    post(
      '/control/state',
      Object.assign(
        {
          track: { id: 1, title: 'Mini Song', artist: 'Mini Band', album: 'LP', state: 'favorited' },
          artUrl: ART,
          playing: false,
          position: 0,
          duration: 200,
          accent: '#7cc4ff',
          notifyPopups: false,
          notifyClickable: true,
        },
        extra,
      ),
    );

  await check('mini: starts with a dash and follows the posted state', async () => {
    await new Promise((r) => setTimeout(r, 700)); // a poll or more, all failing: the page stays as it was
    assert.equal(await text('#title'), '—');
    await state({});
    holdState = false;
    await until('the posted title', async () => (await text('#title')) === 'Mini Song');
    assert.equal(await text('#artist'), 'Mini Band');
    assert.equal(await page.$eval('#thumbUp', (e) => e.classList.contains('on')), true);
    assert.equal(await page.$eval('#thumbDown', (e) => e.classList.contains('on')), false);
    assert.equal(await page.$eval('#thumbUp', (e) => getComputedStyle(e).color), 'rgb(124, 196, 255)');
    assert.equal(await page.$eval('#art', (e) => e.getAttribute('src')), ART);
  });

  await check('mini: the play button flips at once and sends toggle; a stale reply turns it back', async () => {
    const before = await playIcon();
    holdState = true; // no state reply may come between the click and the look
    await page.click('#play');
    const clicked = await playIcon();
    holdState = false;
    assert.deepEqual(await takeCommands(), [{ action: 'toggle' }]);
    assert.notEqual(clicked, before);
    await until('the state reply to turn it back', async () => (await playIcon()) === before);
  });

  await check('mini: transport and thumb buttons send their commands', async () => {
    // One click at a time: each command is a request of its own, and two in flight may arrive
    // in either order.
    for (const id of ['next', 'previous', 'thumbUp', 'thumbDown']) {
      await page.click('#' + id);
      const seen = [];
      await until(`the ${id} command`, async () => {
        seen.push(...(await takeCommands()));
        return seen.length >= 1;
      });
      assert.deepEqual(seen, [{ action: id }]);
    }
  });

  await check('mini: a press at 25 % of a 200 s track seeks to 50', async () => {
    const r = await page.$eval('#bar', (e) => {
      const b = e.getBoundingClientRect();
      return { x: b.left, y: b.top, w: b.width, h: b.height };
    });
    await page.mouse.click(r.x + r.w * 0.25, r.y + r.h / 2);
    const [seek] = await takeCommands();
    assert.equal(seek.action, 'seek');
    assert.equal(seek.value, 50);
    assert.deepEqual(Object.keys(seek), ['action', 'value']);
  });

  await check('mini: the bar runs on while playing', async () => {
    await state({ playing: true, position: 100 });
    await until('the bar near half', async () => {
      const w = await page.$eval('#fill', (e) => parseFloat(e.style.width));
      return w >= 50 && w < 52;
    });
  });

  await check('mini: with no duration a press on the bar sends nothing', async () => {
    await state({ duration: 0, playing: false });
    await until('the paused state without a duration', async () => (await page.$eval('#play', (e) => e.title)) === 'Play');
    const r = await page.$eval('#bar', (e) => {
      const b = e.getBoundingClientRect();
      return { x: b.left, y: b.top, w: b.width, h: b.height };
    });
    await page.mouse.click(r.x + r.w * 0.5, r.y + r.h / 2);
    await post('/control/cmd', { action: 'marker' });
    assert.deepEqual(await takeCommands(), [{ action: 'marker' }]);
  });

  await check('mini: dragging the card moves the window by the pointer movement times the scale', async () => {
    await post('/test/reset');
    await page.mouse.move(60, 64); // on the artwork: outside buttons and bar
    await page.mouse.down();
    await page.mouse.move(63, 62);
    await until('the drag', async () => (await api('/test/windows')).calls.some((c) => c.startsWith('set_position mini')));
    await page.mouse.up();
    const w = await api('/test/windows');
    assert.deepEqual([w.mini.x, w.mini.y], [106, 96]);
    await page.mouse.move(90, 90); // no longer dragging
    await new Promise((r) => setTimeout(r, 150));
    assert.deepEqual((await api('/test/windows')).mini, w.mini);
  });

  await check('mini: close toggles the window and expand opens the main window', async () => {
    await post('/test/reset');
    await page.click('#close');
    await until('the toggle', async () => (await api('/test/windows')).mini.visible);
    assert.deepEqual([(await api('/test/windows')).mini.x, (await api('/test/windows')).mini.y], [1476, 862]);
    await page.click('#expand');
    await until('the expand', async () => (await api('/test/windows')).calls.includes('set_focus main'));
    assert.equal(await page.$eval('#expand', (e) => e.title), 'Open Kelvo Music');
    assert.equal(await page.$eval('#close', (e) => e.title), 'Close mini player');
  });

  await check('mini: a stale state shows "Nothing playing" and keeps the artwork', async () => {
    await state({
      playing: true,
      position: 40,
      duration: 200,
      track: { id: 2, title: 'Shot', artist: 'Screen', state: 'neutral' },
    });
    await until('the title', async () => (await text('#title')) === 'Shot');
    await page.mouse.move(5, 5);
    await new Promise((r) => setTimeout(r, 300));
    await page.screenshot({ path: join(buildDir, 'bridge-mini.png'), omitBackground: true });
    await report.audit(page, 'mini');
    await post('/test/clock', { offset_ms: 6000 });
    await until('nothing playing', async () => (await text('#title')) === 'Nothing playing');
    assert.equal(await text('#artist'), '');
    assert.equal(await page.$eval('#art', (e) => e.getAttribute('src')), ART);
    // The controls go with it: a play button, no thumb lit, an empty bar that stays empty.
    assert.equal(await page.$eval('#play', (e) => e.title), 'Play');
    assert.equal(await page.$eval('#thumbUp', (e) => e.classList.contains('on')), false);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.$eval('#fill', (e) => e.style.width), '0%');
    await post('/test/clock', { offset_ms: 0 });
  });

  await check(
    'mini: a track that cannot be played says so; without a track (signed out) the controls rest and the artwork goes',
    async () => {
      await state({ playing: false, failed: true });
      await until('the failure line', async () => (await text('#artist')).startsWith("Can't play this track"));
      assert.equal(await page.$eval('#artist', (e) => getComputedStyle(e).color), 'rgb(255, 129, 129)');
      assert.equal(await page.$eval('#play', (e) => e.title), 'Play');
      await state({ playing: true, position: 50, failed: false });
      await until('the artist again', async () => (await text('#artist')) === 'Mini Band');
      await state({ track: null, playing: true, position: 50 });
      await until('nothing playing', async () => (await text('#title')) === 'Nothing playing');
      assert.equal(await page.$eval('#play', (e) => e.title), 'Play');
      assert.equal(await page.$eval('#thumbUp', (e) => e.classList.contains('on')), false);
      assert.equal(await page.$eval('#fill', (e) => e.style.width), '0%');
      assert.equal(await page.$eval('#art', (e) => e.hasAttribute('src')), false);
      assert.equal(await page.$eval('#thumbUp', (e) => e.getAttribute('aria-pressed')), 'false');
      // The same artwork comes back with the next track.
      await state({ track: { id: 2, title: 'Back', artist: 'Mini Band', state: 'favorited' } });
      await until('the artwork again', async () => (await page.$eval('#art', (e) => e.getAttribute('src'))) === ART);
      assert.equal(await page.$eval('#thumbUp', (e) => e.getAttribute('aria-pressed')), 'true');
    },
  );
  await page.close();
}

try {
  await toastTests();
  await miniTests();
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  server.kill();
}
if (report.finish()) failures++;
console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);
