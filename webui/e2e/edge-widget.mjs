// The desk-widget page in Chromium against a running control server:
//   node e2e/edge-widget.mjs BASE_URL SCREENSHOT_DIR
import assert from 'node:assert/strict';
import { axeReport } from './axe.mjs';
import { checkRunner, launchBrowser } from './browser.mjs';

const base = process.argv[2];
const shots = process.argv[3] ?? '.';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function post(path, value) {
  const r = await fetch(base + path, { method: 'POST', body: JSON.stringify(value) });
  assert.ok(r.ok, `POST ${path} -> ${r.status}`);
}
async function commands() {
  const r = await fetch(base + '/control/commands');
  return r.json();
}
// One long poll at a time, for the whole run, collecting every command the page sends.
const received = [];
let polling = true;
(async () => {
  while (polling) {
    try {
      received.push(...(await commands()));
    } catch {
      await sleep(100);
    }
  }
})();
// The commands collected once `count` have arrived, however long a loaded machine takes, and
// whatever else follows within the next moment (with no count: what came in that moment).
async function drainCommands(count = 0) {
  for (const end = Date.now() + 60_000; received.length < count && Date.now() < end;) await sleep(50);
  await sleep(150);
  return received.splice(0, received.length);
}

const state = (over = {}) => ({
  track: { id: 7, title: 'Glass <b>Harbour</b> & Co', artist: 'Neon Tide', album: 'Lowlight', state: 'neutral' },
  artUrl: null,
  playing: false,
  position: 59.6,
  duration: 3599.4,
  shuffle: false,
  repeatOne: false,
  volume: 0.5,
  accent: '#8fd3ff',
  libraryVersion: 'v1',
  notifyPopups: true,
  notifyClickable: true,
  queue: [
    { id: 8, title: 'Second <i>song</i>', artist: 'Neon Tide', artUrl: null },
    { id: 9, title: 'Third', artist: 'Mira Vale', artUrl: null },
  ],
  ...over,
});
const library = {
  version: 'v1',
  totalCount: 60,
  favoritesCount: 5,
  playlists: [
    { id: 3, name: 'Discovery Weekly', count: 12 },
    { id: 4, name: 'Road <script>', count: 1 },
  ],
  recents: [{ id: 7, title: 'Glass Harbour', artist: 'Neon Tide', artUrl: null }],
  artists: [{ name: 'Neon Tide', count: 14 }],
  albums: [{ albumArtist: 'Neon Tide', album: 'Lowlight', year: 2024, count: 10, artUrl: null }],
};

const browser = await launchBrowser();
const checks = checkRunner();
const report = axeReport();
const check = checks.check;

