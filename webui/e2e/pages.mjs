// The Get, audiobook, settings, statistics, notifications and disliked pages of the built web
// application in Chromium, against a scripted stand-in of the music service on an ephemeral
// loopback port (plain-browser mode, API at /api):
//   node e2e/pages.mjs [SCREENSHOT_DIR]
// Needs `npm run build` first (serves dist/).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, waitFor } from './browser.mjs';
import { readBody, reply, serveApp } from './standin.mjs';

const shots = process.argv[2];
if (shots) mkdirSync(shots, { recursive: true });

// --- the stand-in service --------------------------------------------------------------------

const track = (id, title, state = 'neutral') => ({
  id,
  title,
  artist: 'Neon Tide',
  album: 'Lowlight',
  album_artist: 'Neon Tide',
  year: 2024,
  duration_sec: 200,
  loudness_lufs: null,
  state,
  disc_no: 1,
  track_no: id,
});

const service = {
  seen: [], // { method, path, body }
  requests: [
    {
      id: 1,
      kind: 'album',
      title: '',
      album: 'Harbour Lights',
      artist: 'Neon Tide',
      cover_url: '',
      state: 'downloading',
      progress: 45,
      queue_position: '',
      detail: '',
      songs: [
        { name: 'Harbour', done: true },
        { name: 'Lights', done: false },
      ],
    },
    {
      id: 2,
      kind: 'track',
      title: 'Slow Static',
      album: '',
      artist: 'Quiet Engines',
      cover_url: '',
      state: 'queued',
      progress: 0,
      queue_position: 2,
      detail: '',
      songs: [],
    },
    {
      id: 3,
      kind: 'track',
      title: 'Paper Moon',
      album: '',
      artist: 'Iris Calder',
      cover_url: '',
      state: 'failed',
      progress: 0,
      queue_position: '',
      detail: 'no source found',
      songs: [],
    },
    {
      id: 4,
      kind: 'track',
      title: 'Glass Harbour',
      album: '',
      artist: 'Neon Tide',
      cover_url: '',
      state: 'done',
      progress: 100,
      queue_position: '',
      detail: '',
      songs: [],
    },
  ],
  disliked: [track(5, 'Static Bloom', 'disliked'), track(6, 'Grey Motorway', 'disliked')],
  notifications: [
    {
      id: 1,
      kind: 'discovery',
      title: 'Your Discovery Weekly is ready',
      body: '30 fresh picks, tuned to this week.',
      created_at: new Date(Date.now() - 90 * 60_000).toISOString(),
      read: false,
    },
    {
      id: 2,
      kind: 'request_done',
      title: 'Glass Harbour is in your library',
      body: '',
      created_at: new Date(Date.now() - 26 * 3600_000).toISOString(),
      read: true,
    },
    {
      id: 3,
      kind: 'desktop_update',
      title: 'Kelvo Music updated',
      body: 'Version 0.7.0 is installed.',
      created_at: new Date(Date.now() - 5 * 24 * 3600_000).toISOString(),
      read: true,
    },
  ],
};

const catalogue = {
  top: { deezer_id: 11, title: 'Harbour Lights', artist: 'Neon Tide', album: 'Harbour Lights', cover_url: '', state: 'in_pool' },
  tracks: [
    { deezer_id: 12, title: 'Glass Harbour', artist: 'Neon Tide', album: 'Lowlight', cover_url: '', state: 'have' },
    { deezer_id: 13, title: 'Tidewater', artist: 'Neon Tide', album: '', cover_url: '', state: 'new' },
  ],
  albums: [{ deezer_id: 21, album: 'Harbour Lights', artist: 'Neon Tide', cover_url: '', state: 'new' }],
  artists: [{ deezer_id: 31, name: 'Neon Tide', picture_url: '', album_count: 3 }],
};

const book = (asin, title, pos, owned) => ({
  asin,
  title,
  authors: 'Iris Calder',
  narrators: 'Ray Holt',
  series_name: 'Orbit',
  series_position: pos,
  cover_url: '',
  owned,
});
const books = [
  book('A1', 'The First Orbit', 1, true),
  book('A2', 'The Long Orbit', 2, false),
  book('A3', 'The Last Orbit', 3, false),
];

