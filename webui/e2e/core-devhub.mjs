// The core of the built web application in Chromium against devhub on free loopback ports: sign-in
// and enrolment, the unreachable screen, deep links, library tabs and search, playlist reordering
// and editing, ratings. Each check asserts what the page shows and what devhub recorded.
//   KELVO_DEVHUB=build/bin/kelvo-devhub KELVO_DEVHUB_LIBRARY=build/devhub-test-library \
//     node e2e/core-devhub.mjs [ARTIFACT_DIR]
// Needs the built page (webui/dist). Screenshots of the home, library, album and playlist pages go
// into ARTIFACT_DIR.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, waitFor } from './browser.mjs';
import { startDevhub } from './devhub.mjs';

const shots = process.argv[2];
if (shots) mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const esc = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const storedToken = (page) => page.evaluate(() => localStorage.getItem('kelvo.token'));
const shellShown = async (page) => (await page.locator('nav.nav').count()) > 0;
const main = (page) => page.locator('.page');
const rows = (page) => main(page).locator('.row');
const rowTitles = (page) =>
  main(page)
    .locator('.row .title')
    .allTextContents()
    .then((l) => l.map((t) => t.trim()));
const heroText = (page) =>
  main(page)
    .locator('h1')
    .first()
    .textContent()
    .then((t) => t.trim());
const rowOf = (page, title) =>
  main(page).locator('.row', { has: page.locator('.title', { hasText: new RegExp(`^\\s*${esc(title)}\\s*$`) }) });
const navPlaylist = (page, name) =>
  page.locator('nav.nav .playlist', { has: page.locator('.pl-name', { hasText: new RegExp(`^${esc(name)}$`) }) });

// Waits until every picture in the viewport has loaded (or been replaced by its placeholder).
async function picturesSettled(page) {
  await waitFor('the pictures', () =>
    page.evaluate(() =>
      [...document.images].every((img) => {
        const r = img.getBoundingClientRect();
        const visible = r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth;
        return !visible || img.complete;
      }),
    ),
  );
}

async function screenshot(page, name) {
  if (!shots) return;
  await picturesSettled(page);
  await page.screenshot({ path: join(shots, name) });
}

// A long list as a user reads it: the page area scrolled from top to bottom, the titles of the
// rows met on the way placed by their numbers (only the rows near the view are in the document,
// so a gap in the numbering leaves a hole). The page area goes back to its top.
async function listed(page) {
  const seen = await page.evaluate(async () => {
    const panel = document.querySelector('main.panel');
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const seen = {};
    for (let y = 0; ; y += panel.clientHeight / 2) {
      panel.scrollTop = y;
      await frame();
      for (const row of panel.querySelectorAll('.page .row')) {
        seen[row.querySelector('.num')?.textContent ?? 0] = row.querySelector('.title').textContent.trim();
      }
      if (panel.scrollTop + panel.clientHeight >= panel.scrollHeight - 1) break;
    }
    panel.scrollTop = 0;
    await frame();
    return seen;
  });
  const titles = [];
  for (const [n, title] of Object.entries(seen)) titles[Number(n) - 1] = title;
  return Array.from(titles);
}

// Scrolls the page area until a row of that title is drawn.
async function reveal(page, title) {
  await page.evaluate(async (title) => {
    const panel = document.querySelector('main.panel');
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const drawn = () => [...panel.querySelectorAll('.page .row .title')].some((t) => t.textContent.trim() === title);
    for (let y = 0; !drawn() && y < panel.scrollHeight; y += panel.clientHeight / 2) {
      panel.scrollTop = y;
      await frame();
    }
  }, title);
}

const tabOn = (page) => main(page).locator('.tab.on').textContent();
const cardTitles = (page) => main(page).locator('.card .title').allTextContents();
const cardOf = (page, title) =>
  main(page).locator('.card', { has: page.locator('.title', { hasText: new RegExp(`^${esc(title)}$`) }) });
const distinct = (list) => [...new Set(list)];
const sameSet = (got, want, what) => assert.deepEqual([...got].sort(), [...want].sort(), what);

let failed = false;

