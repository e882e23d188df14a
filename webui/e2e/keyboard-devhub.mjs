// The built web application from the keyboard alone, in Chromium against devhub on its browser
// road: a row played with Enter and paused with Space, the track menu's arrow keys and Space on
// its item, the add-to-playlist dialog holding the focus and giving it back, the Get page's
// check box and tabs, the full-screen player holding the focus and closing on one Escape, a card
// and a row with their focus rings, and a playlist reordered with Alt and the arrow keys.
//   KELVO_DEVHUB=build/bin/kelvo-devhub KELVO_DEVHUB_LIBRARY=build/devhub-test-library \
//     node e2e/keyboard-devhub.mjs [ARTIFACT_DIR]
// Needs the built page (webui/dist). Screenshots of the focused row, card and full-screen player
// go into ARTIFACT_DIR.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { checkRunner, launchBrowser, waitFor } from './browser.mjs';
import { startDevhub } from './devhub.mjs';

const shots = process.argv[2];
if (shots) mkdirSync(shots, { recursive: true });
const TOKEN = process.env.KELVO_TEST_DEVICE_TOKEN ?? 'kelvodemo';

const hub = await startDevhub();
const browser = await launchBrowser();
const checks = checkRunner();
const page = await browser.context.newPage();
await page.setViewportSize({ width: 1280, height: 840 });

const main = () => page.locator('main .page');
const playButton = () => page.locator('footer .tb.play');
const isPlaying = async () => (await playButton().getAttribute('title')) === 'Pause';
const untilPlaying = (on) => waitFor(on ? 'playback' : 'the pause', async () => (await isPlaying()) === on);
// What has the focus: its role, name and the layer it is in.
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      tag: el?.tagName ?? '',
      role: el?.getAttribute('role') ?? '',
      name: (el?.getAttribute('aria-label') ?? el?.textContent ?? '').trim(),
      title: el?.getAttribute('title') ?? '',
      inDialog: Boolean(el?.closest('[role="dialog"]')),
      inFullscreen: Boolean(el?.closest('.fullscreen')),
      visible: el ? el.matches(':focus-visible') : false,
    };
  });
const press = async (key, times = 1) => {
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
};
async function shot(name) {
  if (shots) await page.screenshot({ path: join(shots, name) });
}
// The ring the keyboard's focus draws on an element: its outline, or an inset shadow.
const ring = (locator) =>
  locator.evaluate((el) => {
    const s = getComputedStyle(el);
    return { outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, shadow: s.boxShadow };
  });