async function api(req, res, path) {
  const body = await readBody(req);
  service.seen.push({ method: req.method, path, body });
  if (req.headers.authorization !== 'Bearer good') return reply(res, 401);
  const key = `${req.method} ${path.split('?')[0]}`;
  switch (key) {
    case 'POST /auth/verify':
      return reply(res, 200, { username: 'ann' });
    case 'GET /artwork-key':
      return reply(res, 200, { key: 'K' });
    case 'GET /library/tracks':
      return reply(res, 200, [track(1, 'Glass Harbour')]);
    case 'GET /playlists':
      return reply(res, 200, [{ id: 3, name: 'Road Mix', track_count: 1 }]);
    case 'GET /discovery/current':
      return reply(res, 200, { picks: [] });
    case 'GET /play-events/recent':
      return reply(res, 200, []);
    case 'GET /notifications':
      return reply(res, 200, { items: service.notifications, unread: service.notifications.filter((n) => !n.read).length });
    case 'POST /notifications/read-all':
      for (const n of service.notifications) n.read = true;
      return reply(res, 204);
    case 'GET /me/preferences':
      return reply(res, 200, { preferences: {} });
    case 'PUT /me/preferences':
      return reply(res, 204);
    case 'GET /radio/current':
      return reply(res, 204);
    case 'GET /catalog/search':
      return reply(res, 200, catalogue);
    case 'GET /catalog/artist/31':
      return reply(res, 200, catalogue.albums);
    case 'GET /catalog/album/21':
      return reply(res, 200, [
        { deezer_id: 11, title: 'Harbour Lights', artist: 'Neon Tide', album: 'Harbour Lights', cover_url: '', state: 'in_pool' },
        { deezer_id: 14, title: 'Undertow', artist: 'Neon Tide', album: 'Harbour Lights', cover_url: '', state: 'new' },
      ]);
    case 'POST /catalog/get':
      service.requests.unshift({
        id: 9,
        kind: 'track',
        title: body.title,
        album: '',
        artist: body.artist,
        cover_url: '',
        state: 'downloading',
        progress: 20,
        queue_position: '',
        detail: '',
        songs: [],
      });
      return reply(res, 204);
    case 'GET /catalog/requests':
      return reply(res, 200, service.requests);
    case 'GET /follows':
      return reply(res, 200, []);
    case 'PUT /follows':
      return reply(res, 204);
    case 'POST /playlists/generate':
      return reply(res, 200, { playlist_id: 4 });
    case 'GET /books/search':
      return reply(res, 200, books);
    case 'GET /books/series/S1':
      return reply(res, 200, { series_name: 'Orbit', entries: books, next_unowned_asin: 'A2' });
    case 'POST /books/get':
      return reply(res, 204);
    case 'GET /stats/listening-time':
      return reply(res, 200, { total_seconds: 154_800, counted_plays: 612, distinct_tracks: 241, distinct_artists: 58 });
    case 'GET /stats/top':
      return path.includes('metric=artists')
        ? reply(res, 200, [
            { name: 'Neon Tide', plays: 120, seconds: 25_200 },
            { name: 'Iris Calder', plays: 64, seconds: 13_000 },
            { name: 'Quiet Engines', plays: 31, seconds: 6_100 },
          ])
        : reply(res, 200, [
            { name: 'Glass Harbour', plays: 41, track_id: 1 },
            { name: 'Slow Static', plays: 22, track_id: null },
          ]);
    case 'GET /stats/on-this-day':
      return reply(res, 200, [{ year: 2025, title: 'Glass Harbour', artist: 'Neon Tide', plays: 4 }]);
    case 'GET /library/disliked':
      return reply(res, 200, service.disliked);
    case 'GET /events':
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': hello\n\n');
      return;
    default: {
      let m = key.match(/^POST \/notifications\/(\d+)\/read$/);
      if (m) {
        const n = service.notifications.find((x) => String(x.id) === m[1]);
        if (n) n.read = true;
        return reply(res, 204);
      }
      m = key.match(/^GET \/books\/(A\d)$/);
      if (m)
        return reply(res, 200, {
          ...books.find((b) => b.asin === m[1]),
          description: 'A crew far from home.',
          series_asin: 'S1',
        });
      m = key.match(/^GET \/stats\/wrapped\/(\d+)$/);
      if (m)
        return reply(res, 200, {
          year: Number(m[1]),
          total_seconds: 360_000,
          counted_plays: 2_400,
          skip_rate: 0.125,
          top_artists: [{ name: 'Neon Tide' }],
        });
      m = key.match(/^POST \/track\/(\d+)\/rate$/);
      if (m) return reply(res, 204);
      return reply(res, 404);
    }
  }
}

const { server, base } = await serveApp(api);

const seen = (method, prefix) => service.seen.filter((r) => r.method === method && r.path.startsWith(prefix));
// The requests seen so far, once `done` holds for them (at least one came, unless told): a click's
// request reaches the stand-in a moment after the page has already changed.
const seenSoon = (method, prefix, done = (list) => list.length > 0) =>
  waitFor(
    `a ${method} ${prefix} request`,
    () => {
      const list = seen(method, prefix);
      return done(list) && list;
    },
    60_000,
  );

// --- the checks ------------------------------------------------------------------------------

const browser = await launchBrowser();
let failed = false;
async function check(name, view, fn) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  try {
    await page.goto(`${base}/?tok=good&view=${view}`);
    await page.locator('main h1').first().waitFor();
    await fn(page);
    console.log(`ok - ${name}`);
  } catch (e) {
    failed = true;
    console.log(`not ok - ${name}\n${e.stack}`);
  } finally {
    await page.close();
  }
}
const shot = (page, name) => (shots ? page.screenshot({ path: join(shots, `${name}.png`) }) : Promise.resolve());