// Runs a group of checks, one after another, with its own devhub and browser; the groups run at the
// same time, each against its own service state and record of calls.
async function harness(run, args = []) {
  const hub = await startDevhub({ args });
  let browser = null;
  try {
    // The build's test device token, as devhub announces it.
    const testToken = /device token "([^"]+)"/.exec(hub.log())?.[1];
    assert.ok(testToken, `no test token in the devhub log:\n${hub.log()}`);
    // Plain loopback address: "localhost" would make the page take itself for the desktop shell.
    const base = hub.base;
    assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/);

    // The API as a second device would use it, with the test token.
    async function api(method, path, body) {
      const res = await fetch(`${base}/api${path}`, {
        method,
        headers: {
          Authorization: `Bearer ${testToken}`,
          ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    }

    // What devhub recorded of the API calls whose path starts with the prefix (method optional).
    async function calls(prefix, method) {
      const list = await hub.seam('GET', `/__devhub/calls?path=${encodeURIComponent(prefix)}`);
      return method ? list.filter((c) => c.method === method) : list;
    }
    const called = (prefix, method) => async () => (await calls(prefix, method)).length > 0;

    const library = await api('GET', '/library/tracks');
    const byId = new Map(library.map((t) => [t.id, t]));
    const titles = (ids) => ids.map((id) => byId.get(id).title);
    const browsable = () => library.filter((t) => !t.origin);
    const expectArtists = () => distinct(browsable().map((t) => t.album_artist)).sort();
    const expectAlbums = () =>
      distinct(
        browsable()
          .filter((t) => t.album)
          .map((t) => t.album),
      ).sort();
    // The albums of an album artist, as its page lists them.
    const albumsOf = (name) =>
      distinct(
        browsable()
          .filter((t) => t.album_artist === name && t.album)
          .map((t) => t.album),
      );
    const twoDiscs = (() => {
      const discs = new Map();
      for (const t of browsable()) if ((t.disc_no ?? 1) > 1) discs.set(t.album, t);
      const t = [...discs.values()][0];
      assert.ok(t, 'the library has no album of two discs');
      return { albumArtist: t.album_artist, album: t.album };
    })();
    const albumOrder = ({ albumArtist, album }) =>
      browsable()
        .filter((t) => t.album_artist === albumArtist && t.album === album)
        .sort((a, b) => (a.disc_no ?? 0) - (b.disc_no ?? 0) || (a.track_no ?? 0) - (b.track_no ?? 0))
        .map((t) => t.title);

    const playlists = await api('GET', '/playlists');

    browser = await launchBrowser();
    async function check(name, fn) {
      await hub.seam('DELETE', '/__devhub/calls');
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: 1280, height: 840 });
      const started = Date.now();
      try {
        await fn(page);
        console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
      } catch (e) {
        failed = true;
        console.log(`not ok - ${name}\n${e.stack}`);
        const shot = `failed-${name.replace(/\W+/g, '-')}.png`;
        if (shots) await page.screenshot({ path: join(shots, shot) }).catch(() => {});
      } finally {
        await page.evaluate(() => localStorage.clear()).catch(() => {});
        await page.close();
        await hub.seam('DELETE', '/__devhub/faults');
        await hub.seam('POST', '/__devhub/enrolment', { open: true });
      }
    }

    async function signIn(page, view) {
      const query = new URLSearchParams({ tok: testToken });
      if (view !== undefined) query.set('view', view);
      await page.goto(`${base}/?${query}`);
      await waitFor('the shell', () => shellShown(page));
      // The library arrives after the shell shows; the counts in the navigation say it is there.
      await page.locator('nav.nav .playlist').first().waitFor();
    }

    await run({
      hub,
      base,
      testToken,
      api,
      calls,
      called,
      library,
      byId,
      titles,
      browsable,
      playlists,
      check,
      signIn,
      expectArtists,
      expectAlbums,
      albumsOf,
      twoDiscs,
      albumOrder,
    });
  } finally {
    if (browser) await browser.close();
    await hub.stop();
  }
}

// Sign-in with a token and the unreachable screen.
async function sessions({ hub, base, testToken, api, calls, called, byId, check, signIn }) {
  // --- sign-in -----------------------------------------------------------------------------------

  await check('the test token in the address is swapped for a device token of its own', async (page) => {
    const names = [];
    // The query form, then the fragment form over the same installation.
    for (const address of [`/?tok=${testToken}`, `/#tok=${encodeURIComponent(testToken)}`]) {
      await hub.seam('DELETE', '/__devhub/calls');
      await page.goto('about:blank'); // a new fragment alone would not load the page again
      await page.goto(base + address);
      await waitFor('the shell', () => shellShown(page));
      await page.locator('nav.nav .playlist').first().waitFor();
      const url = new URL(page.url());
      assert.equal(url.search + url.hash, '', `${address} stayed in the address`);
      const token = await storedToken(page);
      assert.ok(token && token !== testToken, `the stored token is still ${token}`);

      const [rotate] = await calls('/auth/rotate', 'POST');
      assert.match(rotate.body.device_name, /^Desktop · \S+ · [0-9a-z]{4}$/);
      assert.equal(rotate.token_ok, true);
      names.push(rotate.body.device_name);
      // Verification, loads and the event stream all travel with the new token.
      await waitFor('the event stream', called('/events', 'GET'));
      for (const path of ['/auth/verify', '/library/tracks', '/playlists', '/events', '/notifications']) {
        const list = await calls(path);
        assert.ok(list.length > 0, `no call of ${path}`);
        assert.ok(
          list.every((c) => c.auth === 'bearer' && c.token_ok),
          `${path} went without the device token`,
        );
      }
    }
    assert.equal(names[1], names[0], 'the installation got a new id');

    assert.equal((await page.locator('nav.nav .account .who').textContent()).trim(), 'demo');
    assert.equal((await page.locator('nav.nav .account .avatar').textContent()).trim(), 'D');
    await page.locator('h1.greeting').waitFor();
    // Recently played, with the signed artwork devhub accepted (a refused picture shows a note).
    const recent = (await api('GET', '/play-events/recent?limit=60')).filter((p) => p.is_counted_play);
    const firstTitle = byId.get(recent[0].track_id).title;
    await main(page).locator('.card .title').first().waitFor();
    assert.equal((await main(page).locator('.card .title').first().textContent()).trim(), firstTitle);
    await picturesSettled(page);
    const pictures = await main(page)
      .locator('.card img')
      .evaluateAll((l) => l.filter((img) => img.getBoundingClientRect().top < innerHeight).map((img) => img.naturalWidth));
    assert.ok(pictures.length >= 5 && pictures.every((w) => w > 0), `pictures not loaded: ${pictures}`);
    assert.equal(await main(page).getByText('♪').count(), 0);
    await screenshot(page, 'home.png');
  });

  await check('typing a token: a refused one is named, a good one connects', async (page) => {
    await page.goto(`${base}/`);
    await page.getByText('Paste a device token to connect.').waitFor();
    assert.equal((await calls('/')).length, 0, 'start-up without a token sent something');
    const field = page.getByPlaceholder('Device token');
    await field.fill('not-a-token');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByText('Could not connect — check the token.').waitFor();
    assert.equal((await calls('/auth/verify'))[0].token_ok, false);
    // A good token while the service is down: a message, and the token stays for the next try.
    await hub.seam('POST', '/__devhub/faults', { path: '/auth/verify', status: 503, times: 1 });
    await field.fill(testToken);
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByText("Can't reach the server — try again in a moment.").waitFor();
    assert.equal(await storedToken(page), testToken);

    await field.fill(`  ${testToken}  `);
    await field.press('Enter');
    await waitFor('the shell', () => shellShown(page));
    assert.equal(await storedToken(page), testToken);
  });

  await check('the unreachable screen while the API fails clears when it comes back', async (page) => {
    await hub.seam('POST', '/__devhub/faults', { path: '*', status: 502 });
    await page.goto(`${base}/?tok=${testToken}`);
    await page.getByText("Can't reach the server — reconnecting…").waitFor();
    await page.getByText("You're still signed in; this will clear on its own when the server is back.").waitFor();
    // The failed swap leaves the test token stored; nothing removed it.
    assert.equal(await storedToken(page), testToken);
    assert.ok((await calls('/auth/rotate')).length === 1);
    // "Retry now" while still down keeps the screen.
    const before = (await calls('/auth/verify')).length;
    await page.getByRole('button', { name: 'Retry now' }).click();
    await waitFor('the retry', async () => (await calls('/auth/verify')).length > before);
    await page.getByText("Can't reach the server — reconnecting…").waitFor();

    await hub.seam('DELETE', '/__devhub/calls');
    await hub.seam('DELETE', '/__devhub/faults');
    await waitFor('the shell after the 5 s retry', () => shellShown(page));
    await page.locator('nav.nav .playlist').first().waitFor();
    assert.equal(await storedToken(page), testToken);
    // The signed-in services start as after any sign-in.
    await waitFor('the event stream', called('/events', 'GET'));
    await waitFor('the notifications', called('/notifications', 'GET'));
  });

  await check('"Retry now" answered 401 ends the session', async (page) => {
    // The page's clock stands still, so the 5 s poll cannot answer before the button does.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await hub.seam('POST', '/__devhub/faults', { path: '*', status: 502 });
    await page.goto(`${base}/?tok=${testToken}`);
    await page.getByText("Can't reach the server — reconnecting…").waitFor();
    await hub.seam('DELETE', '/__devhub/faults');
    await hub.seam('POST', '/__devhub/faults', { path: '/auth/verify', status: 401 });
    await page.getByRole('button', { name: 'Retry now' }).click();
    await page.getByText('Sign in again.', { exact: true }).waitFor();
    await page.getByPlaceholder('Device token').waitFor();
    assert.equal(await storedToken(page), null);
  });

  await check('a token the service refuses at start ends the session', async (page) => {
    await page.goto(`${base}/?tok=stale-token`);
    await page.getByText('Your session ended — sign in again.').waitFor();
    assert.equal(await storedToken(page), null);
    const [verify] = await calls('/auth/verify');
    assert.equal(verify.token_ok, false);
    assert.equal((await calls('/events')).length, 0);
  });

  await check("the service's accent colours the page; a colour that is not one is ignored", async (page) => {
    const avatar = () => page.locator('nav.nav .account .avatar').evaluate((el) => getComputedStyle(el).backgroundColor);
    const accent = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--accent'));
    await api('PUT', '/me/preferences', { preferences: { accent: '#3FA7D6' } });
    await signIn(page);
    await waitFor('the accent', async () => (await accent()) === '#3FA7D6');
    assert.equal(await avatar(), 'rgb(63, 167, 214)');
    assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.accent')), '#3FA7D6');

    await api('PUT', '/me/preferences', { preferences: { accent: 'teal' } });
    await page.reload();
    await waitFor('the shell', () => shellShown(page));
    await waitFor('two loads of the preferences', async () => (await calls('/me/preferences', 'GET')).length === 2);
    assert.equal(await accent(), '#3FA7D6');
    assert.equal(await avatar(), 'rgb(63, 167, 214)');
    await api('PUT', '/me/preferences', { preferences: { accent: '#ffb1cf' } });
  });
}

