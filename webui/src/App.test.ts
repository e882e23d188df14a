import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import App from './App.svelte';
import { stopEvents } from './lib/events';
import { resetSessionForTests } from './lib/session';
import { empty, fakeFetch, json, type Route } from './test/fixtures.svelte';

// The shell has its own tests; here it only has to show up.
vi.mock('./components/Shell.svelte', async () => import('./test/ShellStub.svelte'));

let target: HTMLElement;
let app: ReturnType<typeof mount> | null = null;

beforeEach(() => {
  localStorage.clear();
  resetSessionForTests();
  history.replaceState(null, '', '/');
  target = document.createElement('div');
  document.body.append(target);
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  target.remove();
  stopEvents();
  resetSessionForTests();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

/** Mounts App and lets start-up finish. */
async function start(): Promise<void> {
  app = mount(App, { target });
  await tick();
}

async function tick(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  flushSync();
  await vi.advanceTimersByTimeAsync(0);
  flushSync();
}

const text = () => target.textContent?.replace(/\s+/g, ' ') ?? '';
const signedIn = () => target.querySelector('.shell-stub') !== null;

function button(label: string): HTMLButtonElement {
  const found = [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
  if (!found) throw new Error(`no button "${label}" in: ${text()}`);
  return found;
}

function input(placeholder: string): HTMLInputElement {
  const found = target.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`);
  if (!found) throw new Error(`no field "${placeholder}" in: ${text()}`);
  return found;
}

function type(field: HTMLInputElement, value: string) {
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

const signedInRoutes: Record<string, Route | object> = {
  'POST /auth/verify': { username: 'ann' },
  'GET /me/preferences': { preferences: {} },
  'GET /notifications': { items: [], unread: 0 },
};

describe('App start-up', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('shows the splash logo at 96 px while starting', () => {
    fakeFetch({});
    app = mount(App, { target });
    flushSync();
    const img = target.querySelector('.splash img') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('/ghost.png');
    expect(img.getAttribute('width')).toBe('96');
  });

  it('ends on the token form without a token, having sent nothing', async () => {
    const { seen } = fakeFetch({});
    await start();
    expect(text()).toContain('Kelvo Music');
    expect(text()).toContain('Paste a device token to connect.');
    expect(seen).toHaveLength(0);
  });

  it('shows the ended session for a refused token', async () => {
    localStorage.setItem('kelvo.token', 'old');
    fakeFetch({ 'POST /auth/verify': empty(401) });
    await start();
    expect(text()).toContain('Your session ended — sign in again.');
    expect(localStorage.getItem('kelvo.token')).toBeNull();
  });

  it('signs in with a token in the address', async () => {
    history.replaceState(null, '', '/?tok=X');
    const { seen } = fakeFetch(signedInRoutes);
    await start();
    expect(signedIn()).toBe(true);
    expect(seen[0]!.headers.get('Authorization')).toBe('Bearer X');
    expect(location.search).toBe('');
  });

  it('reconnects every 5 s while unreachable and clears when the service is back', async () => {
    localStorage.setItem('kelvo.token', 't');
    let up = false;
    const { seen } = fakeFetch({
      ...signedInRoutes,
      'POST /auth/verify': () => (up ? json({ username: 'ann' }) : empty(502)),
    });
    await start();
    expect(text()).toContain("Can't reach the server — reconnecting…");
    expect(text()).toContain("You're still signed in; this will clear on its own when the server is back.");
    await tick(5000);
    expect(seen.filter((r) => r.url === '/api/auth/verify')).toHaveLength(2);
    expect(signedIn()).toBe(false);
    up = true;
    await tick(5000);
    expect(signedIn()).toBe(true);
    await tick(20_000);
    expect(seen.filter((r) => r.url === '/api/auth/verify')).toHaveLength(3);
    expect(localStorage.getItem('kelvo.token')).toBe('t');
  });

  it('"Retry now" that still finds no server says so', async () => {
    localStorage.setItem('kelvo.token', 't');
    fakeFetch({ 'POST /auth/verify': empty(502) });
    await start();
    expect(text()).not.toContain("Still can't reach the server.");
    button('Retry now').click();
    flushSync();
    expect(button('Retry now').disabled).toBe(true);
    await tick();
    expect(text()).toContain("Still can't reach the server.");
    expect(button('Retry now').disabled).toBe(false);
  });

  it('"Retry now" refused says to sign in again and stops the poll', async () => {
    localStorage.setItem('kelvo.token', 't');
    let refuse = false;
    const { seen } = fakeFetch({ 'POST /auth/verify': () => (refuse ? empty(401) : empty(500)) });
    await start();
    refuse = true;
    button('Retry now').click();
    await tick();
    expect(text()).toContain('Sign in again.');
    expect(text()).toContain('Paste a device token to connect.');
    await tick(15_000);
    expect(seen.filter((r) => r.url === '/api/auth/verify')).toHaveLength(2);
  });
});

describe('token sign-in', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('stores the trimmed token and shows the shell', async () => {
    const { seen } = fakeFetch(signedInRoutes);
    await start();
    type(input('Device token'), '  abc  ');
    input('Device token').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await tick();
    expect(localStorage.getItem('kelvo.token')).toBe('abc');
    expect(seen[0]!.headers.get('Authorization')).toBe('Bearer abc');
    expect(signedIn()).toBe(true);
  });

  it.each([
    [401, 'Could not connect — check the token.'],
    [503, "Can't reach the server — try again in a moment."],
  ])('answers %i with the matching error', async (status, message) => {
    fakeFetch({ 'POST /auth/verify': empty(status) });
    await start();
    type(input('Device token'), 'abc');
    button('Connect').click();
    await tick();
    expect(text()).toContain(message);
  });
});

describe('enrolment', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  async function openForm() {
    await start();
    button('Request access').click();
    flushSync();
    expect(text()).toContain('Request access — the owner approves it on their phone.');
  }

  it('waits for approval with the code, keeps asking until a token comes, then signs in', async () => {
    const statuses = [{ state: 'pending' }, { state: 'approved' }, { state: 'approved', token: 'new' }];
    const { seen } = fakeFetch({
      ...signedInRoutes,
      'POST /device-requests': json({ request_id: 'r1', secret: 's1', code: 'K7Q2' }, 201),
      'POST /device-requests/r1/status': () => json(statuses.shift() ?? { state: 'error' }),
    });
    await openForm();
    const submit = button('Request access');
    expect(submit.disabled).toBe(true); // blank user name
    type(input('Your username'), ' ann ');
    type(input("This device's name"), 'x'.repeat(80));
    button('Request access').click();
    await tick();
    expect(seen[0]!.body).toEqual({ username: 'ann', device_name: 'x'.repeat(60) });
    expect(text()).toContain('Waiting for the owner to approve…');
    expect(target.querySelector('.code')?.textContent).toBe('K7Q2');
    await tick(3000);
    await tick(3000);
    expect(signedIn()).toBe(false); // approved without a token: still waiting
    expect(text()).toContain('Waiting for the owner to approve…');
    await tick(3000);
    expect(localStorage.getItem('kelvo.token')).toBe('new');
    expect(signedIn()).toBe(true);
  });

  it('sends a blank device name as Desktop and shows the closed screen for 403 and 500', async () => {
    for (const status of [403, 500]) {
      const { seen } = fakeFetch({ 'POST /device-requests': empty(status) });
      await openForm();
      type(input('Your username'), 'ann');
      type(input("This device's name"), '   ');
      button('Request access').click();
      await tick();
      expect((seen[0]!.body as { device_name: string }).device_name).toBe('Desktop');
      expect(text()).toContain("Enrollment isn't open for that name.");
      expect(text()).toContain('Ask the owner to open enrollment for you (Devices, on their phone), then try again.');
      button('Try again').click();
      flushSync();
      expect(text()).toContain('Request access — the owner approves it on their phone.');
      unmount(app!);
      app = null;
      target.replaceChildren();
    }
  });

  it.each([
    ['denied', 'That request was declined.', 'Back'],
    ['expired', 'The request expired.', 'Try again'],
  ])('stops asking once %s', async (state, message, back) => {
    const { seen } = fakeFetch({
      'POST /device-requests': json({ request_id: 'r1', secret: 's1', code: 'C' }, 201),
      'POST /device-requests/r1/status': { state },
    });
    await openForm();
    type(input('Your username'), 'ann');
    button('Request access').click();
    await tick();
    await tick(3000);
    expect(text()).toContain(message);
    await tick(9000);
    expect(seen.filter((r) => r.url.endsWith('/status'))).toHaveLength(1);
    button(back).click();
    flushSync();
    expect(text()).toContain('Request access — the owner approves it on their phone.');
  });

  it('cancelling stops the poll; a network failure leaves the form without a message', async () => {
    let offline = false;
    const { seen } = fakeFetch({
      'POST /device-requests': () =>
        offline ? Promise.reject(new TypeError('Failed to fetch')) : json({ request_id: 'r1', secret: 's', code: 'C' }, 201),
      'POST /device-requests/r1/status': { state: 'pending' },
    });
    await openForm();
    type(input('Your username'), 'ann');
    button('Request access').click();
    await tick();
    button('Cancel').click();
    await tick(9000);
    expect(seen.filter((r) => r.url.endsWith('/status'))).toHaveLength(0);
    offline = true;
    button('Request access').click();
    await tick();
    expect(text()).toContain('Request access — the owner approves it on their phone.');
    expect(target.querySelector('.error')).toBeNull();
    expect(button('Request access').disabled).toBe(false);
  });

  it('"Have a token instead?" returns to the token form', async () => {
    fakeFetch({});
    await openForm();
    button('Have a token instead?').click();
    flushSync();
    expect(text()).toContain('Paste a device token to connect.');
  });
});
