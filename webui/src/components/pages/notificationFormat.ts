// How a notification shows: its icon by kind and how long ago it came.

export function notificationIcon(kind: string): string {
  if (kind.includes('update')) return 'get';
  if (kind.includes('discovery')) return 'sparkle';
  return 'bell';
}

/**
 * How long ago a date-time was, by the minutes between it and now: under a minute "just now";
 * then minutes, hours and days, each to the nearest whole number with halves going up. A time in
 * the future, or one that cannot be read, is "just now".
 */
export function timeAgo(createdAt: string, now: number = Date.now()): string {
  const raw = (now - Date.parse(createdAt)) / 60_000;
  if (!Number.isFinite(raw) || raw < 1) return 'just now';
  const m = Math.round(raw);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h} hr ago`;
  const d = Math.round(h / 24);
  return d === 1 ? 'yesterday' : `${d} days ago`;
}