// Enrolment through the owner.
async function enrolment({ hub, base, testToken, calls, check }) {
  async function askForAccess(page, username, deviceName) {
    await page.goto(`${base}/`);
    await page.getByRole('button', { name: 'Request access' }).click();
    await page.getByPlaceholder('Your username').fill(username);
    if (deviceName !== undefined) await page.getByPlaceholder("This device's name").fill(deviceName);
    await page.getByRole('button', { name: 'Request access' }).click();
  }
  // The access request devhub holds for the code the page shows.
  async function pendingRequest(page) {
    await page.getByText('Waiting for the owner to approve…').waitFor();
    const code = (await page.locator('.code').textContent()).trim();
    const list = await hub.seam('GET', '/__devhub/device-requests');
    const request = list.find((r) => r.code === code && r.state === 'pending');
    assert.ok(request, `no pending request with the code ${code}: ${JSON.stringify(list)}`);
    return request;
  }

  await check('enrolment approved through the owner: the sign-in screen closes', async (page) => {
    const long = 'Study desk '.repeat(8); // 88 characters
    await askForAccess(page, ' demo ', long);
    const request = await pendingRequest(page);
    assert.equal(request.username, 'demo');
    assert.equal(request.device_name, long.trim().slice(0, 60));
    await hub.seam('POST', `/__devhub/device-requests/${request.id}/approve`);
    await waitFor('the shell after approval', () => shellShown(page));
    const token = await storedToken(page);
    assert.ok(token && token !== testToken);
    const [verify] = await calls('/auth/verify');
    assert.equal(verify.token_ok, true);
    assert.equal((await calls('/auth/rotate')).length, 0, 'an enrolled token was rotated');
  });

  await check('enrolment refused: closed for a stranger or while closed, and a declined request', async (page) => {
    for (const { username, open } of [
      { username: 'stranger', open: true },
      { username: 'demo', open: false },
    ]) {
      await hub.seam('POST', '/__devhub/enrolment', { open });
      await askForAccess(page, username);
      await page.getByText("Enrollment isn't open for that name.").waitFor();
      const [sent] = await calls('/device-requests', 'POST');
      assert.equal(sent.body.username, username);
      assert.equal(sent.body.device_name, 'Desktop');
      await page.getByRole('button', { name: 'Try again' }).click();
      await page.getByPlaceholder('Your username').waitFor();
      await hub.seam('DELETE', '/__devhub/calls');
    }
    await hub.seam('POST', '/__devhub/enrolment', { open: true });
    await askForAccess(page, 'demo', '   ');
    const request = await pendingRequest(page);
    assert.equal(request.device_name, 'Desktop');
    await hub.seam('POST', `/__devhub/device-requests/${request.id}/deny`);
    await page.getByText('That request was declined.').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByText('Request access — the owner approves it on their phone.').waitFor();
    assert.equal(await storedToken(page), null);
  });

  for (const { status, message } of [
    { status: 401, message: 'Approved, but the token was rejected.' },
    { status: 502, message: 'Approved — but the server is unreachable. Try again.' },
  ]) {
    await check(`enrolment approved but the verification answers ${status}`, async (page) => {
      await askForAccess(page, 'demo');
      const request = await pendingRequest(page);
      await hub.seam('POST', '/__devhub/faults', { path: '/auth/verify', status, times: 1 });
      await hub.seam('POST', `/__devhub/device-requests/${request.id}/approve`);
      await page.getByText(message).waitFor();
      // Back on the request form, which still holds the name.
      assert.equal(await page.getByPlaceholder('Your username').inputValue(), 'demo');
      assert.equal(await shellShown(page), false);
    });
  }
}

