// The full-screen player's lyrics panel and visualiser in the built web application in Chromium,
// against devhub on free loopback ports (plain-browser mode, API at /api, the page's own audio
// element): synced lyrics follow the playing track and a seek, plain lyrics show as text, a song
// without lyrics says so; the visualiser draws the audio element's levels in all four modes, and
// its waveform requests fail as they must outside the desktop shell, so the scope line is flat.
// Then a second page with the desktop shell's marker: the bars and the scope follow the spectrum
// and waveform routes of the control server (answered by request interception, see below).
//   node e2e/lyrics-visualizer.mjs [SCREENSHOT_DIR]
// Needs `npm run build` first (devhub serves dist/) and KELVO_DEVHUB (and KELVO_DEVHUB_LIBRARY).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, waitFor } from './browser.mjs';
import { startDevhub } from './devhub.mjs';

const shots = process.argv[2];
if (shots) mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TOKEN = process.env.KELVO_TEST_DEVICE_TOKEN ?? 'kelvodemo';
const LEAD = 0.35;

/** The timed lines of an LRC text, read independently of the page's own parser. */
function lrcLines(text) {
  return text
    .split('\n')
    .map((l) => /^\[(\d+):([\d.]+)\](.*)$/.exec(l.trim()))
    .filter(Boolean)
    .map((m) => ({ t: Number(m[1]) * 60 + Number(m[2]), text: m[3].trim() || '♪' }));
}

const hub = await startDevhub();
const browser = await launchBrowser();
const page = await browser.context.newPage();
const requests = [];
page.on('request', (r) => requests.push(new URL(r.url()).pathname));
let failed = false;

const seam = (path) => fetch(hub.base + path, { headers: { Authorization: `Bearer ${TOKEN}` } }).then((r) => r.json());
const stage = () =>
  page.evaluate(() => ({
    current: document.querySelector('.lyrics-panel .current')?.textContent.trim().replace(/\s+/g, ' '),
    singing: document.querySelector('.lyrics-panel .singing')?.getAttribute('style') ?? null,
    position: Number(document.querySelector('.fullscreen input[aria-label="Seek"]')?.value),
  }));

async function play(track) {
  if (await page.locator('.fullscreen').count()) {
    await page.keyboard.press('Escape');
    await page.locator('.fullscreen').waitFor({ state: 'detached' });
  }
  await page.locator('main .row', { hasText: track.title }).first().dblclick();
  await page.locator('.bar .left .title', { hasText: track.title }).waitFor();
  await page.locator('.bar .right button[title="Full screen"]').click();
  await page.locator('.fullscreen h1', { hasText: track.title }).waitFor();
}