let keepAlive;
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1688, height: 696 });

  await check('offline screen before anything is posted', async () => {
    await page.goto(base + '/edge?base=' + encodeURIComponent(base));
    await page.waitForSelector('body.offline');
    assert.equal(await page.textContent('#offline .hint'), 'Open Kelvo Music on this PC to take control.');
    await report.audit(page, 'widget: offline');
  });

  await post('/control/library', library);
  await post('/control/state', state());
  // The web application posts its state every second; so does this test, or the state goes stale.
  keepAlive = setInterval(() => post('/control/state', state()).catch(() => {}), 1000);

  await check('a posted state draws as text, never as markup', async () => {
    await page.waitForFunction(() => !document.body.classList.contains('offline'));
    assert.equal(await page.textContent('#title'), 'Glass <b>Harbour</b> & Co');
    assert.equal(await page.$$eval('#title b, #qList i, #libContent script', (n) => n.length), 0);
    assert.equal(await page.textContent('#artist'), 'Neon Tide — Lowlight');
    await page.waitForFunction(() => document.getElementById('pos').textContent !== '0:00');
    assert.equal(await page.textContent('#pos'), '1:00');
    assert.equal(await page.textContent('#dur'), '59:59');
    assert.equal(await page.textContent('#qTitle'), 'Up next · 2');
    await page.waitForSelector('.action');
    assert.deepEqual(await page.$$eval('.action .l1', (n) => n.map((e) => e.textContent)), [
      'Shuffle everything',
      'Favorites',
      'Discovery Weekly',
    ]);
    await report.audit(page, 'widget: playing');
  });

  await check('layouts at the host slot sizes', async () => {
    const layout = async (width, height) => {
      await page.setViewportSize({ width, height });
      // The page lays itself out on the resize event, which comes before the next frame.
      await page.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [width, height]);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      return page.evaluate(() => ['solo', 'large', 'smallh', 'narrow'].filter((c) => document.body.classList.contains(c)));
    };
    assert.deepEqual(await layout(840, 344), ['solo', 'smallh']);
    await page.screenshot({ path: `${shots}/edge-solo-840x344.png` });
    assert.deepEqual(await layout(1300, 1000), ['solo', 'large', 'narrow']);
    assert.deepEqual(await layout(1688, 696), ['large']);
    await page.screenshot({ path: `${shots}/edge-two-pane-1688x696.png` });
  });

  await check('swipes change the slide only when far and flat enough', async () => {
    const swipe = async (dx, dy) => {
      const box = await page.locator('#title').boundingBox();
      const x = box.x + box.width / 2,
        y = box.y + box.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx, y + dy, { steps: 4 });
      await page.mouse.up();
      return page.evaluate(() => document.getElementById('strip').classList.contains('queue'));
    };
    assert.equal(await swipe(-30, 0), false);
    assert.equal(await swipe(-60, -50), false);
    assert.equal(await swipe(-60, -30), true);
    await page.click('#qBack');
  });

  await check('a mouse swipe that starts on the cover changes the slide, not drags the picture', async () => {
    clearInterval(keepAlive);
    const withCover = () => state({ artUrl: base + '/resources/ghost.png' });
    await post('/control/state', withCover());
    keepAlive = setInterval(() => post('/control/state', withCover()).catch(() => {}), 1000);
    await page.waitForFunction(() => {
      const img = document.getElementById('coverImg');
      return !img.hidden && img.complete && img.naturalWidth > 0;
    });
    // Measured once the slide back to now playing has come to rest.
    await page.waitForFunction(() =>
      ['none', 'matrix(1, 0, 0, 1, 0, 0)'].includes(getComputedStyle(document.getElementById('strip')).transform),
    );
    const box = await page.locator('#cover').boundingBox();
    const x = box.x + box.width / 2,
      y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x - 90, y + 10, { steps: 6 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => document.getElementById('strip').classList.contains('queue')), true);
    await page.click('#qBack');
  });

  await check('the hover look only where the pointer hovers: a tap on a touch panel leaves none behind', async () => {
    // The background fades in and out (0.06 s): wait for where it settles.
    const settlesAt = (colour) =>
      page.waitForFunction((c) => getComputedStyle(document.getElementById('next')).backgroundColor === c, colour);
    await page.hover('#next');
    await settlesAt('rgba(255, 255, 255, 0.12)');
    const cdp = await page.context().newCDPSession(page);
    // A touch panel: its primary pointer cannot hover, yet the last tapped button keeps the hover.
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    assert.equal(await page.evaluate(() => matchMedia('(hover: none)').matches), true);
    await settlesAt('rgba(0, 0, 0, 0)');
    await page.screenshot({ path: `${shots}/edge-controls-touch.png`, clip: await page.locator('#controls').boundingBox() });
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
    await cdp.detach();
    await page.mouse.move(0, 0);
  });

  await check('an optimistic toggle is corrected by the next pull', async () => {
    await drainCommands();
    // The page pulls 250 ms after a command, which a loaded machine can beat to a later read,
    // so record every face the button shows instead of reading it once after the click.
    await page.evaluate(() => {
      const button = document.getElementById('play');
      window.playFaces = [];
      new MutationObserver(() => window.playFaces.push(button.dataset.shown)).observe(button, {
        attributes: true,
        attributeFilter: ['data-shown'],
      });
    });
    await page.click('#play');
    await page.waitForFunction(() => document.getElementById('play').dataset.shown === 'play');
    assert.deepEqual(await page.evaluate(() => window.playFaces.filter((f, i, all) => f !== all[i - 1])), ['pause', 'play']);
    assert.deepEqual(await drainCommands(1), [{ action: 'toggle' }]);
  });

  await check('every control sends its command', async () => {
    await drainCommands();
    for (const id of ['#thumbDown', '#shuffle', '#prev', '#next', '#repeat', '#thumbUp']) await page.click(id);
    const seek = await page.locator('#seekBar').boundingBox();
    await page.mouse.click(seek.x + seek.width / 4, seek.y + seek.height / 2);
    const vol = await page.locator('#volBar').boundingBox();
    await page.mouse.move(vol.x + vol.width * 0.2, vol.y + vol.height / 2);
    await page.mouse.down();
    await page.mouse.move(vol.x + vol.width * 0.5, vol.y + vol.height / 2, { steps: 5 });
    await page.mouse.move(vol.x + vol.width * 0.8, vol.y + vol.height / 2, { steps: 5 });
    await page.mouse.up();
    await page.click('.action:nth-of-type(1)');
    await page.click('.action:nth-of-type(2)');
    await page.click('.action:nth-of-type(3)');
    await page.click('.tab[data-tab="playlists"]');
    await page.click('.lrow:nth-of-type(2)');
    await page.click('.tab[data-tab="artists"]');
    await page.click('.lrow');
    await page.click('.tab[data-tab="albums"]');
    await page.click('.atile');
    await page.click('.tab[data-tab="home"]');
    await page.click('.rtile');
    await page.click('#queueBtn');
    await page.click('.qrow:nth-of-type(2) .x');
    await page.click('.qrow:nth-of-type(1)');
    const got = await drainCommands(18);
    const actions = got.map((c) => c.action);
    assert.deepEqual(actions, [
      'thumbDown',
      'shuffle',
      'previous',
      'next',
      'repeat',
      'thumbUp',
      'seek',
      'volume',
      'volume',
      'shuffleAll',
      'playFavorites',
      'playPlaylist',
      'playPlaylist',
      'playArtist',
      'playAlbum',
      'playTrack',
      'removeQueue',
      'jumpQueue',
    ]);
    const byAction = (a) => got.filter((c) => c.action === a);
    assert.ok(Math.abs(byAction('seek')[0].value - 3599.4 / 4) < 40, 'seek at a quarter of the bar');
    const [v1, v2] = byAction('volume').map((c) => c.value);
    assert.ok(Math.abs(v1 - 0.2) < 0.05 && Math.abs(v2 - 0.8) < 0.05, `volume ${v1} then ${v2}`);
    assert.deepEqual(byAction('playPlaylist'), [
      { action: 'playPlaylist', id: 3, shuffled: false },
      { action: 'playPlaylist', id: 4, shuffled: false },
    ]);
    assert.deepEqual(byAction('playArtist'), [{ action: 'playArtist', name: 'Neon Tide', shuffled: true }]);
    assert.deepEqual(byAction('playAlbum'), [{ action: 'playAlbum', albumArtist: 'Neon Tide', album: 'Lowlight' }]);
    assert.deepEqual(byAction('removeQueue'), [{ action: 'removeQueue', id: 9 }]);
    assert.deepEqual(byAction('jumpQueue'), [{ action: 'jumpQueue', id: 8 }]);
    assert.equal(await page.evaluate(() => document.getElementById('strip').classList.contains('queue')), false);
  });

  await check('with no track (as after a sign-out) the idle screen shows and the last cover goes', async () => {
    clearInterval(keepAlive);
    const idle = () => state({ track: null, artUrl: null, queue: [] });
    await post('/control/state', idle());
    keepAlive = setInterval(() => post('/control/state', idle()).catch(() => {}), 1000);
    await page.waitForSelector('body.idle');
    assert.deepEqual(await page.$eval('#coverImg', (e) => [e.hasAttribute('src'), e.hidden]), [false, true]);
    await page.click('.tab[data-tab="playlists"]');
    assert.deepEqual(await page.$$eval('.lrow .l2', (n) => n.map((e) => e.textContent)), ['12 songs', '1 song']);
    await report.audit(page, 'widget: idle');
    await page.click('.tab[data-tab="home"]');
    clearInterval(keepAlive);
    const withCover = () => state({ artUrl: base + '/resources/ghost.png' });
    keepAlive = setInterval(() => post('/control/state', withCover()).catch(() => {}), 1000);
    await page.waitForFunction(() => !document.body.classList.contains('idle') && !document.getElementById('coverImg').hidden);
  });

  await check('a stale state shows the offline screen again', async () => {
    await post('/control/state', state());
    await page.waitForFunction(() => !document.body.classList.contains('offline'));
    await page.route('**/control/state', (route) => route.fulfill({ body: '{"stale":true}', contentType: 'application/json' }));
    await page.waitForSelector('body.offline');
    await page.unroute('**/control/state');
  });
} finally {
  clearInterval(keepAlive);
  polling = false;
  await browser.close();
}
const violations = report.finish();
console.log(checks.failed || violations ? 'FAILED' : 'all passed');
process.exit(checks.failed || violations ? 1 : 0);
