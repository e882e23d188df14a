// axe-core over every screen of the built web application in Chromium against devhub on its
// browser road: the sign-in screens, each page and tab, the drill-downs of the Get page, the menus
// and dialogs, the queue column and the full-screen player. Fails on any critical or serious
// violation (the palette's own greys aside, `axe.mjs`).
//   KELVO_DEVHUB=build/bin/kelvo-devhub KELVO_DEVHUB_LIBRARY=build/devhub-test-library \
//     node e2e/a11y-devhub.mjs
// Needs the built page (webui/dist).
import assert from 'node:assert/strict';
import { launchBrowser, waitFor } from './browser.mjs';
import { axeReport } from './axe.mjs';
import { startDevhub } from './devhub.mjs';

const hub = await startDevhub();
const token = /device token "([^"]+)"/.exec(hub.log())?.[1];
let browser;
const report = axeReport();
let failed = false;

// Waits until the pictures in view have loaded, so contrast is judged on what a user sees.
async function settled(page) {
  await waitFor('the pictures', () =>
    page.evaluate(() => [...document.images].every((img) => img.complete || img.getBoundingClientRect().bottom < 0)),
  );
  // Entrance animations (menus, dialogs, badges) end within 0.2 s.
  await page.waitForTimeout(300);
}

async function audit(page, state) {
  await settled(page);
  await report.audit(page, state);
}

