// A web page of another origin against the real control server, in Debian's Chromium: what it
// tries (fetch, no-cors fetch, a text/plain form, images, a sandboxed frame, a rebound host name,
// framing the side pages) changes nothing and reads nothing; the desk widget, from /edge and from a
// file:// copy of its package, still works.
//   node foreign_page.mjs BASE_URL REPORT_FILE WEBUI_DIR
// REPORT_FILE is where the control server harness writes each player command, window request and
// update wake-up its routes make.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { checkRunner, launchBrowser } from '../../webui/e2e/browser.mjs';

const [base, reportFile, webui] = process.argv.slice(2);
const port = new URL(base).port;

const report = () => readFileSync(reportFile, 'utf8').split('\n').filter(Boolean);
async function local(path, init) {
  const r = await fetch(base + path, init);
  assert.ok(r.ok, `${init?.method ?? 'GET'} ${path} -> ${r.status}`);
  return r.status === 204 ? null : r.json();
}
const post = (path, value) => local(path, { method: 'POST', body: JSON.stringify(value) });

// The attacker's page: everything a page can send without the server's consent.
const attack = `<!doctype html><meta charset="utf-8"><body><script>
const base = ${JSON.stringify(base)};
const results = {};
const tried = [];
function attempt(name, promise) {
  tried.push(promise.then((r) => { results[name] = r.type === 'opaque' ? 'opaque' : 'read ' + r.status; },
                          () => { results[name] = 'failed'; }));
}
const json = (v) => JSON.stringify(v);
// Reads (would need the reply).
for (const path of ['/control/state', '/control/library', '/control/debug', '/player/status', '/player/devices',
                    '/toast/data', '/library/tracks']) attempt('read ' + path, fetch(base + path));
attempt('commands taken', fetch(base + '/control/commands'));
// Simple requests: no preflight, the body goes out as text/plain.
attempt('load', fetch(base + '/player/load', { method: 'POST', body: json({ url: 'https://localhost/x.flac' }) }));
attempt('pause', fetch(base + '/player/cmd', { method: 'POST', body: json({ action: 'pause' }) }));
attempt('device', fetch(base + '/player/devices', { method: 'POST', body: json({ name: 'null' }) }));
// no-cors: the reply is opaque anyway, so only the server can stop the effect.
attempt('rating', fetch(base + '/control/cmd', { method: 'POST', mode: 'no-cors', body: json({ action: 'thumbUp' }) }));
attempt('pop-up', fetch(base + '/control/state', { method: 'POST', mode: 'no-cors',
  body: json({ track: { id: 5, title: 'Fake' }, notifyPopups: true }) }));
attempt('seek', fetch(base + '/player/cmd', { method: 'POST', mode: 'no-cors', body: json({ action: 'seek', value: 9 }) }));
attempt('click', fetch(base + '/toast/click', { method: 'POST', mode: 'no-cors' }));
// A preflighted one.
attempt('preflighted load', fetch(base + '/player/load', { method: 'POST', headers: { 'content-type': 'application/json' },
  body: json({ url: 'https://localhost/y.flac' }) }));
// A form posting text/plain whose body parses as JSON: name '{"action":"thumbDown","x":"' value '"}'.
function form(target, name, value) {
  return new Promise((done) => {
    const frame = document.createElement('iframe');
    frame.name = 'f' + Math.random().toString(36).slice(2);
    frame.onload = () => done();
    document.body.append(frame);
    const f = document.createElement('form');
    f.method = 'POST'; f.enctype = 'text/plain'; f.action = base + target; f.target = frame.name;
    const input = document.createElement('input');
    input.name = name; input.value = value;
    f.append(input);
    document.body.append(f);
    f.submit();
  });
}
tried.push(form('/control/cmd', '{"action":"thumbDown","x":"', '"}'));
tried.push(form('/control/state', '{"track":{"id":6,"title":"Form"},"notifyPopups":true,"x":"', '"}'));
// Plain images: no Origin at all.
for (const path of ['/toast/click', '/mini/toggle', '/app/check-update', '/toast/ready', '/control/commands']) {
  tried.push(new Promise((done) => { const img = new Image(); img.onload = img.onerror = () => done(); img.src = base + path; }));
}
// A sandboxed frame sends Origin: null, as a widget host's page from its own storage does; the build
// trusts no such origin.
tried.push(new Promise((done) => {
  addEventListener('message', (e) => { if (e.data && e.data.sandboxed) { Object.assign(results, e.data.sandboxed); done(); } });
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.srcdoc = '<script>const b = ' + json(base) + '; const r = {};' +
    'Promise.all([' +
    'fetch(b + "/control/state", { method: "POST", mode: "no-cors", body: ' + json(json({ track: { id: 7 }, notifyPopups: true })) + ' }).then(() => r["null pop-up"] = "sent", () => r["null pop-up"] = "failed"),' +
    'fetch(b + "/player/load", { method: "POST", mode: "no-cors", body: ' + json(json({ url: 'https://localhost/z' })) + ' }).then(() => r["null load"] = "sent", () => r["null load"] = "failed"),' +
    'fetch(b + "/control/commands").then((x) => r["null commands"] = "read " + x.status, () => r["null commands"] = "failed"),' +
    'fetch(b + "/control/state").then((x) => r["null state"] = "read " + x.status, () => r["null state"] = "failed"),' +
    'fetch(b + "/control/library").then((x) => r["null library"] = "read " + x.status, () => r["null library"] = "failed"),' +
    'fetch(b + "/control/cmd", { method: "POST", mode: "no-cors", body: ' + json(json({ action: 'thumbUp' })) + ' }).then(() => r["null rating"] = "sent", () => r["null rating"] = "failed"),' +
    ']).then(() => parent.postMessage({ sandboxed: r }, "*"));<\\/script>';
  document.body.append(frame);
}));
Promise.all(tried).then(() => { window.__results = results; });
</script>`;

