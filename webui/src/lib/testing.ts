// Test helpers: a scripted fetch that records every request.

import { vi } from 'vitest';

export interface SeenRequest {
  url: string;
  method: string;
  headers: Headers;
  body: unknown;
}

export type Route = (request: SeenRequest) => Response | Promise<Response>;

export function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

export function empty(status = 204): Response {
  return new Response(null, { status });
}

/**
 * Replaces fetch: each request goes to the first route whose key (method and path, e.g.
 * "GET /library/tracks", path without the base and query) matches, else answers 404.
 */
export function fakeFetch(routes: Record<string, Route | Response | object>, base = '/api') {
  const seen: SeenRequest[] = [];
  const fn = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const request: SeenRequest = {
      url,
      method: init.method ?? 'GET',
      headers: new Headers(init.headers),
      body: typeof init.body === 'string' ? JSON.parse(init.body) : init.body,
    };
    seen.push(request);
    const path = url.startsWith(base) ? url.slice(base.length).split('?')[0] : url;
    const route = routes[`${request.method} ${path}`];
    if (route === undefined) return empty(404);
    if (typeof route === 'function') return (route as Route)(request);
    if (route instanceof Response) return route.clone();
    return json(route);
  });
  vi.stubGlobal('fetch', fn);
  return { seen, fn };
}

/** Lets every pending promise callback run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