// Deep links.
async function deepLinks(t) {
  const { browsable, playlists, check, signIn, expectArtists, expectAlbums, albumsOf, twoDiscs, albumOrder } = t;
  const lateNight = playlists.find((p) => p.name === 'Late Night');

  const links = [
    [
      'artists',
      async (page) => {
        assert.equal(await tabOn(page), 'Artists');
        sameSet(await cardTitles(page), expectArtists(), 'artist cards');
        assert.equal(await page.locator('nav.nav .item.active .label').textContent(), 'Your Library');
      },
    ],
    [
      'albums',
      async (page) => {
        assert.equal(await tabOn(page), 'Albums');
        sameSet(await cardTitles(page), expectAlbums(), 'album cards');
      },
    ],
    [
      'songs',
      async (page) => {
        assert.equal(await tabOn(page), 'Songs');
        assert.deepEqual(
          await listed(page),
          browsable().map((t) => t.title),
        );
      },
    ],
    [
      'favorites',
      async (page) => {
        assert.equal(await tabOn(page), 'Favorites');
        assert.deepEqual(
          await listed(page),
          browsable()
            .filter((t) => t.state === 'favorited')
            .map((t) => t.title),
        );
      },
    ],
    [
      `album:${twoDiscs.albumArtist}::${twoDiscs.album}`,
      async (page) => {
        assert.equal(await heroText(page), twoDiscs.album);
        assert.deepEqual(await rowTitles(page), albumOrder(twoDiscs));
      },
    ],
    [
      'artist:Café Noir',
      async (page) => {
        assert.equal(await heroText(page), 'Café Noir');
        sameSet(await cardTitles(page), albumsOf('Café Noir'));
      },
    ],
    [
      'playlist:Late Night',
      async (page) => {
        assert.equal(await heroText(page), 'Late Night');
        await waitFor('the entries', async () => (await rows(page).count()) === lateNight.track_count);
        assert.equal(
          await navPlaylist(page, 'Late Night')
            .getAttribute('class')
            .then((c) => c.includes('active')),
          true,
        );
      },
    ],
    [
      'get:Hollow Pine',
      async (page) => {
        assert.equal(await heroText(page), 'Get');
        assert.equal(await main(page).locator('.search input').inputValue(), 'Hollow Pine');
      },
    ],
    ['notifications', async (page) => assert.equal(await heroText(page), 'Notifications')],
    ['settings', async (page) => assert.equal(await heroText(page), 'Settings')],
    // A playlist nobody has, or a view no link leads to, stays on the home page.
    ['playlist:No Such List', async (page) => page.locator('h1.greeting').waitFor()],
    ['stats', async (page) => page.locator('h1.greeting').waitFor()],
  ];
  await check('deep links open their view and leave the bare address', async (page) => {
    for (const [view, expect] of links) {
      await signIn(page, view);
      try {
        await main(page).locator('h1').first().waitFor();
        await expect(page);
        assert.equal(new URL(page.url()).search, '');
      } catch (e) {
        e.message = `view=${view}: ${e.message}`;
        throw e;
      }
      await page.evaluate(() => localStorage.clear());
    }
  });
}

