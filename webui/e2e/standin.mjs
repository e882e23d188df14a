// Pieces of the scripted stand-in services the browser tests run: the built application at "/"
// and a test's own API handler under "/api", on a free loopback port.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

export function reply(res, status, body) {
  if (body === undefined) {
    res.writeHead(status);
    res.end();
    return;
  }
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

export async function readBody(req) {
  let text = '';
  for await (const chunk of req) text += chunk;
  return text ? JSON.parse(text) : undefined;
}

// Serves webui/dist and hands "/api/..." to `api(req, res, pathAndQuery)`.
export async function serveApp(api) {
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname.startsWith('/api/')) return await api(req, res, url.pathname.slice(4) + url.search);
      const file = normalize(url.pathname === '/' ? '/index.html' : url.pathname);
      const body = await readFile(join(dist, file));
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      if (!res.headersSent) reply(res, 404);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

// The signed-in reads every page makes at start, for a user "ann" with `tracks` and one playlist,
// and the event stream (each open reply joins `streams`). True when `key` ("METHOD /path") was one
// of them and is answered.
export function answerSignedIn(res, key, { tracks, streams }) {
  switch (key) {
    case 'POST /auth/verify':
      reply(res, 200, { username: 'ann' });
      return true;
    case 'GET /artwork-key':
      reply(res, 200, { key: 'K' });
      return true;
    case 'GET /library/tracks':
      reply(res, 200, tracks);
      return true;
    case 'GET /playlists':
      reply(res, 200, [{ id: 3, name: 'Road Mix', track_count: 1 }]);
      return true;
    case 'GET /discovery/current':
      reply(res, 200, { picks: [] });
      return true;
    case 'GET /play-events/recent':
      reply(res, 200, [{ track_id: 1, is_counted_play: true }]);
      return true;
    case 'GET /notifications':
      reply(res, 200, { items: [], unread: 0 });
      return true;
    case 'GET /me/preferences':
      reply(res, 200, { preferences: { accent: '#8fd3ff' } });
      return true;
    case 'GET /radio/current':
      reply(res, 204);
      return true;
    case 'GET /events':
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write(': hello\n\n');
      streams.add(res);
      res.on('close', () => streams.delete(res));
      return true;
    default:
      return false;
  }
}
