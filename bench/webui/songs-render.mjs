// First render of the library's Songs tab with 2,000 rows in headless Chromium, against a
// stand-in service on a free loopback port (plain-browser mode, API at /api). Each run opens a
// fresh page on the Favorites tab, waits for the library, clicks "Songs" and measures from the
// click event to the first painted frame that shows song rows, and to the first painted frame
// after all 2,000 rows are in the document, and the main thread's CPU time over the latter.
//   (cd webui && npm run build) && node bench/webui/songs-render.mjs [RUNS]
// Goal: a median under 250 ms.
import { launchBrowser } from '../../webui/e2e/browser.mjs';
import { reply, serveApp } from '../../webui/e2e/standin.mjs';

const ROWS = 2000;
const RUNS = Number(process.argv[2] ?? 9);
const GOAL_MS = 250;

const WORDS = ['Night', 'Blue', 'River', 'Électrique', 'Gold', 'Café', 'Echo', 'Summer', 'Glass', 'North'];
const tracks = Array.from({ length: ROWS }, (_, i) => {
  const album = Math.floor(i / 10);
  const w = (n) => WORDS[(i * 7 + n * 3) % WORDS.length];
  return {
    id: i + 1,
    title: `${w(1)} ${w(2)} ${i}`,
    artist: `Artist ${Math.floor(album / 4)}`,
    album: `Album ${album}`,
    album_artist: `Artist ${Math.floor(album / 4)}`,
    year: 1980 + (album % 40),
    duration_sec: 180 + (i % 120),
    loudness_lufs: null,
    state: i === 0 ? 'favorited' : 'neutral',
    disc_no: 1,
    track_no: (i % 10) + 1,
  };
});

async function api(req, res, path) {
  for await (const _ of req); // the body is not needed
  switch (`${req.method} ${path.split('?')[0]}`) {
    case 'POST /auth/verify':
      return reply(res, 200, { username: 'ann' });
    case 'GET /artwork-key':
      return reply(res, 200, { key: 'K' });
    case 'GET /library/tracks':
      return reply(res, 200, tracks);
    case 'GET /playlists':
      return reply(res, 200, []);
    case 'GET /discovery/current':
      return reply(res, 200, { picks: [] });
    case 'GET /play-events/recent':
      return reply(res, 200, []);
    case 'GET /notifications':
      return reply(res, 200, { items: [], unread: 0 });
    case 'GET /me/preferences':
      return reply(res, 200, { preferences: {} });
    case 'GET /radio/current':
      return reply(res, 204);
    case 'GET /events':
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': hello\n\n');
      return;
    default:
      return reply(res, 404);
  }
}

async function threadSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'ThreadTime').value;
}

const { server, base } = await serveApp(api);
const browser = await launchBrowser();
const times = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(`${base}/?tok=good&view=favorites`);
    // The one favourite shows once the library is in.
    await page.locator('main .row').first().waitFor();
    const tab = page.locator('.tabs .tab', { hasText: 'Songs' });
    const measured = page.evaluate(
      ({ rows }) =>
        new Promise((resolve) => {
          const button = [...document.querySelectorAll('.tabs .tab')].find((b) => b.textContent === 'Songs');
          button.addEventListener(
            'click',
            (event) => {
              const clicked = event.timeStamp;
              let first = null;
              const frame = () => {
                const count = document.querySelectorAll('main .row').length;
                // The task queued from a frame's callbacks runs once that frame is painted.
                if (first === null && count > 1) setTimeout(() => (first = performance.now() - clicked), 0);
                if (count < rows) return requestAnimationFrame(frame);
                setTimeout(() => resolve({ first, all: performance.now() - clicked }), 0);
              };
              requestAnimationFrame(frame);
            },
            { once: true },
          );
        }),
      { rows: ROWS },
    );
    // Main-thread CPU time besides the wall-clock figures: other load on the machine stretches
    // the latter but hardly the former.
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const before = await threadSeconds(cdp);
    await tab.click();
    const result = await measured;
    times.push({ ...result, cpu: ((await threadSeconds(cdp)) - before) * 1000 });
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
for (const [what, key] of [
  ['first rows painted', 'first'],
  [`all ${ROWS} rows painted`, 'all'],
  ['main-thread CPU time, click to all rows', 'cpu'],
]) {
  const list = times.map((t) => t[key] ?? t.all);
  console.log(
    `${what}: median ${median(list).toFixed(0)} ms of ${list.map((t) => t.toFixed(0)).join(' ')} (goal under ${GOAL_MS} ms)`,
  );
}