try {
  const { tracks } = await hub.seam('GET', '/__devhub/library');
  const playable = new Set(['mp3', 'wav', 'flac', 'vorbis_ogg']);
  const first = (rest) => tracks.find((t) => t.in_library && t.id % 4 === rest && playable.has(t.format));
  const synced = first(1);
  const plain = tracks.find((t) => t.in_library && t.id % 4 === 2);
  const none = first(3);
  const syncedReply = await seam(`/api/track/${synced.id}/lyrics`);
  const plainReply = await seam(`/api/track/${plain.id}/lyrics`);
  const lines = lrcLines(syncedReply.synced);
  assert.ok(lines.length >= 5 && plainReply.plain && !plainReply.synced, 'devhub serves both kinds of lyrics');

  await page.setViewportSize({ width: 1280, height: 860 });
  await page.goto(`${hub.base}/?tok=${TOKEN}&view=songs`);
  await page.locator('main .row').first().waitFor();

  // --- synced lyrics follow the clock ---------------------------------------------------------
  await play(synced);
  await page.locator('.fullscreen button[title="Lyrics"]').click();
  await page.locator('.lyrics-panel .sync .offset', { hasText: 'sync' }).waitFor();
  const seen = [];
  await waitFor('the lyrics to reach the fifth line', async () => {
    const s = await stage();
    // "♪" is both the stage before the first line and the text of an empty line.
    const last = seen.at(-1)?.at ?? -1;
    const at = s.current === '♪' && last < 0 ? -1 : lines.findIndex((l, i) => i >= last && l.text === s.current);
    if (s.current !== seen.at(-1)?.current) seen.push({ ...s, at });
    return at >= 4;
  });
  const order = seen.map((s) => s.at);
  assert.deepEqual(
    [...order].sort((a, b) => a - b),
    order,
    `lines in order: ${JSON.stringify(seen)}`,
  );
  assert.ok(new Set(order).size >= 3, `several lines shown: ${JSON.stringify(seen)}`);
  for (const s of seen.filter((s) => s.at >= 0)) {
    // The slider shows whole seconds; the line must be the one due at that time, give or take.
    const due = s.position + LEAD;
    assert.ok(lines[s.at].t <= due + 1.5 && (lines[s.at + 1]?.t ?? Infinity) >= due - 1.5, JSON.stringify(s));
  }
  assert.match((await stage()).singing ?? '--sw:0%', /^--sw: ?\d+%;?$/);
  const shown = await page.evaluate(() => [...document.querySelectorAll('.lyrics-panel .next')].map((e) => e.textContent));
  const at = seen.at(-1).at;
  assert.deepEqual(shown, [lines[at + 1]?.text ?? '', lines[at + 2]?.text ?? '']);
  if (shots) await page.screenshot({ path: join(shots, 'lyrics-synced.png') });
  console.log(`ok - synced lyrics follow the clock through lines ${order.join(', ')}, with the next two lines shown`);

  await page.locator('.fullscreen input[aria-label="Seek"]').fill('0');
  await waitFor('the seek back', async () => {
    const { current } = await stage();
    return current === '♪' || current === lines[0].text;
  });
  console.log('ok - a seek back to the start takes the lyrics back');

  for (let i = 0; i < 3; i++) await page.locator('button[title="Lyrics too late — hurry them"]').click();
  await page.locator('.lyrics-panel .offset', { hasText: '+0.3s' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.lyricoffset')), '0.3');
  for (let i = 0; i < 3; i++) await page.locator('button[title="Lyrics too early — delay them"]').click();
  await page.locator('.lyrics-panel .offset', { hasText: 'sync' }).waitFor();
  console.log('ok - the sync buttons step the offset by tenths and store it');

  // --- plain lyrics and none ---------------------------------------------------------------------
  await play(plain);
  assert.equal(await page.locator('.lyrics-panel').count(), 0, 'lyrics are off at each opening');
  await page.locator('.fullscreen button[title="Lyrics"]').click();
  await page.locator('.lyrics-panel pre', { hasText: plainReply.plain.split('\n')[0] }).waitFor();
  assert.equal(await page.locator('.lyrics-panel pre').textContent(), plainReply.plain);
  if (shots) await page.screenshot({ path: join(shots, 'lyrics-plain.png') });
  await play(none);
  await page.locator('.fullscreen button[title="Lyrics"]').click();
  await page.locator('.lyrics-panel pre', { hasText: 'No lyrics found for this song.' }).waitFor();
  console.log('ok - plain lyrics show as text; a song without lyrics says so');

  // --- the visualiser in a plain browser -------------------------------------------------------
  await play(synced);
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.visualizer')), '0');
  const picture = page.locator('.fullscreen [title="Double-click: toggle visualizer"]');
  await picture.dblclick();
  const canvas = page.locator('.fullscreen canvas[title="Click: next visualizer mode"]');
  await canvas.waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.visualizer')), '1');
  const mode = () => canvas.getAttribute('data-mode');
  const pixels = (x, ys) =>
    canvas.evaluate((c, [x, ys]) => ys.map((y) => [...c.getContext('2d').getImageData(x, y, 1, 1).data]), [x, ys]);
  const lit = ([r, g, b]) => r + g + b > 120;
  const modes = {};
  for (let i = 0; i < 4; i++) {
    const name = await mode();
    await sleep(600); // let the trail build up for the picture
    modes[name] = true;
    if (name === 'bars') {
      // The tone sits in the lowest bins: the first bars stand well above the 2 px floor.
      await waitFor('the bass bars to rise', async () => (await pixels(13, [300, 400])).every(lit));
    }
    if (name === 'scope') {
      // No waveform outside the desktop shell: one flat line through the middle.
      // (Waiting lets the previous mode's trail fade.)
      await waitFor('a flat scope line', async () => {
        const [mid, above, below] = await pixels(320, [210, 110, 310]);
        return lit(mid) && !lit(above) && !lit(below);
      });
    }
    if (shots) await page.screenshot({ path: join(shots, `visualizer-${name}.png`) });
    await canvas.click();
    await waitFor('the next mode', async () => (await mode()) !== name);
  }
  assert.deepEqual(Object.keys(modes).sort(), ['bars', 'plasma', 'scope', 'tunnel']);
  await canvas.click();
  await canvas.click();
  const stored = await page.evaluate(() => localStorage.getItem('kelvo.vizmode'));
  assert.equal(stored, '2');
  const spectrumAsked = requests.filter((p) => p.endsWith('/player/spectrum')).length;
  const waveAsked = requests.filter((p) => p.endsWith('/player/waveform')).length;
  assert.equal(spectrumAsked, 0, 'a browser reads its own analyser');
  assert.ok(waveAsked > 10, `waveform asked ${waveAsked} times`);
  console.log("ok - the visualiser draws the audio element's levels in all four modes; the mode is stored");

  await page.goto(`${hub.base}/?view=songs`);
  await page.locator('main .row').first().waitFor();
  await play(synced);
  await canvas.waitFor();
  assert.equal(await mode(), 'plasma');
  await picture.dblclick();
  await page.locator('.fullscreen .picture .art').first().waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.visualizer')), '0');
  console.log('ok - the visualiser and its mode survive a reload; a double-click brings the artwork back');

  // --- the visualiser inside the desktop shell -------------------------------------------------
  // With the shell's marker the page talks to the control server at 127.0.0.1:17600. That fixed
  // port is not taken here: the browser's own request interception answers for it, with a small
  // native player (load, play, pause, seek, status) and the spectrum and waveform routes; every
  // other request is passed to devhub's API, as the control server's forwarding would.
  const desk = await browser.context.newPage();
  await desk.addInitScript(() => (window.__KELVO_SHELL__ = true));
  const native = { playing: false, base: 0, since: Date.now(), duration: 0, asked: [] };
  const nativePosition = () => Math.min(native.duration, native.base + (native.playing ? (Date.now() - native.since) / 1000 : 0));
  const held = [];
  const cors = {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': 'authorization, content-type, range',
    'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
  };
  await desk.route('http://127.0.0.1:17600/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const path = url.pathname;
    const json = (v) =>
      route.fulfill({ status: 200, headers: { ...cors, 'content-type': 'application/json' }, body: JSON.stringify(v) });
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const t = Date.now() / 1000;
    switch (path) {
      case '/player/load': {
        const body = req.postDataJSON();
        Object.assign(native, { playing: true, base: 0, since: Date.now(), duration: body.duration });
        return route.fulfill({ status: 204, headers: cors });
      }
      case '/player/cmd': {
        const { action, value } = req.postDataJSON();
        const at = nativePosition();
        if (action === 'play' || action === 'pause')
          Object.assign(native, { playing: action === 'play', base: at, since: Date.now() });
        if (action === 'seek') Object.assign(native, { base: value, since: Date.now() });
        return route.fulfill({ status: 204, headers: cors });
      }
      case '/player/status':
        return json({
          playing: native.playing,
          position: nativePosition(),
          duration: native.duration,
          ended: false,
          loading: false,
          error: null,
          trackGen: 0,
        });
      case '/player/spectrum':
        native.asked.push({ path, headers: req.headers() });
        // A bass that pulses twice a second over a fixed slope.
        return json(Array.from({ length: 24 }, (_, i) => (i < 4 ? ((t * 2) % 1 < 0.2 ? 0.95 : 0.25) : (i + 1) / 24)));
      case '/player/waveform':
        native.asked.push({ path, headers: req.headers() });
        // Four periods of 128 points: a crest 106 px below the middle at x 40, one above it at x 120.
        return json(Array.from({ length: 512 }, (_, i) => 0.6 * Math.sin((i / 512) * 8 * Math.PI)));
      case '/control/commands':
        // The command long poll: held open until the test ends.
        await new Promise((resolve) => held.push(resolve));
        return route.fulfill({ status: 204, headers: cors }).catch(() => {});
      case '/events':
        return route.abort();
    }
    if (/^\/(control|app|mini)\//.test(path)) return route.fulfill({ status: 204, headers: cors });
    const res = await route.fetch({ url: `${hub.base}/api${path}${url.search}` });
    return route.fulfill({ response: res, headers: { ...res.headers(), ...cors } });
  });
  try {
    await desk.setViewportSize({ width: 1280, height: 860 });
    await desk.goto(`${hub.base}/?tok=${TOKEN}&view=songs`);
    await desk.locator('main .row', { hasText: synced.title }).first().dblclick();
    await desk.locator('.bar button[title="Pause"]').waitFor();
    await desk.locator('.bar .right button[title="Full screen"]').click();
    const deskCanvas = desk.locator('.fullscreen canvas');
    await desk.locator('.fullscreen [title="Double-click: toggle visualizer"]').dblclick();
    await deskCanvas.waitFor();
    // This page's renderer is busy with about 60 intercepted requests a second; on a loaded
    // machine a real pointer click can wait long for it, so the mode steps are dispatched.
    const nextMode = () => deskCanvas.dispatchEvent('click');
    while ((await deskCanvas.getAttribute('data-mode')) !== 'bars') await nextMode();
    const at = (x, ys) =>
      deskCanvas.evaluate((c, [x, ys]) => ys.map((y) => [...c.getContext('2d').getImageData(x, y, 1, 1).data]), [x, ys]);
    // Band 12 stands at 13/24 of the height: lit below its top (y 193), dark above.
    await waitFor('the bars to follow the control server', async () => {
      const [below, above] = await at(12 * (640 / 24) + 13, [300, 150]);
      return lit(below) && !lit(above);
    });
    if (shots) await desk.screenshot({ path: join(shots, 'desktop-visualizer-bars.png') });
    await nextMode();
    await nextMode(); // tunnel, then scope
    assert.equal(await deskCanvas.getAttribute('data-mode'), 'scope');
    await waitFor('the waveform drawn', async () => {
      const [[low, high], [low2, high2]] = [await at(40, [316, 104]), await at(120, [316, 104])];
      return lit(low) && !lit(high) && lit(high2) && !lit(low2);
    });
    if (shots) await desk.screenshot({ path: join(shots, 'desktop-visualizer-scope.png') });
    const paths = new Set(native.asked.map((a) => a.path));
    assert.deepEqual([...paths].sort(), ['/player/spectrum', '/player/waveform']);
    for (const { headers } of native.asked) assert.equal(headers.authorization, undefined);
    console.log(`ok - inside the shell the visualiser draws the control server's spectrum and waveform`);
  } finally {
    for (const resolve of held) resolve();
    await desk.close();
  }
} catch (e) {
  failed = true;
  console.log(`not ok - lyrics and visualiser\n${e.stack}\n${hub.log().slice(-2000)}`);
} finally {
  await page.close();
  await browser.close();
  await hub.stop();
}
process.exit(failed ? 1 : 0);