// Library tabs and search.
async function libraryBrowsing(t) {
  const { library, browsable, check, signIn, expectArtists, expectAlbums, albumsOf, albumOrder } = t;
  await check('library tabs and their cards lead to artists and albums and back', async (page) => {
    await signIn(page);
    await page.locator('nav.nav .item', { hasText: 'Your Library' }).click();
    assert.equal(await tabOn(page), 'Artists');
    await main(page).locator('.card').first().waitFor();
    await screenshot(page, 'library.png');

    const tab = (name) => main(page).locator('.tab', { hasText: new RegExp(`^${name}$`) });
    await tab('Songs').click();
    assert.deepEqual(
      await listed(page),
      browsable().map((t) => t.title),
    );
    await tab('Favorites').click();
    assert.deepEqual(
      await listed(page),
      browsable()
        .filter((t) => t.state === 'favorited')
        .map((t) => t.title),
    );
    await tab('Albums').click();
    sameSet(await cardTitles(page), expectAlbums(), 'album cards');

    // An album with a year, opened from its card.
    const dated = browsable().find((t) => t.album && t.year);
    const album = { albumArtist: dated.album_artist, album: dated.album };
    await cardOf(page, album.album).click();
    assert.equal(await heroText(page), album.album);
    assert.deepEqual(await rowTitles(page), albumOrder(album));
    const seconds = browsable()
      .filter((t) => t.album_artist === album.albumArtist && t.album === album.album)
      .reduce((sum, t) => sum + t.duration_sec, 0);
    const minutes = Math.round(seconds / 60);
    assert.equal(
      (await main(page).locator('.meta').textContent()).trim(),
      `${album.albumArtist} · ${dated.year} · ${albumOrder(album).length} songs · ${minutes} min`,
    );
    await screenshot(page, 'album.png');
    await page.getByRole('button', { name: '‹ Back' }).click();
    assert.equal(await tabOn(page), 'Albums');

    await tab('Artists').click();
    const artist = expectArtists().find((name) => albumsOf(name).length > 1);
    await cardOf(page, artist).click();
    assert.equal(await heroText(page), artist);
    sameSet(await cardTitles(page), albumsOf(artist));

    // The tab order is the user's and outlives the page.
    await page.locator('nav.nav .item', { hasText: 'Your Library' }).click();
    const tabNames = () =>
      main(page)
        .locator('.tab:not(.reorder)')
        .allTextContents()
        .then((l) => l.map((t) => t.trim()));
    assert.deepEqual(await tabNames(), ['Artists', 'Albums', 'Songs', 'Favorites', 'Audiobooks']);
    await page.getByTitle('Reorder tabs').click();
    const dialog = page.getByRole('dialog', { name: 'Reorder tabs' });
    const line = (name) => dialog.locator('li', { hasText: name });
    assert.equal(await line('Artists').getByTitle('Move up').isDisabled(), true);
    await line('Songs').getByTitle('Move up').click();
    await line('Songs').getByTitle('Move up').click();
    await dialog.getByRole('button', { name: 'Done' }).click();
    const moved = ['Songs', 'Artists', 'Albums', 'Favorites', 'Audiobooks'];
    assert.deepEqual(await tabNames(), moved);
    await page.reload();
    await waitFor('the shell', () => shellShown(page));
    await page.locator('nav.nav .item', { hasText: 'Your Library' }).click();
    assert.deepEqual(await tabNames(), moved);
    assert.equal(await tabOn(page), 'Artists');
  });

  await check('library search: word starts, accents, several words, and only browsable songs', async (page) => {
    await signIn(page, 'artists');
    const field = page.getByPlaceholder('Search your library');
    const songs = browsable();
    assert.ok(
      library.some((t) => t.origin && t.album === 'Pinewood'),
      'the discovery album is missing',
    );
    const cases = [
      ['morning', songs.filter((t) => /\bMorning\b/.test(t.title))],
      ['  CAFE   noir ', songs.filter((t) => t.artist === 'Café Noir' || t.album_artist === 'Café Noir')],
      ['aurora static', songs.filter((t) => t.album_artist === 'Aurora Fields' && t.album === 'Northern Static')],
      ['orning', []], // inside a word
      ['pinewood', []], // only discovery picks have it
    ];
    for (const [query, want] of cases) {
      await field.fill(query);
      if (want.length === 0) await main(page).getByText('No results.').waitFor();
      else await waitFor(`results of "${query}"`, async () => (await listed(page)).length === want.length);
      assert.deepEqual(
        await listed(page),
        want.map((t) => t.title),
        `results of "${query}"`,
      );
      assert.equal(await main(page).locator('.tab').count(), 0);
    }
    await page.getByTitle('Clear', { exact: true }).click();
    assert.equal(await field.inputValue(), '');
    assert.equal(await tabOn(page), 'Artists');
  });
}