await check('catalogue search, drill-down and a get', 'get', async (page) => {
  await page.getByText('Your requests').waitFor();
  await page.getByPlaceholder('Song, album, or artist').fill('neon');
  await page.getByText('Top result').waitFor();
  await shot(page, 'get-results');
  await page.locator('.results .link', { hasText: '3 albums' }).click();
  await page.getByText('Neon Tide — albums').waitFor();
  await page.locator('.drill .link', { hasText: 'Harbour Lights' }).click();
  await page.getByText('‹ Back to Neon Tide').waitFor();
  await shot(page, 'get-album');
  await page.locator('.drill .track .get').nth(1).click();
  await page.locator('.request', { hasText: 'Undertow' }).waitFor();
  assert.equal((await seenSoon('POST', '/catalog/get')).at(-1).body.title, 'Undertow');
  await page.getByText('‹ Back to Neon Tide').click();
  await page.getByText('‹ Back to results').click();
  await page.getByText('Top result').waitFor();
});

await check('the playlist builder', 'get', async (page) => {
  await page.getByRole('tab', { name: 'Create' }).click();
  await page.getByPlaceholder('What should it feel like?', { exact: false }).fill('rainy 90s r&b');
  await page.getByPlaceholder('Playlist name').fill('Drizzle');
  await page.locator('.builder select').selectOption('min60');
  await page.getByRole('button', { name: 'Build playlist' }).click();
  await page.getByText("Built! It's in your playlists").waitFor();
  const body = (await seenSoon('POST', '/playlists/generate')).at(-1).body;
  assert.deepEqual(body, { prompt: 'rainy 90s r&b', name: 'Drizzle', count: null, minutes: 60, allow_new: false });
  await shot(page, 'get-create');
});

await check('an audiobook searched, its series shown and got', 'get', async (page) => {
  await page.getByRole('tab', { name: 'Books' }).click();
  await page.getByPlaceholder('Book, author, or series').fill('orbit');
  await page.getByText('The Long Orbit · Orbit #2').waitFor();
  await page.locator('.books .link', { hasText: 'The Long Orbit' }).click();
  await page.getByText('Iris Calder · next up').waitFor();
  await shot(page, 'books-detail');
  await page.getByRole('button', { name: 'Get audiobook' }).click();
  await page.getByRole('button', { name: 'In your library' }).waitFor();
  assert.equal((await seenSoon('POST', '/books/get')).at(-1).body.asin, 'A2');
});

await check('settings: accent and the ways to stats and disliked songs', 'settings', async (page) => {
  await page.locator('.swatch[title="#4d96ff"]').click();
  const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  assert.equal(accent, '#4d96ff');
  const accentPut = (list) => list.at(-1)?.body?.preferences?.accent === '#4d96ff';
  assert.equal((await seenSoon('PUT', '/me/preferences', accentPut)).at(-1).body.preferences.accent, '#4d96ff');
  await shot(page, 'settings');
  await page.locator('.line', { hasText: 'Listening stats' }).getByRole('button', { name: 'Open' }).click();
  await page.getByText('2400 plays', { exact: false }).waitFor();
  await page.getByText('Top artists').waitFor();
  await shot(page, 'stats');
});

await check('notifications marked read', 'notifications', async (page) => {
  await page.getByText('Your Discovery Weekly is ready').waitFor();
  await shot(page, 'notifications');
  await page.locator('.item.unread').click();
  await page.locator('.item.unread').waitFor({ state: 'detached' });
  assert.equal((await seenSoon('POST', '/notifications/1/read')).length, 1);
  assert.equal(await page.getByRole('button', { name: 'Mark all read' }).count(), 0);
});

await check('a disliked song restored', 'settings', async (page) => {
  await page.locator('.line', { hasText: 'Disliked songs' }).getByRole('button', { name: 'Open' }).click();
  await page.getByText('Static Bloom').waitFor();
  await shot(page, 'disliked');
  await page.locator('.row', { hasText: 'Static Bloom' }).getByRole('button', { name: 'Restore' }).click();
  await page.getByText('Static Bloom').waitFor({ state: 'detached' });
  assert.deepEqual((await seenSoon('POST', '/track/5/rate')).at(-1).body, { state: 'neutral' });
});

await check('a window too short for the navigation scrolls it rather than cutting it off', 'notifications', async (page) => {
  await page.setViewportSize({ width: 1100, height: 440 });
  const nav = page.locator('nav');
  const account = page.locator('nav .account');
  const shown = async () => {
    const [nb, ab] = [await nav.boundingBox(), await account.boundingBox()];
    return ab.y + ab.height <= nb.y + nb.height + 1;
  };
  assert.equal(await shown(), false, 'the window is too short for the whole column');
  // The wheel over the items (not over the playlists, which scroll on their own).
  const home = await page.locator('nav .item').first().boundingBox();
  await page.mouse.move(home.x + home.width / 2, home.y + home.height / 2);
  await page.mouse.wheel(0, 600);
  await page.waitForFunction(() => document.querySelector('nav').scrollTop > 0);
  assert.equal(await shown(), true, 'the account entry scrolls into view');
  await shot(page, 'nav-short-window');
});

await browser.close();
server.close();
process.exit(failed ? 1 : 0);
