import { describe, expect, it } from 'vitest';
import { notificationIcon, timeAgo } from './notificationFormat';

describe('timeAgo', () => {
  const now = Date.parse('2026-06-10T12:00:00Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const MIN = 60_000;
  it.each([
    [30_000, 'just now'],
    [-5 * MIN, 'just now'],
    [59 * MIN, '59 min ago'],
    [59.6 * MIN, '1 hr ago'],
    [90 * MIN, '2 hr ago'],
    [23.5 * 60 * MIN, 'yesterday'],
    [26 * 60 * MIN, 'yesterday'],
    [36 * 60 * MIN, '2 days ago'],
    [60 * 60 * MIN, '3 days ago'],
  ])('%s ms ago reads %s', (ms, text) => {
    expect(timeAgo(ago(ms), now)).toBe(text);
  });

  it('reads an unreadable time as just now', () => {
    expect(timeAgo('not a date', now)).toBe('just now');
  });
});

describe('notificationIcon', () => {
  it.each([
    ['app_update', 'get'],
    ['discovery_update', 'get'],
    ['discovery', 'sparkle'],
    ['release', 'bell'],
    ['follow', 'bell'],
  ])('%s shows %s', (kind, icon) => {
    expect(notificationIcon(kind)).toBe(icon);
  });
});
