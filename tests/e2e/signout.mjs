// Signing out on the desktop road, in Debian's Chromium: the built page, served as the shell's
// page would be (its API on http://127.0.0.1:17600), against the real control server, whose player
// commands the harness reports. A track plays; Sign out stops the native player, tells the side
// windows that nothing plays, and drops the commands sent while signed out, so none of them runs
// once the next user signs in.
//   node signout.mjs REPORT_FILE WEBUI_DIR DEVICE_TOKEN DEVHUB_HTTP_BASE
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { checkRunner, launchBrowser, waitFor } from '../../webui/e2e/browser.mjs';

const [reportFile, webui, token, hubHttp] = process.argv.slice(2);
const control = 'http://127.0.0.1:17600';
const page = 'http://localhost:17600';
const dist = join(webui, 'dist');
const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

const report = () => readFileSync(reportFile, 'utf8').split('\n').filter(Boolean);
const loads = (lines) => lines.filter((l) => l.startsWith('player command Load '));
const streamed = (line) => Number(/\/stream\/(\d+)/.exec(line)?.[1]);
const state = async () => (await fetch(control + '/control/state')).json();
const command = (body) => fetch(control + '/control/cmd', { method: 'POST', body: JSON.stringify(body) });

const library = await (await fetch(hubHttp + '/__devhub/library')).json();
const [first, second, third] = library.tracks.filter((t) => t.in_library).map((t) => t.id);
const checks = checkRunner();
// The page's files come from this script, not from a server: Chromium counts such a page as public
// and refuses its requests to the loopback address (local network access), which the shell's web
// view does not do.
const browser = await launchBrowser({ args: ['--disable-features=LocalNetworkAccessChecks'] });
try {
  // The page's own files, as the shell serves them; its API calls go on to the control server.
  await browser.context.route(`${page}/**`, (route) => {
    const path = normalize(new URL(route.request().url()).pathname).replace(/^\/+/, '') || 'index.html';
    let body;
    try {
      body = readFileSync(join(dist, path));
    } catch {
      body = readFileSync(join(dist, 'index.html'));
    }
    return route.fulfill({ body, contentType: types[extname(path)] ?? 'text/html' });
  });
  const tab = await browser.context.newPage();
  await tab.goto(`${page}/?tok=${encodeURIComponent(token)}`);
  await tab.locator('nav.nav .playlist').first().waitFor();

  await checks.check('a command plays a track through the native player', async () => {
    assert.equal((await command({ action: 'playTrack', id: first })).status, 204);
    const load = await waitFor('the load', () => loads(report()).at(-1));
    assert.equal(streamed(load), first, load);
    await waitFor('the page naming the track', async () => (await state()).track?.id === first);
  });

  let signedOutAt = 0;
  await checks.check('Sign out stops the native player and tells the side windows that nothing plays', async () => {
    await tab.locator('nav.nav .account').click();
    await tab.getByRole('button', { name: 'Sign out' }).click();
    await tab.getByPlaceholder('Device token').waitFor();
    await waitFor('the stop', () => report().includes('player command Stop'));
    signedOutAt = report().length;
    const after = await state();
    assert.equal(after.track, null, JSON.stringify(after));
  });

  await checks.check('commands sent while signed out never run in the next session', async () => {
    // A media key's toggle and a side window's play request, while nobody is signed in.
    assert.equal((await command({ action: 'toggle' })).status, 204);
    assert.equal((await command({ action: 'playTrack', id: second })).status, 204);
    await tab.goto(`${page}/?tok=${encodeURIComponent(token)}`);
    await tab.locator('nav.nav .playlist').first().waitFor();
    // Commands run in order: the first load after sign-in is of the command sent now.
    assert.equal((await command({ action: 'playTrack', id: third })).status, 204);
    const load = await waitFor('a load after the sign-in', () => loads(report().slice(signedOutAt))[0]);
    assert.equal(streamed(load), third, `${load}\n${report().join('\n')}`);
    // The page posts its load and its play without waiting, so its own Play may arrive on either
    // side of the load; a toggle kept from the signed-out time would be a second Play.
    const since = report().slice(signedOutAt);
    const plays = since.slice(0, since.indexOf(load) + 2).filter((line) => line === 'player command Play');
    assert.ok(plays.length <= 1, since.join('\n'));
  });
  if (checks.failed) console.log(report().join('\n'));
} finally {
  await browser.close();
}
process.exit(checks.failed ? 1 : 0);
