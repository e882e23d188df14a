// Starts build/bin/kelvo-devhub for a browser test: its own data folder, the shared generated
// library, free loopback ports, and the built web application (webui/dist) on the browser road.
//   const hub = await startDevhub({ bin, library });
//   page.goto(hub.base) ... await hub.seam('GET', '/__devhub/calls?path=/playlists') ... await hub.stop();
// The binary and library come from the options, else KELVO_DEVHUB and KELVO_DEVHUB_LIBRARY.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));

export async function startDevhub({
  bin = process.env.KELVO_DEVHUB,
  library = process.env.KELVO_DEVHUB_LIBRARY,
  args = [],
  data,
} = {}) {
  if (!bin) throw new Error('no devhub binary: pass bin or set KELVO_DEVHUB');
  const own = !data;
  const dir = data ?? mkdtempSync(join(tmpdir(), 'kelvo-devhub-'));
  const argv = ['--port', '0', '--http-port', '0', '--data', dir, '--webui', dist, ...args];
  if (library) argv.push('--library', library);
  let log = '';
  const child = spawn(bin, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const ports = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`devhub did not get ready:\n${log}`)), 120_000);
    const check = () => {
      const m = /devhub: ready https=(\d+) http=(\d+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve({ https: Number(m[1]), http: Number(m[2]) });
      }
    };
    child.stdout.on('data', check);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`devhub exited with ${code}:\n${log}`));
    });
  });
  const base = `http://127.0.0.1:${ports.http}`;
  return {
    ...ports,
    base,
    data: dir,
    log: () => log,
    // A test seam or an API call on the browser road; answers the parsed JSON (or null).
    async seam(method, path, body) {
      const res = await fetch(base + path, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      if (own) rmSync(dir, { recursive: true, force: true });
    },
  };
}
