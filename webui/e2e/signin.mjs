// Sign-in and start-up of the built web application in Chromium, against a scripted stand-in of
// the music service on an ephemeral loopback port (the page in plain-browser mode, API at /api):
//   node e2e/signin.mjs [SCREENSHOT_DIR]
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
  down: false, // answer every API call with 502
  seen: [], // { method, path, auth }
  streams: new Set(), // open /events replies
  statusReplies: [], // queued answers of the enrolment status poll
};

const tracks = [
  {
    id: 1,
    title: 'Glass Harbour',
    artist: 'Neon Tide',
    album: 'Lowlight',
    album_artist: 'Neon Tide',
    year: 2024,
    duration_sec: 200,
    loudness_lufs: null,
    state: 'neutral',
    disc_no: 1,
    track_no: 1,
  },
];

async function api(req, res, path) {
  const auth = req.headers.authorization ?? null;
  service.seen.push({ method: req.method, path, auth });
  if (service.down) return reply(res, 502);
  const body = await readBody(req);
  const key = `${req.method} ${path.split('?')[0]}`;

  if (key === 'POST /device-requests') {
    return body.username === 'ann' ? reply(res, 201, { request_id: 'r1', secret: 's1', code: 'K7Q2' }) : reply(res, 403);
  }
  if (key === 'POST /device-requests/r1/status') {
    assert.equal(body.secret, 's1');
    return reply(res, 200, service.statusReplies.shift() ?? { state: 'pending' });
  }

  const token = auth?.startsWith('Bearer ') ? auth.slice(7) : '';
  if (!service.tokens.has(token)) return reply(res, 401);
  if (!answerSignedIn(res, key, { tracks, streams: service.streams })) reply(res, 404);
}

const { server, base } = await serveApp(api);

function sendEvent(value) {
  for (const res of service.streams) res.write(`data: ${JSON.stringify(value)}\n\n`);
}

const count = (path) => service.seen.filter((r) => r.path.startsWith(path)).length;

// --- the checks ------------------------------------------------------------------------------

const browser = await launchBrowser();
let failed = false;
async function check(name, fn) {
  const page = await browser.context.newPage();
  try {
    await fn(page);
    console.log(`ok - ${name}`);
  } catch (e) {
    failed = true;
    console.log(`not ok - ${name}\n${e.stack}`);
  } finally {
    await page.evaluate(() => localStorage.clear()).catch(() => {});
    await page.close();
    service.seen.length = 0;
    service.down = false;
  }
}
const signInShown = (page) =>
  page
    .locator('main.signin')
    .count()
    .then((n) => n > 0);
const shellShown = async (page) =>
  (await page.locator('.splash').count()) === 0 &&
  !(await signInShown(page)) &&
  (await page.evaluate(() => document.getElementById('app')?.childElementCount ?? 0)) > 0;

try {
  await check('no token: the token form, and nothing sent to the service', async (page) => {
    await page.goto(base + '/');
    await page.getByText('Paste a device token to connect.').waitFor();
    assert.equal(service.seen.length, 0);
    if (shots) await page.screenshot({ path: join(shots, 'webui-signin.png') });
  });

  await check('the sign-in form stands where it ends up before the mascot has arrived', async (page) => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/ghost.png', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(base + '/', { waitUntil: 'commit' });
    const connect = page.getByRole('button', { name: 'Connect' });
    await connect.waitFor();
    const before = await connect.boundingBox();
    release();
    await waitFor('the mascot', () => page.evaluate(() => [...document.images].every((img) => img.complete)));
    assert.deepEqual(await connect.boundingBox(), before);
  });

  await check('a token in the address signs in, clears the address and opens the event stream', async (page) => {
    await page.goto(base + '/?tok=good&view=artists');
    await waitFor('the shell', () => shellShown(page));
    assert.equal(new URL(page.url()).search, '');
    assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.token')), 'good');
    await waitFor('the event stream', () => service.streams.size === 1);
    const events = service.seen.find((r) => r.path === '/events');
    assert.equal(events.auth, 'Bearer good');
    for (const path of [
      '/auth/verify',
      '/artwork-key',
      '/library/tracks',
      '/play-events/recent?limit=60',
      '/notifications',
      '/me/preferences',
    ]) {
      assert.ok(count(path) >= 1, `no call of ${path}`);
    }
    await waitFor(
      'the service accent',
      async () => (await page.evaluate(() => document.documentElement.style.getPropertyValue('--accent'))) === '#8fd3ff',
    );
    if (shots) await page.screenshot({ path: join(shots, 'webui-signed-in.png') });
  });

  await check('an event on the stream reaches the page: "playlist" reloads the library', async (page) => {
    await page.goto(base + '/?tok=good');
    await waitFor('the event stream', () => service.streams.size === 1);
    await waitFor('the first library load', () => count('/library/tracks') === 1);
    sendEvent({ type: 'playlist' });
    await waitFor('the reload', () => count('/library/tracks') === 2);
  });

  await check('a refused token ends the session and is removed', async (page) => {
    await page.goto(base + '/?tok=stale');
    await page.getByText('Your session ended — sign in again.').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.token')), null);
  });

  await check('the unreachable screen clears by itself when the service is back', async (page) => {
    service.down = true;
    await page.goto(base + '/?tok=good');
    await page.getByText("Can't reach the server — reconnecting…").waitFor();
    if (shots) await page.screenshot({ path: join(shots, 'webui-unreachable.png') });
    service.down = false;
    await waitFor('the shell after the 5 s retry', () => shellShown(page));
  });

  await check('typing a token signs in', async (page) => {
    await page.goto(base + '/');
    await page.getByPlaceholder('Device token').fill('  good  ');
    await page.getByRole('button', { name: 'Connect' }).click();
    await waitFor('the shell', () => shellShown(page));
    assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.token')), 'good');
  });

  await check('enrolment: closed for an unknown name, approved for ann', async (page) => {
    await page.goto(base + '/');
    await page.getByRole('button', { name: 'Request access' }).click();
    await page.getByPlaceholder('Your username').fill('zed');
    await page.getByRole('button', { name: 'Request access' }).click();
    await page.getByText("Enrollment isn't open for that name.").waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();

    service.tokens.add('fresh');
    service.statusReplies.push({ state: 'pending' }, { state: 'approved', token: 'fresh' });
    await page.getByPlaceholder('Your username').fill('ann');
    await page.getByRole('button', { name: 'Request access' }).click();
    await page.getByText('Waiting for the owner to approve…').waitFor();
    assert.equal(await page.locator('.code').textContent(), 'K7Q2');
    if (shots) await page.screenshot({ path: join(shots, 'webui-enrolment.png') });
    await waitFor('the shell after approval', () => shellShown(page));
    assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.token')), 'fresh');
  });
} finally {
  for (const res of service.streams) res.destroy();
  await browser.close();
  server.closeAllConnections?.();
  server.close();
}
process.exit(failed ? 1 : 0);