// Playlist reordering and editing, ratings.
async function playlistsAndRatings({ hub, api, calls, called, titles, browsable, playlists, check, signIn }) {
  // --- playlists ---------------------------------------------------------------------------------

  await check('dragging a playlist row reorders it and sends every id in the new order', async (page) => {
    const list = playlists.find((p) => p.name === 'Morning Sines');
    const order = async () =>
      (await api('GET', `/playlists/${list.id}`)).sort((a, b) => a.position - b.position).map((e) => e.track_id);
    const before = await order();
    await signIn(page);
    await navPlaylist(page, 'Morning Sines').click();
    await waitFor('the entries', async () => (await rows(page).count()) === before.length);
    assert.deepEqual(await rowTitles(page), titles(before));
    await screenshot(page, 'playlist.png');

    const drags = main(page).locator('.drag');
    // A drop on the row itself changes nothing and sends nothing.
    await drags.nth(1).dragTo(drags.nth(1), { sourcePosition: { x: 300, y: 10 }, targetPosition: { x: 500, y: 30 } });
    // The first row dropped on the third: b, c, a, d, ...
    await drags.nth(0).dragTo(drags.nth(2));
    const want = [before[1], before[2], before[0], ...before.slice(3)];
    await waitFor('the reorder call', called(`/playlists/${list.id}/tracks`, 'PUT'));
    const puts = await calls(`/playlists/${list.id}/tracks`, 'PUT');
    assert.equal(puts.length, 1, 'the drop on itself was sent');
    assert.deepEqual(puts[0].body.track_ids, want);
    assert.deepEqual(await rowTitles(page), titles(want));
    assert.equal(await main(page).locator('.drag.over, .drag.dragging').count(), 0);
    assert.deepEqual(await order(), want);
    // A new page load shows the order the service keeps.
    await page.reload();
    await navPlaylist(page, 'Morning Sines').click();
    await waitFor('the entries', async () => (await rows(page).count()) === want.length);
    assert.deepEqual(await rowTitles(page), titles(want));
    // Reordered on another device: the service's "playlist" event reloads the rows shown.
    const reversed = [...want].reverse();
    await api('PUT', `/playlists/${list.id}/tracks`, { track_ids: reversed });
    await waitFor(
      'the rows in the other order',
      async () => JSON.stringify(await rowTitles(page)) === JSON.stringify(titles(reversed)),
    );

    // The discovery playlist: the service's reasons under the titles, no dragging, no removal.
    await navPlaylist(page, 'Discovery Weekly').click();
    await main(page).getByText('fresh picks every Monday', { exact: false }).waitFor();
    const { picks } = await api('GET', '/discovery/current');
    const weekly = playlists.find((p) => p.name === 'Discovery Weekly');
    const picked = (await api('GET', `/playlists/${weekly.id}`)).sort((a, b) => a.position - b.position);
    const reasonOf = new Map(picks.map((p) => [p.track_id, p.reason]));
    await waitFor('the picks', async () => (await rows(page).count()) === picked.length);
    const reasons = await main(page).locator('.row .reason').allTextContents();
    assert.deepEqual(
      reasons.map((r) => r.trim()),
      picked.map((e) => reasonOf.get(e.track_id)),
    );
    assert.equal(await main(page).locator('[draggable="true"]').count(), 0);
    await rows(page).first().getByTitle('More').click();
    await page.getByRole('menuitem', { name: 'Play next' }).waitFor();
    assert.equal(await page.getByRole('menuitem', { name: 'Remove from this playlist' }).count(), 0);
  });

  await check('a playlist is created from a track menu, added to, renamed and deleted', async (page) => {
    await signIn(page, 'songs');
    const [first, second] = [browsable()[1], browsable()[4]];
    const addThrough = async (track) => {
      await rowOf(page, track.title).getByTitle('More').click();
      await page.getByRole('menuitem', { name: 'Add to playlist…' }).click();
      await page.getByRole('dialog', { name: 'Add to playlist' }).waitFor();
    };

    await addThrough(first);
    const dialog = page.getByRole('dialog', { name: 'Add to playlist' });
    const choices = await dialog.locator('.choice .name').allTextContents();
    assert.deepEqual(
      choices,
      playlists.filter((p) => p.name !== 'Discovery Weekly').map((p) => p.name),
    );
    await dialog.getByPlaceholder('New playlist name').fill('  Test Mix  ');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await dialog.waitFor({ state: 'detached' });
    const [created] = await calls('/playlists', 'POST').then((l) => l.filter((c) => c.path === '/playlists'));
    assert.deepEqual(created.body, { name: 'Test Mix' });
    const mine = (await api('GET', '/playlists')).find((p) => p.name === 'Test Mix');
    assert.ok(mine, 'devhub has no "Test Mix"');
    const [added] = await calls(`/playlists/${mine.id}/tracks`, 'POST');
    assert.deepEqual(added.body, { track_ids: [first.id] });
    await navPlaylist(page, 'Test Mix').getByText('Playlist · 1 song').waitFor();

    await addThrough(second);
    await dialog.locator('.choice', { hasText: 'Test Mix' }).click();
    await dialog.waitFor({ state: 'detached' });
    await navPlaylist(page, 'Test Mix').getByText('Playlist · 2 songs').waitFor();

    // Removing a row from the playlist shown, through its track menu.
    const third = browsable()[7];
    await addThrough(third);
    await dialog.locator('.choice', { hasText: 'Test Mix' }).click();
    await dialog.waitFor({ state: 'detached' });
    await navPlaylist(page, 'Test Mix').click();
    await waitFor('the entries', async () => (await rows(page).count()) === 3);
    await rowOf(page, third.title).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Remove from this playlist' }).click();
    await waitFor('the row gone', async () => (await rows(page).count()) === 2);
    assert.deepEqual(await rowTitles(page), [first.title, second.title]);
    assert.equal((await calls(`/playlists/${mine.id}/tracks/${third.id}`, 'DELETE')).length, 1);
    await navPlaylist(page, 'Test Mix').getByText('Playlist · 2 songs').waitFor();
    // Rows outside a playlist offer no removal.
    await page.locator('nav.nav .item', { hasText: 'Your Library' }).click();
    await main(page)
      .locator('.tab', { hasText: /^Songs$/ })
      .click();
    await rowOf(page, third.title).getByTitle('More').click();
    await page.getByRole('menuitem', { name: 'Play next' }).waitFor();
    assert.equal(await page.getByRole('menuitem', { name: 'Remove from this playlist' }).count(), 0);
    await page.mouse.click(10, 830); // the backdrop closes the menu
    await page.getByRole('menuitem').first().waitFor({ state: 'detached' });

    // Rename through the right-click dialog, which opens filled with the name.
    await navPlaylist(page, 'Test Mix').click({ button: 'right' });
    const manage = page.getByRole('dialog', { name: 'Playlist', exact: true });
    const name = manage.getByPlaceholder('Playlist name');
    await waitFor('the name in the field', async () => (await name.inputValue()) === 'Test Mix');
    assert.equal(await manage.getByRole('button', { name: 'Rename' }).isDisabled(), true);
    await name.fill('Renamed Mix ');
    await manage.getByRole('button', { name: 'Rename' }).click();
    await manage.waitFor({ state: 'detached' });
    const [patch] = await calls(`/playlists/${mine.id}`, 'PATCH');
    assert.deepEqual(patch.body, { name: 'Renamed Mix' });
    await navPlaylist(page, 'Renamed Mix').waitFor();

    // Delete the playlist that is shown: the first click only arms the button.
    await navPlaylist(page, 'Renamed Mix').click();
    await waitFor('the entries', async () => (await rows(page).count()) === 2);
    assert.deepEqual(await rowTitles(page), [first.title, second.title]);
    await navPlaylist(page, 'Renamed Mix').click({ button: 'right' });
    await manage.getByRole('button', { name: 'Delete playlist' }).click();
    await manage.getByRole('button', { name: 'Really delete?' }).waitFor();
    const deletes = async () =>
      (await calls(`/playlists/${mine.id}`, 'DELETE')).filter((c) => c.path === `/playlists/${mine.id}`);
    assert.equal((await deletes()).length, 0);
    await manage.getByRole('button', { name: 'Really delete?' }).click();
    await manage.waitFor({ state: 'detached' });
    await page.locator('h1.greeting').waitFor();
    assert.equal((await deletes()).length, 1);
    assert.equal(await navPlaylist(page, 'Renamed Mix').count(), 0);
    assert.ok(!(await api('GET', '/playlists')).some((p) => p.id === mine.id));

    // "Discovery Weekly" has no such dialog.
    await navPlaylist(page, 'Discovery Weekly').click({ button: 'right' });
    assert.equal(await manage.count(), 0);
  });

  // --- ratings -----------------------------------------------------------------------------------

  await check('a rating shows on every row of that track, from this page or another device', async (page) => {
    const pick = (state) => browsable().find((t) => t.state === state && t.album);
    const cases = [
      { track: pick('neutral'), click: 'favorited' },
      { track: pick('favorited'), click: 'neutral' },
      { track: pick('disliked'), click: 'favorited' }, // the thumb makes a disliked song a favourite
    ];
    // A playlist holding each of them twice, so two rows on one page show the same track.
    const ids = cases.flatMap((c) => [c.track.id, c.track.id]);
    const { id: listId } = await api('POST', '/playlists', { name: 'Twice Over' });
    await api('POST', `/playlists/${listId}/tracks`, { track_ids: ids });

    const favOn = (title) =>
      rowOf(page, title)
        .locator('.fav')
        .evaluateAll((l) => l.map((b) => b.classList.contains('on')));
    const shows = (track, on, count) => async () => {
      const got = await favOn(track.title);
      return got.length === count && got.every((b) => b === on);
    };
    const tab = (name) => main(page).locator('.tab', { hasText: new RegExp(`^${name}$`) });

    await signIn(page);
    for (const { track, click } of cases) {
      await navPlaylist(page, 'Twice Over').click();
      await waitFor('the entries', async () => (await rows(page).count()) === ids.length);
      await rowOf(page, track.title).first().getByTitle('Favorite').click();
      // Both rows of the playlist flip at once.
      await waitFor(`both rows of ${track.title}`, shows(track, click === 'favorited', 2));
      await waitFor('the rating call', called(`/track/${track.id}/rate`, 'POST'));
      const [rate] = await calls(`/track/${track.id}/rate`, 'POST');
      assert.deepEqual(rate.body, { state: click });
      const [now] = (await api('GET', '/library/tracks')).filter((t) => t.id === track.id);
      assert.equal(now.state, click);
      // The library's lists show it too: the Songs tab, the album page, the search results.
      const on = click === 'favorited';
      await page.locator('nav.nav .item', { hasText: 'Your Library' }).click();
      await tab('Songs').click();
      await reveal(page, track.title);
      await waitFor(`${track.title} on the Songs tab`, shows(track, on, 1));
      await tab('Albums').click();
      await cardOf(page, track.album).filter({ hasText: track.album_artist }).click();
      assert.equal(await heroText(page), track.album);
      await waitFor(`${track.title} on its album page`, shows(track, on, 1));
      await page.getByRole('button', { name: '‹ Back' }).click();
      await page.getByPlaceholder('Search your library').fill(track.title);
      await waitFor(`${track.title} in the search results`, shows(track, on, 1));
      await page.getByTitle('Clear', { exact: true }).click();
      await hub.seam('DELETE', '/__devhub/calls');
    }

    // Rated on another device: the service's event reaches every row without a reload.
    const other = cases[0].track; // favourited above
    await navPlaylist(page, 'Twice Over').click();
    await waitFor('the entries', async () => (await rows(page).count()) === ids.length);
    await api('POST', `/track/${other.id}/rate`, { state: 'neutral' });
    await waitFor(`both rows of ${other.title} after the event`, shows(other, false, 2));
    assert.equal(await heroText(page), 'Twice Over');
    await api('DELETE', `/playlists/${listId}`);
  });
}

