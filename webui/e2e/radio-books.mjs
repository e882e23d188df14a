// Radio and audiobooks in the built web application in Chromium (plain-browser mode, the page's
// own audio element) against devhub: the DJ station's first ready row plays and its end is
// reported as played; a book with one stream per chapter goes on with the next chapter's stream
// at a chapter's end, and its progress reaches the service.
//   node e2e/radio-books.mjs [SCREENSHOT_DIR]
// Needs `npm run build` first, and KELVO_DEVHUB / KELVO_DEVHUB_LIBRARY (see devhub.mjs).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, waitFor } from './browser.mjs';
import { startDevhub } from './devhub.mjs';

const shots = process.argv[2];
if (shots) mkdirSync(shots, { recursive: true });
const token = process.env.KELVO_TEST_DEVICE_TOKEN ?? 'kelvodemo';

const hub = await startDevhub();
const browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
const page = await browser.context.newPage();
let failed = false;

/** The service's record of calls under a path prefix. */
const calls = (prefix) => hub.seam('GET', `/__devhub/calls?path=${encodeURIComponent(prefix)}`);
/** An API call with the test device token. */
async function service(path) {
  const res = await fetch(`${hub.base}/api${path}`, { headers: { Authorization: `Bearer ${token}` } });
  return res.status === 204 ? null : res.json();
}

/** Moves the bar's seek slider to `secondsBeforeEnd` before its end. */
async function seekNearEnd(secondsBeforeEnd) {
  await page.locator('.bar input[aria-label="Seek"]').evaluate((el, before) => {
    el.value = String(Number(el.max) - before);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, secondsBeforeEnd);
}

try {
  await page.setViewportSize({ width: 1400, height: 860 });
  await page.goto(`${hub.base}/?tok=${token}`);

  // --- radio ---------------------------------------------------------------------------------
  await page.locator('nav button.item', { hasText: 'Radio' }).click();
  await page.locator('button', { hasText: 'Start the DJ' }).click();
  const library = new Map((await service('/library/tracks')).map((t) => [t.id, t]));
  // The first stream the page asks for is the station's first ready row.
  const firstStream = await waitFor('the first station stream', async () => (await calls('/stream/'))[0]);
  const station = await service('/radio/current');
  const ready = station.tracks
    .filter((r) => r.state === 'ready' && r.track_id !== null && library.has(r.track_id))
    .sort((a, b) => a.position - b.position);
  const first = ready[0];
  assert.equal(firstStream.path, `/stream/${first.track_id}`);
  await page.locator('.bar .left .title', { hasText: first.title }).waitFor();
  await page.locator('.bar button[title="Pause"]').waitFor();
  await page.locator('.on-air .title', { hasText: first.title }).waitFor();
  await page.locator('.rows .row').first().waitFor();
  console.log(`ok - the DJ plays the station's first ready row (${first.title})`);
  if (shots) await page.screenshot({ path: join(shots, 'radio-page.png') });

  await seekNearEnd(1.5);
  const played = await waitFor('the played report', async () =>
    (await calls(`/radio/${station.id}/played`)).find((c) => c.method === 'POST'),
  );
  assert.deepEqual(played.body, { row_id: first.row_id });
  await waitFor('the next row to play', async () => (await calls('/stream/')).some((c) => c.path !== firstStream.path));
  console.log('ok - the end of the track is reported as played and the station goes on');

  // --- audiobooks ------------------------------------------------------------------------------
  await page.locator('nav button.item', { hasText: 'Your Library' }).click();
  await page.locator('button.tab', { hasText: 'Audiobooks' }).click();
  await page.locator('.card', { hasText: 'Mara Quill' }).click();
  await page.locator('.card', { hasText: 'Echoes Under Glass' }).click();
  await page.locator('h1', { hasText: 'Echoes Under Glass' }).waitFor();
  const books = await service('/books/library');
  const book = books.find((b) => b.title === 'Echoes Under Glass');
  const streams = async () => (await calls(`/books/library/${book.id}/chapters/`)).map((c) => c.path);

  await page.locator('.list .pick', { hasText: 'Prologue' }).click();
  await waitFor('the first chapter stream', async () =>
    (await streams()).includes(`/books/library/${book.id}/chapters/0/stream`),
  );
  await page.locator('.pick.active', { hasText: 'Prologue' }).waitFor();
  await page.locator('.controls .pill.primary', { hasText: 'Pause' }).waitFor();
  // The music stopped being the current item: the station's queue is gone from the bar.
  await page.locator('.bar .left .title', { hasText: 'Echoes Under Glass' }).waitFor();
  if (shots) await page.screenshot({ path: join(shots, 'book-page.png') });

  await seekNearEnd(1.5);
  await waitFor('the next chapter stream', async () => (await streams()).includes(`/books/library/${book.id}/chapters/1/stream`));
  await page.locator('.pick.active', { hasText: 'Glass' }).waitFor();
  const saves = await waitFor('progress for the next chapter', async () => {
    const list = (await calls(`/books/library/${book.id}/progress`)).filter((c) => c.method === 'PUT');
    return list.some((c) => c.body.chapter_idx === 1) && list;
  });
  const ends = saves.filter((c) => c.body.chapter_idx === 0 && c.body.position_sec > 8);
  assert.ok(ends.length > 0, `the end of chapter 0 was saved: ${JSON.stringify(saves.map((c) => c.body))}`);
  const detail = await service(`/books/library/${book.id}`);
  assert.equal(detail.progress_chapter, 1);
  console.log('ok - the end of a chapter saves it, the next chapter streams and its progress reaches the service');
} catch (e) {
  failed = true;
  console.log(`not ok - radio and audiobooks\n${e.stack}\n--- devhub log ---\n${hub.log().slice(-4000)}`);
} finally {
  await page.close();
  await browser.close();
  await hub.stop();
}
process.exit(failed ? 1 : 0);
