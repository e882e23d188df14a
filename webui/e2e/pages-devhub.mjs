// The Get, audiobook, settings, statistics, notifications and disliked pages of the built web
// application in Chromium against devhub, the stand-in music service, on its browser road
// (the app at "/", the API at "/api", seams under "/__devhub/"):
//   KELVO_DEVHUB=build/bin/kelvo-devhub KELVO_DEVHUB_LIBRARY=build/devhub-test-library \
//     node e2e/pages-devhub.mjs [SCREENSHOT_DIR]
// Needs `npm run build` first (devhub serves dist/). What the pages did is read back from devhub:
// its record of calls and its own state through the API.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, waitFor } from './browser.mjs';
import { startDevhub } from './devhub.mjs';

const shots = process.argv[2];
if (shots) mkdirSync(shots, { recursive: true });

const hub = await startDevhub();
// The build's test device token: devhub names it when it starts.
const token = process.env.KELVO_TEST_DEVICE_TOKEN || /sign in with the device token "([^"]+)"/.exec(hub.log())?.[1];
// Each check catches its own failure; what fails before them must not leave devhub running.
let browser;
try {
  assert.ok(token, `devhub named no device token:\n${hub.log()}`);
  browser = await launchBrowser();
} catch (e) {
  await hub.stop();
  throw e;
}