// A long Songs tab (devhub --tracks): what the user sees as the list scrolls, reloads and resizes.
async function longLists({ hub, browsable, check, signIn, called, expectArtists }) {
  const SONG_ROWS = 2000;
  const songs = () =>
    browsable()
      .slice(0, SONG_ROWS)
      .map((t) => t.title);
  // The rows drawn, with the place each has in the list (in rows from its top), and what fills
  // the view from top to bottom (the row under each point, by number).
  const seen = (page) =>
    page.evaluate(() => {
      const panel = document.querySelector('main.panel');
      const drawn = [...panel.querySelectorAll('.page .row')];
      const list = drawn[0].parentElement.getBoundingClientRect();
      const pitch = drawn[0].getBoundingClientRect().height;
      const view = panel.getBoundingClientRect();
      const under = [];
      for (let y = Math.max(view.top, list.top) + 2; y < Math.min(view.bottom, list.bottom); y += pitch / 2) {
        under.push(
          Number(
            document
              .elementFromPoint(view.left + 60, y)
              ?.closest('.row')
              ?.querySelector('.num')?.textContent,
          ),
        );
      }
      return {
        drawn: drawn.map((r) => ({
          number: Number(r.querySelector('.num').textContent),
          title: r.querySelector('.title').textContent.trim(),
          at: (r.getBoundingClientRect().top - list.top) / pitch,
        })),
        height: list.height / pitch,
        under,
        scrollTop: panel.scrollTop,
      };
    });
  const scrollTo = (page, y) =>
    page.evaluate(async (y) => {
      const panel = document.querySelector('main.panel');
      panel.scrollTop = y === 'end' ? panel.scrollHeight : y;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }, y);
  // Every drawn row stands in its place and shows its own track; the view is filled with
  // consecutive rows; the list is as high as all of its rows.
  const inPlace = (got, what) => {
    const want = songs();
    const near = (a, b) => Math.abs(a - b) < 0.01;
    assert.ok(near(got.height, want.length), `${what}: the list is ${got.height} rows high`);
    for (const r of got.drawn) {
      assert.ok(near(r.at, r.number - 1), `${what}: row ${r.number} stands at ${r.at}`);
      assert.equal(r.title, want[r.number - 1], `${what}: the title of row ${r.number}`);
    }
    assert.ok(
      got.under.length > 3 && got.under.every((n, i) => n >= 1 && (i === 0 || n - got.under[i - 1] <= 1)),
      `${what}: the view shows consecutive rows (${got.under.join(' ')})`,
    );
    assert.ok(got.drawn.length < 120, `${what}: ${got.drawn.length} rows drawn`);
  };

  await check('a long song list shows every row in its place while it scrolls, reloads and resizes', async (page) => {
    assert.ok(browsable().length > SONG_ROWS, 'the library is not long enough');
    await signIn(page, 'songs');
    await main(page).locator('.row').first().waitFor();
    inPlace(await seen(page), 'at the top');
    for (const y of [30_000, 56 * 1234 + 17, 'end']) {
      await scrollTo(page, y);
      inPlace(await seen(page), `scrolled to ${y}`);
    }
    // The end of the list is reachable and ends with row 2,000.
    const end = await seen(page);
    assert.equal(end.under.at(-1), SONG_ROWS);

    // A reload of the library keeps the scroll and the rows in view.
    await scrollTo(page, 56 * 1000);
    const before = await seen(page);
    await hub.seam('DELETE', '/__devhub/calls');
    await hub.seam('POST', '/__devhub/events', { type: 'library' });
    await waitFor('the library reload', called('/library/tracks', 'GET'));
    await sleep(500);
    const after = await seen(page);
    assert.equal(after.scrollTop, before.scrollTop);
    assert.deepEqual(after.under, before.under);
    inPlace(after, 'after a reload');

    // A smaller and a larger window, and larger type that makes every row taller.
    for (const [width, height] of [
      [1000, 600],
      [1280, 1200],
    ]) {
      await page.setViewportSize({ width, height });
      await sleep(200);
      inPlace(await seen(page), `at ${width} x ${height}`);
    }
    await page.evaluate(() => (document.documentElement.style.fontSize = '28px'));
    await sleep(200);
    await scrollTo(page, 90_000);
    const large = await seen(page);
    inPlace(large, 'with larger type');
    assert.ok(large.drawn.length > 0 && large.under[0] > 1000, 'larger type: the view is far down the list');
  });

  await check(
    'a long card grid shows every artist as it scrolls from top to bottom, with few cards drawn at once',
    async (page) => {
      await signIn(page, 'artists');
      await main(page).locator('.card').first().waitFor();
      const { names, drawn } = await page.evaluate(async () => {
        const panel = document.querySelector('main.panel');
        const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const names = [];
        let drawn = 0;
        for (let y = 0; ; y += panel.clientHeight / 2) {
          panel.scrollTop = y;
          await frame();
          const view = panel.getBoundingClientRect();
          const cards = [...panel.querySelectorAll('.page .card')];
          drawn = Math.max(drawn, cards.length);
          // The cards in view.
          for (const c of cards) {
            const r = c.getBoundingClientRect();
            const name = c.querySelector('.title').textContent;
            if (r.bottom > view.top && r.top < view.bottom && !names.includes(name)) names.push(name);
          }
          if (panel.scrollTop + panel.clientHeight >= panel.scrollHeight - 1) break;
        }
        return { names, drawn };
      });
      const want = expectArtists();
      assert.ok(want.length > 100, `only ${want.length} artists`);
      sameSet(names, want, 'artist cards');
      assert.ok(drawn < want.length / 2, `${drawn} of ${want.length} cards drawn at once`);
    },
  );
}

