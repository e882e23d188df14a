import { describe, expect, it } from 'vitest';
import { hmacSha256Hex } from './hmac';

async function subtleHex(key: string, message: string): Promise<string> {
  const enc = new TextEncoder();
  const k = await crypto.subtle.importKey('raw', enc.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const sig = new Uint8Array(await crypto.subtle.sign('HMAC', k, enc.encode(message)));
  return [...sig].map((b) => b.toString(16).padStart(2, '0')).join('');
}

describe('hmacSha256Hex', () => {
  it.each([
    ['Jefe', 'what do ya want for nothing?', '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843'],
    ['K', '42', 'f595425968436fda38595719fbcb1cd27ee455293b4dd5c7557b1389cfb94bd6'],
    ['clé-ü', '7', 'd5b9e76bee884b084e64f4278549ef14beb64695f4e8018b077ffb1879e39140'],
    ['k'.repeat(100), 'x'.repeat(200), 'e326f00ce14194bb85e2683fe9b1a78851753f77479303f94c2c3cd1998bdda3'],
    ['', '', 'b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad'],
  ])('key %j, message %j', (key, message, expected) => {
    expect(hmacSha256Hex(key, message)).toBe(expected);
  });

  it('agrees with the platform across the padding boundaries of message and key', async () => {
    for (const length of [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 130]) {
      const message = 'm'.repeat(length);
      const key = 'k'.repeat(length + 1); // the platform refuses an empty key
      expect(hmacSha256Hex(key, message)).toBe(await subtleHex(key, message));
    }
  });
});