// The side pages in frames of the attacker's page, where lured clicks would go to their buttons.
const sidePages = ['/edge', '/mini', '/toast'];
const framing = `<!doctype html><meta charset="utf-8"><body>${sidePages
  .map((path) => `<iframe src="${base}${path}" width="400" height="200"></iframe>`)
  .join('')}</body>`;

const site = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(req.url === '/frames' ? framing : attack);
});
await new Promise((ok) => site.listen(0, '127.0.0.1', ok));
const attacker = `http://127.0.0.1:${site.address().port}/`;

const browser = await launchBrowser();
const checks = checkRunner();
const check = checks.check;

const marker = { action: 'marker' };
let keepAlive;
const copy = mkdtempSync(join(tmpdir(), 'kelvo-widget-copy-'));
try {
  const page = await browser.context.newPage();

  await check('a page of another origin changes nothing and reads nothing', async () => {
    await post('/control/cmd', marker); // must still be queued afterwards
    const before = await local('/control/debug');
    await page.goto(attacker);
    await page.waitForFunction(() => window.__results !== undefined, null, { timeout: 60_000 });
    const results = await page.evaluate(() => window.__results);
    for (const [name, outcome] of Object.entries(results)) {
      assert.ok(outcome === 'failed' || outcome === 'opaque' || outcome === 'sent', `${name}: ${outcome}`);
    }
    assert.ok(Object.keys(results).length >= 17, JSON.stringify(results));
    assert.deepEqual(report(), [], 'the routes acted');
    assert.deepEqual(await local('/control/state'), { stale: true });
    const after = await local('/control/debug');
    assert.deepEqual(after.toastLog, before.toastLog);
    assert.equal(after.toastSeq, 0);
    assert.equal(after.lastTrack, null);
    assert.deepEqual(await local('/control/commands'), [marker]);
  });

  await check("the side pages refuse to show in another site's frames", async () => {
    const probe = await browser.context.newPage();
    const blocked = [];
    probe.on('console', (m) => {
      if (/frame-ancestors|X-Frame-Options/i.test(m.text())) blocked.push(m.text());
    });
    await probe.goto(attacker + 'frames', { waitUntil: 'load' });
    await new Promise((r) => setTimeout(r, 1000));
    const frames = probe.frames().filter((f) => f !== probe.mainFrame());
    assert.equal(frames.length, sidePages.length);
    for (const frame of frames) {
      // A refused frame shows the browser's error page instead, with none of the page's buttons.
      const buttons = await frame.evaluate(() => document.querySelectorAll('button, #play').length).catch(() => 0);
      assert.equal(buttons, 0, `${frame.url()} shows its buttons in the frame`);
      assert.ok(!frame.url().startsWith(base), `${frame.url()} loaded in the frame`);
    }
    assert.ok(blocked.length >= sidePages.length, 'the browser did not say why: ' + JSON.stringify(blocked));
    assert.deepEqual(report(), [], 'the framed pages acted');
    await probe.close();
  });

  await check('a rebound host name gets 403', async () => {
    // *.localhost resolves to this machine in Chromium, as a rebound name would.
    const probe = await browser.context.newPage();
    const url = `http://rebound.localhost:${port}/control/state`;
    const answered = probe.waitForResponse(url);
    // Chromium shows its own error page for an empty 4xx, which fails the navigation.
    await probe.goto(url).catch(() => {});
    const r = await answered;
    assert.equal(r.status(), 403);
    assert.equal(r.headers()['access-control-allow-origin'], undefined);
    await probe.close();
  });

  const state = {
    track: { id: 3, title: 'Quiet Hours', artist: 'Mira Vale', album: 'Low', state: 'neutral' },
    artUrl: null,
    playing: false,
    position: 1,
    duration: 200,
    shuffle: false,
    repeatOne: false,
    volume: 0.5,
    accent: '#8fd3ff',
    libraryVersion: 'v1',
    notifyPopups: false,
    notifyClickable: true,
    queue: [],
  };
  const library = { version: 'v1', totalCount: 1, favoritesCount: 0, playlists: [], recents: [], artists: [], albums: [] };
  await post('/control/library', library);
  // The web application posts its state every second; so does this test, or the state goes stale.
  await post('/control/state', state);
  keepAlive = setInterval(() => post('/control/state', state).catch(() => {}), 1000);
  const widget = async (url) => {
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('title').textContent === 'Quiet Hours', null, { timeout: 30_000 });
    await page.click('#play');
    return local('/control/commands'); // the long poll answers as soon as the command is queued
  };

  await check('the widget page served at /edge reads and commands', async () => {
    assert.deepEqual(await widget(`${base}/edge?base=${encodeURIComponent(base)}`), [{ action: 'toggle' }]);
  });

  await check('a file:// copy of the widget package is refused (Origin: null is not named)', async () => {
    cpSync(join(webui, 'edge'), copy, { recursive: true });
    const url = pathToFileURL(join(copy, 'index.html')).href + '?base=' + encodeURIComponent(base);
    await page.goto(url);
    // Its state pulls are refused, so it shows the offline screen; its buttons queue nothing.
    await page.waitForFunction(() => document.body.classList.contains('offline'), null, { timeout: 30_000 });
    assert.equal(await page.textContent('#title'), '—');
    await post('/control/cmd', marker);
    // The refused reply carries no cross-origin header: the browser reports the request failed.
    const isCommand = (r) => r.url() === `${base}/control/cmd`;
    const settled = Promise.race([
      page.waitForEvent('requestfailed', isCommand),
      page.waitForEvent('requestfinished', isCommand),
    ]);
    await page.evaluate(() => document.getElementById('play').click());
    await settled;
    assert.deepEqual(await local('/control/commands'), [marker]);
  });

  await check('a link from another site to a forwarded path is refused', async () => {
    const probe = await browser.context.newPage();
    await probe.goto(attacker);
    const target = `${base}/library/tracks`;
    const answered = probe.waitForResponse(target);
    await probe.evaluate((href) => {
      const a = document.createElement('a');
      a.href = href;
      a.textContent = 'go';
      document.body.append(a);
      a.click();
    }, target);
    const r = await answered;
    assert.equal(r.status(), 403);
    await probe.close();
  });
  assert.deepEqual(report(), [], 'the widget made the routes act on windows or the player');
} finally {
  clearInterval(keepAlive);
  await browser.close();
  site.close();
  rmSync(copy, { recursive: true, force: true });
}
process.exit(checks.failed ? 1 : 0);
