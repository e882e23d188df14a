// Playback in the built web application in Chromium (plain-browser mode, the page's own audio
// element), against a scripted stand-in of the music service on an ephemeral loopback port that
// serves short generated tones: a double-click plays, the bar follows, a track's end moves on with
// "complete" then "start", the full-screen player opens and closes.
//   node e2e/playback.mjs [SCREENSHOT_DIR]
// Needs `npm run build` first (serves dist/).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, waitFor } from './browser.mjs';
import { answerSignedIn, readBody, reply, serveApp } from './standin.mjs';

const shots = process.argv[2];
if (shots) mkdirSync(shots, { recursive: true });

// --- the stand-in service --------------------------------------------------------------------

const service = {
  tokens: new Set(['good']),
  seen: [], // { method, path, auth }
  streams: new Set(), // open /events replies
  events: [], // play events received
};

const SECONDS = 2;
const tracks = ['Glass Harbour', 'Paper Moons', 'Salt Lines'].map((title, i) => ({
  id: i + 1,
  title,
  artist: 'Neon Tide',
  album: 'Lowlight',
  album_artist: 'Neon Tide',
  year: 2024,
  duration_sec: SECONDS,
  loudness_lufs: -9,
  state: 'neutral',
  disc_no: 1,
  track_no: i + 1,
}));

/** A mono 16-bit WAV of a sine tone. */
function tone(hz, seconds) {
  const rate = 22050;
  const n = rate * seconds;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / rate)), 44 + i * 2);
  return buf;
}

async function api(req, res, path) {
  const auth = req.headers.authorization ?? null;
  service.seen.push({ method: req.method, path, auth });
  const body = await readBody(req);
  const key = `${req.method} ${path.split('?')[0]}`;

  const stream = /^\/stream\/(\d+)\?access_token=good$/.exec(path);
  if (stream) {
    res.writeHead(200, { 'Content-Type': 'audio/wav' });
    res.end(tone(220 * Number(stream[1]), SECONDS));
    return;
  }
  const token = auth?.startsWith('Bearer ') ? auth.slice(7) : '';
  if (!service.tokens.has(token)) return reply(res, 401);
  if (answerSignedIn(res, key, { tracks, streams: service.streams })) return;
  switch (key) {
    case 'POST /play-events':
      service.events.push(...body.events);
      return reply(res, 204);
    default:
      return reply(res, 404);
  }
}

const { server, base } = await serveApp(api);

// --- the checks ------------------------------------------------------------------------------

const browser = await launchBrowser();
let failed = false;
const page = await browser.context.newPage();
const kinds = () => service.events.map((e) => `${e.event_type} ${e.track_id}`);
try {
  await page.setViewportSize({ width: 1400, height: 860 });
  await page.goto(base + '/?tok=good&view=songs');
  await page.locator('main .row').first().waitFor();
  await page.locator('main .row').first().dblclick();

  await waitFor('the first start event', () => kinds().includes('start 1'));
  await page.locator('.bar .left .title', { hasText: 'Glass Harbour' }).waitFor();
  await page.locator('.bar button[title="Pause"]').waitFor();
  await page.locator('.queue-panel h3', { hasText: 'Queue · 2 next' }).waitFor();
  console.log('ok - a double-click plays the track: the bar, the queue panel and a "start" event');
  if (shots) await page.screenshot({ path: join(shots, 'webui-playing.png') });

  await waitFor('the hand-over to the second track', () => kinds().includes('start 2'));
  const order = kinds();
  assert.deepEqual(order.slice(0, 3), ['start 1', 'complete 1', 'start 2']);
  const complete = service.events.find((e) => e.event_type === 'complete');
  assert.ok(complete.played_sec > SECONDS - 0.5, `played_sec ${complete.played_sec}`);
  assert.equal(complete.context_type, 'desktop');
  await page.locator('.bar .left .title', { hasText: 'Paper Moons' }).waitFor();
  console.log('ok - the end of a track sends "complete" and the next one starts');

  await page.locator('.bar button[title="Next"]').click();
  await waitFor('the skip', () => kinds().includes('skip 2') && kinds().includes('start 3'));
  console.log('ok - "Next" sends one "skip" and starts the next entry');

  await page.locator('.bar .right button[title="Full screen"]').click();
  await page.locator('.fullscreen h1', { hasText: 'Salt Lines' }).waitFor();
  if (shots) await page.screenshot({ path: join(shots, 'webui-fullscreen.png') });
  await page.keyboard.press('Escape');
  await waitFor('the full-screen player to close', async () => (await page.locator('.fullscreen').count()) === 0);
  console.log('ok - the full-screen player opens from the bar and Escape closes it');
} catch (e) {
  failed = true;
  console.log(`not ok - playback\n${e.stack}`);
} finally {
  await page.close();
  await browser.close();
  for (const res of service.streams) res.destroy();
  server.close();
}
process.exit(failed ? 1 : 0);