// The service's own view, past the page.
async function api(method, path, body) {
  const res = await fetch(`${hub.base}/api${path}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
// The API calls devhub received on `path` (exact; a trailing "*" takes a prefix), oldest first.
async function calls(method, path) {
  const prefix = path.endsWith('*') ? path.slice(0, -1) : path;
  const list = await hub.seam('GET', `/__devhub/calls?path=${encodeURIComponent(prefix)}`);
  return list.filter((c) => c.method === method && (path.endsWith('*') || c.path === path));
}
const until = (what, fn, ms = 20_000) => waitFor(what, fn, ms);
const clock = (speed) => hub.seam('POST', '/__devhub/clock', { speed });
// Events devhub sent that make any page reload the library on its own.
const reloadingEvents = async () =>
  (await hub.seam('GET', '/__devhub/events')).filter((e) => ['library', 'playlist', 'radio'].includes(e.type)).length;

// --- the checks ------------------------------------------------------------------------------

let failed = false;
let signedIn = false;
async function check(name, view, fn) {
  const started = Date.now();
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 840 });
  try {
    // The first page signs in with the test token, which the app swaps for a device token of its
    // own; the later ones start signed in.
    await page.goto(`${hub.base}/?${signedIn ? '' : `tok=${encodeURIComponent(token)}&`}view=${view}`);
    await page.locator('main h1').first().waitFor();
    signedIn = true;
    await fn(page);
    console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    failed = true;
    console.log(`not ok - ${name}\n${e.stack}`);
  } finally {
    await page.close();
  }
}
// Covers and pictures are loaded by image elements; a picture waits for all of them.
async function shot(page, name) {
  if (!shots) return;
  await page.waitForFunction(() => [...document.images].every((i) => i.complete));
  await page.screenshot({ path: join(shots, `${name}.png`) });
}
// An artist row's link (album rows name their artist too).
const artistLink = (page, name) => page.locator('.results .row:has(.follow) .link', { hasText: name });
const searchMusic = async (page, text) => {
  await page.getByPlaceholder('Song, album, or artist').fill(text);
  await page.locator('.results').waitFor();
};

await check('signed in with the device token and listening to the event stream', 'get', async (page) => {
  await page.getByRole('heading', { name: 'Get', exact: true }).waitFor();
  assert.equal((await calls('POST', '/auth/rotate')).length, 1);
  const stored = await page.evaluate(() => Object.values({ ...localStorage }));
  assert.ok(!stored.includes(token), 'the test token was swapped for a device token');
  await until('an event stream', async () => (await hub.seam('GET', '/__devhub/status')).event_streams > 0);
});

await check('a catalogue search', 'get', async (page) => {
  await searchMusic(page, 'hollow');
  await page.getByRole('heading', { name: 'Top result' }).waitFor();
  const reply = await api('GET', '/catalog/search?q=hollow');
  assert.equal((await calls('GET', '/catalog/search')).at(-1).target, '/api/catalog/search?q=hollow');
  assert.equal(await page.locator('.top .top-title').textContent(), reply.top.title);
  const rows = (section) => page.locator('.results .row', { has: page.locator(section) });
  assert.deepEqual(await page.locator('.results .row .title').allTextContents(), [
    ...reply.tracks.map((t) => t.title),
    ...reply.albums.map((a) => a.album),
    ...reply.artists.map((a) => a.name),
  ]);
  // Buttons follow the catalogue state: owned songs are disabled, pooled ones instant.
  const labels = { have: 'In library', in_pool: 'Instant' };
  for (const [i, t] of reply.tracks.entries()) {
    const button = page.locator('.results .row').nth(i).locator('.get');
    assert.equal(await button.textContent(), labels[t.state] ?? 'Get', t.title);
    assert.equal(await button.isDisabled(), t.state === 'have', t.title);
  }
  assert.ok(await rows('.round').count(), 'artists have round pictures');
  await shot(page, 'get-results');
  // A query of blanks hides the results; a miss says so.
  await page.getByPlaceholder('Song, album, or artist').fill('   ');
  await page.locator('.results').waitFor({ state: 'detached' });
  await searchMusic(page, 'zzqx');
  await page.getByText('Nothing found for that.').waitFor();
});

await check('albums drilled into from an artist and from the results, and back', 'get', async (page) => {
  await searchMusic(page, 'hollow');
  const back = page.locator('.drill .back');
  const drillLink = (text) => page.locator('.drill .link', { hasText: text });
  const resultLink = (text) => page.locator('.results .link', { hasText: text });
  // Each step: what to click, then the back label and the heading it leads to.
  const steps = [
    { click: () => artistLink(page, 'Hollow Pine').click(), back: 'results', heading: 'Hollow Pine — albums' },
    { click: () => drillLink('Evergreen').click(), back: 'Hollow Pine', heading: 'Evergreen' },
    { click: () => back.click(), back: 'results', heading: 'Hollow Pine — albums' },
    { click: () => back.click(), results: true },
    { click: () => resultLink('Pinewood').click(), back: 'results', heading: 'Pinewood' },
    { click: () => back.click(), results: true },
  ];
  for (const [i, step] of steps.entries()) {
    await step.click();
    if (step.results) {
      await page.getByRole('heading', { name: 'Top result' }).waitFor();
      assert.equal(await back.count(), 0, `step ${i}`);
      continue;
    }
    await page.locator('.drill h2', { hasText: step.heading }).waitFor();
    assert.equal(await back.textContent(), `‹ Back to ${step.back}`, `step ${i}`);
    if (i === 1) {
      const tracks = await api('GET', '/catalog/album/5013');
      assert.deepEqual(
        await page.locator('.drill .track .title').allTextContents(),
        tracks.map((t) => t.title),
      );
      await shot(page, 'get-drill-album');
    }
  }
  // A new search from inside a drill-down returns to the results.
  await artistLink(page, 'Hollow Pine').click();
  await page.locator('.drill').waitFor();
  await searchMusic(page, 'june');
  await page.getByRole('heading', { name: 'Top result' }).waitFor();
  assert.equal(await page.locator('.drill').count(), 0);
});

await check('two songs got: one queued behind the other, both cancelled', 'get', async (page) => {
  // The service's clock all but stopped: nothing moves unless the page asks.
  await clock(0.01);
  const songs = ['Lonely Circuit', 'Open Window'];
  for (const title of songs) {
    await searchMusic(page, title.toLowerCase());
    await page.locator('.results .row', { hasText: title }).locator('.get', { hasText: /^Get$/ }).click();
    await page.locator('.request', { hasText: title }).waitFor();
  }
  const [first, second] = songs.map((title) => page.locator('.request', { hasText: title }));
  await first.locator('.status', { hasText: /^Downloading 0%$/ }).waitFor();
  await second.locator('.status', { hasText: /^Queued — 1 ahead$/ }).waitFor();
  assert.equal(await second.locator('.progress').count(), 0);
  assert.equal(await second.getByRole('button', { name: 'Cancel' }).count(), 1);
  // Cancelling the running one starts the next; short of 100 % a cancelled request stays
  // listed, without its bar and its Cancel button.
  await first.getByRole('button', { name: 'Cancel' }).click();
  await first.locator('.status', { hasText: /^Cancelled$/ }).waitFor();
  await second.locator('.status', { hasText: /^Downloading 0%$/ }).waitFor();
  assert.equal(await first.locator('.progress, .cancel').count(), 0);
  await second.getByRole('button', { name: 'Cancel' }).click();
  await second.locator('.status', { hasText: /^Cancelled$/ }).waitFor();
  await clock(1);
  const theirs = (await api('GET', '/catalog/requests')).filter((r) => songs.includes(r.title));
  assert.deepEqual(
    theirs.map((r) => r.state),
    ['cancelled', 'cancelled'],
  );
  for (const r of theirs) assert.equal((await calls('DELETE', `/catalog/requests/${r.id}`)).length, 1);
});

await check('an album got: queued to done, and the library reloaded once', 'get', async (page) => {
  await searchMusic(page, 'june');
  await page.locator('.results .link', { hasText: 'Satellite Hearts' }).click();
  await page.getByRole('button', { name: 'Get whole album' }).waitFor();
  // Slow enough to see it downloading, then held still for the picture.
  await clock(0.25);
  await page.getByRole('button', { name: 'Get whole album' }).click();
  const row = page.locator('.request', { hasText: 'Satellite Hearts' });
  await row.locator('.status', { hasText: /^Downloading [1-9]\d*%$/ }).waitFor();
  await clock(0.001);
  const body = (await calls('POST', '/catalog/get')).at(-1).body;
  assert.deepEqual(
    { ...body, cover_url: undefined },
    { kind: 'album', deezer_id: 5012, artist: 'June Ferro', album: 'Satellite Hearts', cover_url: undefined },
  );
  assert.match(body.cover_url, /\/covers\/album-5012\.png$/);
  assert.equal(await row.locator('.progress').count(), 1);
  assert.equal(await row.getByRole('button', { name: 'Cancel' }).count(), 1);
  assert.equal(await row.locator('.songs li').count(), 5);
  await page.getByRole('heading', { name: 'Get', exact: true }).scrollIntoViewIfNeeded();
  await shot(page, 'get-requests');

  const tracksBefore = (await calls('GET', '/library/tracks')).length;
  const eventsBefore = await reloadingEvents();
  await clock(50);
  await row.locator('.status.done', { hasText: 'In your library' }).waitFor();
  assert.equal(await row.locator('.progress, .songs, .cancel').count(), 0);
  // Two more rounds of the 2 s refresh, each seeing it done, give the page the chance to reload
  // again; it must not.
  const refreshes = (await calls('GET', '/catalog/requests')).length;
  await until('two more refreshes', async () => (await calls('GET', '/catalog/requests')).length >= refreshes + 2);
  await clock(1);
  const byEvents = (await reloadingEvents()) - eventsBefore;
  assert.ok(byEvents >= 1, 'devhub announced the new songs');
  assert.equal((await calls('GET', '/library/tracks')).length - tracksBefore, byEvents + 1);
  const library = await api('GET', '/library/tracks');
  assert.equal(library.filter((t) => t.album === 'Satellite Hearts').length, 5);
});

await check('an artist followed and unfollowed', 'get', async (page) => {
  const followed = async () => (await api('GET', '/follows')).some((f) => f.name === 'June Ferro');
  assert.equal(await followed(), false);
  await searchMusic(page, 'june');
  const button = page.locator('.results .row', { hasText: 'June Ferro' }).locator('.follow');
  await button.click();
  await page.locator('.follow', { hasText: 'Following ✓' }).waitFor();
  assert.deepEqual((await calls('PUT', '/follows')).at(-1).body, {
    name: 'June Ferro',
    deezer_id: 3009,
    picture_url: '/api/covers/artist-9.png',
  });
  assert.equal(await followed(), true);
  // A fresh page takes the follows from the service.
  await page.goto(`${hub.base}/?view=get`);
  await searchMusic(page, 'june');
  await button.filter({ hasText: 'Following ✓' }).waitFor();
  await button.click();
  await button.filter({ hasText: /^Follow$/ }).waitFor();
  await until('the unfollow', async () => !(await followed()));
  assert.equal((await calls('DELETE', '/follows/3009')).length, 1);
});

await check('a playlist generated with the builder', 'get', async (page) => {
  await page.getByRole('tab', { name: 'Create' }).click();
  const build = page.getByRole('button', { name: 'Build playlist' });
  await page.getByPlaceholder('What should it feel like?', { exact: false }).fill('  amber morning  ');
  assert.equal(await build.isDisabled(), true, 'a blank name keeps it disabled');
  await page.getByPlaceholder('Playlist name').fill('Amber Hour');
  await page.locator('.builder select').selectOption('min30');
  await build.click();
  await page.getByText("Built! It's in your playlists.").waitFor();
  assert.deepEqual((await calls('POST', '/playlists/generate')).at(-1).body, {
    prompt: 'amber morning',
    name: 'Amber Hour',
    count: null,
    minutes: 30,
    allow_new: false,
  });
  const made = (await api('GET', '/playlists')).find((p) => p.name === 'Amber Hour');
  assert.ok(made && made.track_count > 0, 'devhub holds the new playlist with songs');
  await shot(page, 'get-create');
  // Allowed to find new songs, the service fetches some and adds them when they are in.
  await page.getByPlaceholder('Playlist name').fill('Amber Finds');
  await page.getByLabel("Find new songs too (downloads what you don't own)").check();
  // Held still until the count before the fetch is read: at full speed it can finish first.
  await clock(0.001);
  await build.click();
  await page.getByText("Built! It's in your playlists — new songs are still streaming in.").waitFor();
  assert.equal((await calls('POST', '/playlists/generate')).at(-1).body.allow_new, true);
  const finds = () => api('GET', '/playlists').then((list) => list.find((p) => p.name === 'Amber Finds'));
  const before = (await finds()).track_count;
  await clock(50);
  await page.locator('.request', { hasText: 'Amber Finds' }).locator('.status.done').waitFor();
  await clock(1);
  assert.ok((await finds()).track_count > before, 'the fetched songs joined the playlist');
});

await check('an audiobook searched, its series shown and the next one got', 'get', async (page) => {
  await page.getByRole('tab', { name: 'Books' }).click();
  await page.getByPlaceholder('Book, author, or series').fill('harbour');
  const results = page.locator('.books .results .row');
  await results.filter({ hasText: 'Tide Tables · Harbour Lights #3' }).waitFor();
  assert.deepEqual(
    await results.locator('.get').allTextContents(),
    (await api('GET', '/books/search?q=harbour')).map((b) => (b.owned ? 'Owned' : 'Get')),
  );
  await shot(page, 'books-results');
  // Into a book from the results, then into another from its series, and back.
  await page.locator('.books .results .link', { hasText: 'Echoes Under Glass' }).click();
  await page.getByRole('heading', { name: 'Echoes Under Glass' }).waitFor();
  assert.equal(await page.locator('.books .back').textContent(), '‹ Back to results');
  const next = page.locator('.books .row.next');
  await next.filter({ hasText: 'Mara Quill · next up' }).waitFor();
  assert.match(await next.textContent(), /3\. Tide Tables/);
  assert.equal(await page.getByRole('button', { name: 'In your library' }).count(), 1);
  await shot(page, 'books-detail');
  await next.locator('.link').click();
  await page.getByRole('heading', { name: 'Tide Tables' }).waitFor();
  assert.equal(await page.locator('.books .back').textContent(), '‹ Back to Echoes Under Glass');
  await page.getByRole('button', { name: 'Get audiobook' }).click();
  await page.getByRole('button', { name: 'In your library' }).waitFor();
  assert.deepEqual((await calls('POST', '/books/get')).at(-1).body, {
    asin: 'BK-LIGHT-3',
    title: 'Tide Tables',
    author: 'Mara Quill',
  });
  assert.ok(
    (await api('GET', '/books/library')).some((b) => b.asin === 'BK-LIGHT-3'),
    'devhub owns it now',
  );
  // The series entry is marked owned and is no longer next up.
  const entry = page.locator('.books .row', { hasText: 'Tide Tables' });
  await entry.locator('.get', { hasText: 'Owned' }).waitFor();
  assert.equal(await page.locator('.books .row.next').count(), 0);
  await page.locator('.books .back').click();
  await page.getByRole('heading', { name: 'Echoes Under Glass' }).waitFor();
  await page.locator('.books .back').click();
  await results.first().waitFor();
  await page.getByPlaceholder('Book, author, or series').fill('zzqx');
  await page.getByText('No books found.').waitFor();
  assert.equal(await results.count(), 0);
});

await check('settings: the accent saved to the service and taken at the next start', 'settings', async (page) => {
  const accent = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  await page.locator('.swatch[title="#4d96ff"]').click();
  assert.equal(await accent(), '#4d96ff');
  await until('the saved accent', async () => (await api('GET', '/me/preferences')).preferences.accent === '#4d96ff');
  // Another device's choice arrives through the service when the app starts.
  await api('PUT', '/me/preferences', { preferences: { accent: '#1dd1a1' } });
  await page.goto(`${hub.base}/?view=settings`);
  await page.locator('main h1').first().waitFor();
  await until('the service accent', async () => (await accent()) === '#1dd1a1');
  await page.locator('.swatch[title="#ffb1cf"]').click();
  await until('the default accent', async () => (await api('GET', '/me/preferences')).preferences.accent === '#ffb1cf');
  // Outside the desktop shell there is no device choice and no pop-up switches.
  assert.equal(await page.getByRole('heading', { name: 'Audio output' }).count(), 0);
  assert.equal(await page.getByRole('heading', { name: 'Pop-ups' }).count(), 0);
  assert.equal((await calls('GET', '/player/devices')).length, 0);
  await page.getByText('Signed in as').locator('b', { hasText: 'demo' }).waitFor();
  await shot(page, 'settings');
});

await check('statistics as devhub counts them, for two periods', 'settings', async (page) => {
  await page.locator('.line', { hasText: 'Listening stats' }).getByRole('button', { name: 'Open' }).click();
  await page.getByRole('heading', { name: 'Stats' }).waitFor();
  const cards = page.locator('.cards .big');
  for (const period of ['4w', 'all']) {
    if (period === 'all') await page.getByRole('tab', { name: 'All time' }).click();
    const totals = await api('GET', `/stats/listening-time?period=${period}`);
    const artists = await api('GET', `/stats/top?metric=artists&period=${period}&limit=10`);
    const plays = page.locator('.cards .card', { hasText: 'plays' }).locator('.big');
    await plays.filter({ hasText: String(totals.counted_plays) }).waitFor();
    assert.deepEqual((await cards.allTextContents()).slice(1), [
      String(totals.counted_plays),
      String(totals.distinct_tracks),
      String(totals.distinct_artists),
    ]);
    const names = page.locator('.column', { hasText: 'Top artists' }).locator('.name');
    await until(
      `top artists of ${period}`,
      async () => JSON.stringify(await names.allTextContents()) === JSON.stringify(artists.map((a) => a.name)),
    );
    if (period === '4w') await shot(page, 'stats');
  }
  for (const path of ['/stats/listening-time', '/stats/top']) {
    const periods = (await calls('GET', path)).map((c) => new URL(c.target, hub.base).searchParams.get('period'));
    assert.deepEqual([...new Set(periods)], ['4w', 'all'], path);
  }
  const year = new Date().getFullYear();
  assert.equal((await calls('GET', `/stats/wrapped/${year}`)).length, 1);
  if ((await api('GET', `/stats/wrapped/${year}`)).counted_plays > 0) {
    const so = page.getByRole('heading', { name: `${year} so far` });
    await so.scrollIntoViewIfNeeded();
    await shot(page, 'stats-lower');
  }
});

await check('notifications marked read, one and then all', 'notifications', async (page) => {
  const before = await api('GET', '/notifications');
  const unread = before.items.filter((n) => !n.read);
  assert.ok(unread.length >= 2, 'devhub starts with unread notifications');
  const unreadRows = page.locator('.notifications .item.unread');
  await page.locator('.notifications .item').first().waitFor();
  assert.deepEqual(
    await page.locator('.notifications .item .title').allTextContents(),
    before.items.map((n) => n.title),
  );
  assert.equal(await unreadRows.count(), unread.length);
  await shot(page, 'notifications');
  await unreadRows.first().click();
  await until('one fewer unread row', async () => (await unreadRows.count()) === unread.length - 1);
  assert.equal((await calls('POST', `/notifications/${unread[0].id}/read`)).length, 1);
  // A read row sends nothing.
  const sent = (await calls('POST', '/notifications/*')).length;
  await page.locator('.notifications .item:not(.unread)').first().click();
  await page.getByRole('button', { name: 'Mark all read' }).click();
  await page.getByRole('button', { name: 'Mark all read' }).waitFor({ state: 'detached' });
  assert.deepEqual(
    (await calls('POST', '/notifications/*')).slice(sent).map((c) => c.path),
    ['/notifications/read-all'],
  );
  assert.equal(await unreadRows.count(), 0);
  assert.equal((await api('GET', '/notifications')).unread, 0);
});

await check('a disliked song restored', 'settings', async (page) => {
  const disliked = await api('GET', '/library/disliked');
  assert.ok(disliked.length >= 2, 'devhub starts with disliked songs');
  await page.locator('.line', { hasText: 'Disliked songs' }).getByRole('button', { name: 'Open' }).click();
  await page.getByRole('heading', { name: 'Disliked songs' }).waitFor();
  const titles = page.locator('.disliked .row .title');
  await titles.first().waitFor();
  assert.deepEqual(
    await titles.allTextContents(),
    disliked.map((t) => t.title),
  );
  await shot(page, 'disliked');
  const [first, ...rest] = disliked;
  await page.locator('.row', { hasText: first.title }).getByRole('button', { name: 'Restore' }).click();
  await page.locator('.row', { hasText: first.title }).waitFor({ state: 'detached' });
  assert.deepEqual((await calls('POST', `/track/${first.id}/rate`)).at(-1).body, { state: 'neutral' });
  assert.deepEqual(
    (await api('GET', '/library/disliked')).map((t) => t.id),
    rest.map((t) => t.id),
  );
  assert.equal((await api('GET', '/library/tracks')).find((t) => t.id === first.id).state, 'neutral');
  for (const t of rest) await page.locator('.row', { hasText: t.title }).getByRole('button', { name: 'Restore' }).click();
  await page.getByText('Nothing disliked. Ruthless taste, cleanly applied.').waitFor();
});

await browser.close();
await hub.stop();
process.exit(failed ? 1 : 0);