async function step(name, fn) {
  try {
    await fn();
  } catch (e) {
    failed = true;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}

const nav = (page, label) => page.locator('nav.nav button', { hasText: label }).first();

try {
  assert.ok(token, `devhub named no device token:\n${hub.log()}`);
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 840 });

  // --- signed out --------------------------------------------------------------------------------
  await step('sign-in screens', async () => {
    await page.goto(hub.base + '/');
    await page.getByPlaceholder('Device token').waitFor();
    await audit(page, 'sign-in: token');
    await page.getByRole('button', { name: 'Request access' }).click();
    await page.getByPlaceholder('Your username').waitFor();
    await audit(page, 'sign-in: request access');
    await page.getByPlaceholder('Your username').fill('demo');
    await page.getByRole('button', { name: 'Request access' }).click();
    await page.getByText('Waiting for the owner to approve…').waitFor();
    await audit(page, 'sign-in: waiting');
  });
  await step('unreachable screen', async () => {
    await hub.seam('POST', '/__devhub/faults', { path: '/auth/verify', status: 503 });
    await page.evaluate((t) => localStorage.setItem('kelvo.token', t), token);
    await page.goto(hub.base + '/');
    await page.getByText("Can't reach the server — reconnecting…").waitFor();
    await audit(page, 'sign-in: unreachable');
    await hub.seam('DELETE', '/__devhub/faults');
  });

  // --- signed in ---------------------------------------------------------------------------------
  await page.goto(`${hub.base}/?tok=${encodeURIComponent(token)}`);
  await page.locator('nav.nav .playlist').first().waitFor();

  await step('home', async () => {
    await page.locator('main h1').first().waitFor();
    await audit(page, 'home');
  });
  await step('library tabs', async () => {
    await nav(page, 'Your Library').click();
    for (const tab of ['Artists', 'Albums', 'Songs', 'Favorites', 'Audiobooks']) {
      await page.locator('.tabs button', { hasText: tab }).click();
      await page.waitForTimeout(200);
      await audit(page, `library: ${tab}`);
    }
    await page.getByPlaceholder('Search your library').fill('a');
    await page.waitForTimeout(300);
    await audit(page, 'library: search results');
    await page.getByPlaceholder('Search your library').fill('');
    await page.locator('.tabs button[title="Reorder tabs"], .tabs button[aria-label="Reorder tabs"]').click();
    await page.getByRole('heading', { name: 'Reorder tabs' }).waitFor();
    await audit(page, 'library: reorder dialog');
    await page.keyboard.press('Escape');
  });
  await step('artist and album pages', async () => {
    await page.locator('.tabs button', { hasText: 'Artists' }).click();
    await page.locator('.card').first().click();
    await page.locator('main h1').first().waitFor();
    await audit(page, 'artist');
    await page.locator('.card').first().click();
    await page.waitForTimeout(300);
    await audit(page, 'album');
  });
  await step('playlists', async () => {
    await page.locator('nav.nav .playlist', { hasText: 'Morning Sines' }).click();
    await page.locator('main .row').first().waitFor();
    await audit(page, 'playlist');
    await page.locator('nav.nav .playlist', { hasText: 'Discovery Weekly' }).click();
    await page.locator('main .row').first().waitFor();
    await audit(page, 'playlist: Discovery Weekly');
  });
  await step('menus and dialogs', async () => {
    await page.locator('main .row').first().click({ button: 'right' });
    await page.locator('[role="menu"]').waitFor();
    await audit(page, 'track menu');
    await page.getByRole('menuitem', { name: 'Add to playlist…' }).click();
    await page.getByRole('heading', { name: 'Add to playlist' }).waitFor();
    await audit(page, 'add to playlist dialog');
    await page.keyboard.press('Escape');
    await page.locator('nav.nav .playlist', { hasText: 'Late Night' }).click({ button: 'right' });
    await page.getByRole('heading', { name: 'Playlist', exact: true }).waitFor();
    await audit(page, 'playlist dialog');
    await page.keyboard.press('Escape');
    await page.locator('main').click({ button: 'right', position: { x: 600, y: 20 } });
    await page.locator('[role="menu"]').waitFor();
    await audit(page, 'app menu');
    await page.keyboard.press('Escape');
  });
  await step('audiobooks', async () => {
    await nav(page, 'Your Library').click();
    await page.locator('.tabs button', { hasText: 'Audiobooks' }).click();
    await page.locator('.card').first().click();
    await page.locator('main h1').first().waitFor();
    await audit(page, 'book author');
    await page.locator('.card').first().click();
    await page.waitForTimeout(500);
    await audit(page, 'book');
  });
  await step('radio', async () => {
    await nav(page, 'Radio').click();
    await page.waitForTimeout(500);
    await audit(page, 'radio');
  });
  await step('get', async () => {
    await nav(page, 'Get').click();
    await page.getByPlaceholder('Song, album, or artist').fill('a');
    await page.locator('.results').waitFor();
    await audit(page, 'get: results');
    await page.locator('.results .row:has(.follow) .link').first().click();
    await page.locator('.drill').waitFor();
    await audit(page, 'get: artist');
    await page.locator('.drill .row .link').first().click();
    await page.locator('.album-head').waitFor();
    await audit(page, 'get: album');
    await page.locator('.modes button', { hasText: 'Books' }).click();
    await page.waitForTimeout(300);
    await audit(page, 'get: books');
    await page.locator('.modes button', { hasText: 'Create' }).click();
    await page.waitForTimeout(300);
    await audit(page, 'get: create');
  });
  await step('notifications, settings, stats, disliked', async () => {
    await nav(page, 'Notifications').click();
    await page.waitForTimeout(500);
    await audit(page, 'notifications');
    await page.locator('nav.nav .account').click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await audit(page, 'settings');
    await page.locator('.line', { hasText: 'Disliked songs' }).getByRole('button').click();
    await page.waitForTimeout(500);
    await audit(page, 'disliked');
    await page.locator('nav.nav .account').click();
    await page.locator('.line', { hasText: 'Listening stats' }).getByRole('button').click();
    await page.waitForTimeout(800);
    await audit(page, 'stats');
  });
  await step('playing: the queue column and the full-screen player', async () => {
    await nav(page, 'Your Library').click();
    await page.locator('.tabs button', { hasText: 'Songs' }).click();
    await page.locator('main .row').first().dblclick();
    await page.locator('.queue-panel').waitFor();
    await page.waitForTimeout(500);
    await audit(page, 'playing: songs with the queue');
    await nav(page, 'Home').click();
    await audit(page, 'playing: home');
    await page.locator('footer button[title="Full screen"]').last().click();
    await page.locator('.fullscreen').waitFor();
    await audit(page, 'full screen');
    await page.locator('.fullscreen button', { hasText: 'Lyrics' }).click();
    await page.waitForTimeout(800);
    await audit(page, 'full screen: lyrics');
  });
} finally {
  if (browser) await browser.close();
  await hub.stop();
}

if (report.finish()) failed = true;
process.exit(failed ? 1 : 0);