// A stream that fails, the keyboard in the track menu, and signing out while a track plays.
async function playbackEdges({ hub, check, signIn }) {
  const { tracks } = await hub.seam('GET', '/__devhub/library');
  const playable = new Set(['mp3', 'wav', 'flac', 'vorbis_ogg']);
  const song = tracks.find((t) => t.in_library && !t.origin && playable.has(t.format));
  assert.ok(song, 'devhub has a track the browser can play');
  const bar = (page) => page.locator('footer.bar');

  async function playFromSearch(page) {
    await signIn(page, 'songs');
    await page.locator('.top .search input').fill(song.title);
    const row = main(page)
      .locator('.row', { has: page.locator('.title', { hasText: song.title }) })
      .first();
    await row.dblclick();
    await bar(page).locator('.left .title', { hasText: song.title }).waitFor();
    return row;
  }

  await check('a track whose stream fails says so, and Play loads it again once the service is back', async (page) => {
    await hub.seam('POST', '/__devhub/faults', { path: `/stream/${song.id}`, status: 503 });
    await playFromSearch(page);
    const failedLine = bar(page).locator('.left .sub.failed');
    await failedLine.waitFor();
    assert.equal((await failedLine.textContent()).trim(), "Can't play this track — press Play to try again.");
    assert.equal(await bar(page).locator('button[title="Pause"]').count(), 0, 'nothing shows as playing');
    await screenshot(page, 'stream-failed.png');
    await hub.seam('DELETE', '/__devhub/faults');
    await bar(page).locator('button[title="Play"]').click();
    await bar(page).locator('button[title="Pause"]').waitFor();
    await failedLine.waitFor({ state: 'detached' });
    assert.equal((await bar(page).locator('.left .sub').textContent()).trim(), song.artist);
    await screenshot(page, 'stream-recovered.png');
  });

  await check('Escape closes the track menu and gives the focus back to its "More" button', async (page) => {
    await signIn(page, 'songs');
    await page.locator('.top .search input').fill(song.title);
    const more = main(page)
      .locator('.row', { has: page.locator('.title', { hasText: song.title }) })
      .first()
      .locator('button[title="More"]');
    await more.focus();
    await page.keyboard.press('Enter');
    await page.locator('[role="menu"]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[role="menu"]').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('title')), 'More');
  });

  await check('signing out stops playback; signing in again starts from an empty bar', async (page) => {
    await playFromSearch(page);
    await bar(page).locator('button[title="Pause"]').waitFor();
    await page.locator('nav.nav [title="Settings"]').click();
    await page.locator('button', { hasText: 'Sign out' }).click();
    await page.locator('input[placeholder="Device token"]').waitFor();
    await signIn(page);
    assert.equal((await bar(page).locator('.left').textContent()).trim(), '');
    const slider = bar(page).locator('input[aria-label="Seek"]');
    assert.deepEqual([await slider.getAttribute('max'), await slider.inputValue()], ['1', '0']);
    for (const title of ['Previous', 'Play', 'Next']) {
      assert.equal(await bar(page).locator(`button[title="${title}"]`).isDisabled(), true, title);
    }
  });
}

const groups = [
  sessions,
  enrolment,
  deepLinks,
  libraryBrowsing,
  playlistsAndRatings,
  playbackEdges,
  [longLists, ['--tracks', '2500']],
];
// A group that cannot even start fails the run, after the others have finished and cleaned up.
for (const result of await Promise.allSettled(groups.map((g) => (Array.isArray(g) ? harness(...g) : harness(g))))) {
  if (result.status === 'rejected') {
    failed = true;
    console.log(`not ok - a group stopped early\n${result.reason?.stack ?? result.reason}`);
  }
}
process.exit(failed ? 1 : 0);