try {
  await page.goto(`${hub.base}/?tok=${encodeURIComponent(TOKEN)}&view=songs`);
  await main().locator('.row').first().waitFor();
  const firstRow = main().locator('.row').first();

  await checks.check('Enter on a focused row plays it; Space on it plays and pauses; its ring is clear', async () => {
    await firstRow.locator('.text').focus();
    await press('Enter');
    await untilPlaying(true);
    assert.equal(
      (await page.locator('footer .left .title').textContent()).trim(),
      (await firstRow.locator('.title').textContent()).trim(),
    );
    await press('Space');
    await untilPlaying(false);
    await press('Space');
    await untilPlaying(true);
    const f = await focused();
    assert.equal(f.visible, true, 'the row shows the keyboard focus');
    assert.match((await ring(firstRow)).shadow, /rgb\(255, 255, 255\).*inset|inset.*rgb\(255, 255, 255\)/);
    await shot('focus-row.png');
  });

  await checks.check('the track menu: opened with Enter, arrows move, Space presses its item, not play or pause', async () => {
    await firstRow.locator('button[title="More"]').focus();
    await press('Enter');
    await page.locator('[role="menu"]').waitFor();
    const items = await page.locator('[role="menuitem"]').allTextContents();
    const names = items.map((t) => t.trim());
    assert.equal((await focused()).name, names[0]);
    await press('ArrowDown');
    assert.equal((await focused()).name, names[1]);
    await press('End');
    assert.equal((await focused()).name, names.at(-1));
    await press('ArrowDown');
    assert.equal((await focused()).name, names[0], 'ArrowDown wraps round');
    await press('ArrowUp');
    assert.equal((await focused()).name, names.at(-1), 'ArrowUp wraps round');
    await press('Home');
    await press('ArrowDown', 2);
    assert.equal((await focused()).name, 'Add to playlist…');
    await press('Space');
    await page.getByRole('heading', { name: 'Add to playlist' }).waitFor();
    assert.equal(await isPlaying(), true, 'Space pressed the item and did not pause');
  });

  await checks.check('the dialog holds the focus both ways round and gives it back to "More" on Escape', async () => {
    assert.equal((await focused()).name, 'New playlist name');
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < 8; i++) {
        await press(key);
        const f = await focused();
        assert.equal(f.inDialog, true, `${key} ${i + 1} left the dialog for ${f.tag} ${f.name}`);
      }
    }
    await press('Escape');
    await page.getByRole('heading', { name: 'Add to playlist' }).waitFor({ state: 'detached' });
    assert.equal((await focused()).title, 'More');
    assert.equal(await isPlaying(), true);
  });

  await checks.check('the Get page: Space and Enter tick the check box; arrows move between the modes', async () => {
    await page.locator('nav.nav button', { hasText: 'Get' }).click();
    const create = page.getByRole('tab', { name: 'Create' });
    await page.getByRole('tab', { name: 'Music' }).focus();
    await press('ArrowRight', 2);
    assert.equal(await create.getAttribute('aria-selected'), 'true');
    assert.equal((await focused()).name, 'Create');
    await press('ArrowLeft');
    assert.equal(await page.getByRole('tab', { name: 'Books' }).getAttribute('aria-selected'), 'true');
    await press('ArrowRight');
    const box = page.getByRole('checkbox', { name: /Find new songs too/ });
    await box.focus();
    assert.equal(await box.isChecked(), false);
    await press('Space');
    assert.equal(await box.isChecked(), true);
    await press('Enter');
    assert.equal(await box.isChecked(), false);
    assert.equal(await isPlaying(), true, 'neither key played or paused');
  });

  await checks.check('the full screen player holds the focus, plays and pauses on Space, and one Escape closes it', async () => {
    const opener = page.locator('footer .right button[title="Full screen"]');
    await opener.focus();
    await press('Enter');
    await page.locator('.fullscreen').waitFor();
    assert.equal((await focused()).inFullscreen, true, 'the focus moved into the view');
    await press('Space');
    await untilPlaying(false);
    await press('Space');
    await untilPlaying(true);
    for (let i = 0; i < 16; i++) {
      await press('Tab');
      const f = await focused();
      assert.equal(f.inFullscreen, true, `Tab ${i + 1} reached ${f.tag} ${f.name} behind the view`);
    }
    await page.locator('.fullscreen button[aria-label="Play"], .fullscreen button[aria-label="Pause"]').focus();
    await shot('focus-fullscreen.png');
    await press('Escape');
    await page.locator('.fullscreen').waitFor({ state: 'detached' });
    assert.equal((await focused()).title, 'Full screen');
    assert.equal(await isPlaying(), true);
  });

  await checks.check('a card takes the focus as one control, with a clear ring round the whole card', async () => {
    await page.locator('nav.nav button', { hasText: 'Your Library' }).click();
    await page.locator('.tabs button', { hasText: 'Artists' }).click();
    await page.locator('.tabs button[aria-label="Reorder tabs"]').focus();
    await press('Tab');
    const card = main().locator('.card').first();
    assert.equal((await focused()).name, (await card.locator('.title').textContent()).trim());
    assert.equal(await card.evaluate((el) => el.matches(':has(.open:focus-visible)')), true);
    assert.match((await ring(card)).outline, /^solid 2px rgb\(255, 255, 255\)$/);
    await shot('focus-card.png');
    // One Tab stop a card: the next one is the next card's.
    await press('Tab');
    assert.equal((await focused()).name, (await main().locator('.card').nth(1).locator('.title').textContent()).trim());
    await press('Enter');
    await main().locator('h1').first().waitFor();
  });

  await checks.check('Alt with the arrow keys moves a playlist row, the focus with it, and the order is kept', async () => {
    const playlist = page.locator('nav.nav .playlist', { hasText: 'Morning Sines' });
    const titles = () =>
      main()
        .locator('.row .title')
        .allTextContents()
        .then((l) => l.map((t) => t.trim()));
    await playlist.click();
    await main().locator('.row').first().waitFor();
    const before = await titles();
    assert.ok(before.length >= 3, 'the playlist has rows to move');
    await main().locator('.row .text').first().focus();
    await press('Alt+ArrowDown');
    await waitFor('the moved row', async () => (await titles())[1] === before[0]);
    assert.deepEqual((await titles()).slice(0, 2), [before[1], before[0]]);
    assert.equal((await focused()).name.startsWith(before[0]), true, 'the focus went with the row');
    await press('Alt+ArrowDown');
    await waitFor('the row one further', async () => (await titles())[2] === before[0]);
    await press('Alt+ArrowUp');
    await waitFor('the row back up', async () => (await titles())[1] === before[0]);
    await press('Alt+ArrowUp');
    await waitFor('the row back at the top', async () => (await titles())[0] === before[0]);
    await press('Alt+ArrowUp'); // the first row goes nowhere
    // What the service stored: shown again after a visit elsewhere.
    await press('Alt+ArrowDown');
    await waitFor('the last move', async () => (await titles())[1] === before[0]);
    await page.locator('nav.nav button', { hasText: 'Home' }).click();
    await playlist.click();
    await waitFor('the stored order', async () => (await titles())[1] === before[0]);
    assert.deepEqual((await titles()).slice(0, 2), [before[1], before[0]]);
  });
} finally {
  await browser.close();
  await hub.stop();
}
console.log(checks.failed ? 'FAILED' : 'all passed');
process.exit(checks.failed ? 1 : 0);
