import { bench, describe } from 'vitest';
import { currentLine, lineProgress, nextClock, parseLrc, wordPosition, wordStates } from '../../webui/src/components/lyricsLogic';
import { applyFrame, freshState } from '../../webui/src/components/vizLogic';

// The work each animation frame does outside drawing: the lyrics stage for a song of 120 lines and
// for a 2,000-line text, and one visualiser frame folded in. A frame at 60 Hz has 16.7 ms.
const lrc = (n: number) =>
  Array.from(
    { length: n },
    (_, i) => `[${String(Math.floor(i / 20)).padStart(2, '0')}:${((i % 20) * 3).toFixed(2)}]word ${'la '.repeat(i % 9)}end`,
  ).join('\n');
describe('per frame', () => {
  for (const n of [120, 2000]) {
    const lines = parseLrc(lrc(n));
    let clock = 0;
    bench(`lyrics stage, ${n} lines`, () => {
      clock = nextClock(clock, (clock + 0.016) % (n * 3), 0.016, true);
      const s = clock + 0.35;
      const line = lines[currentLine(lines, s)];
      if (line) wordStates(line.words.length, wordPosition(line, lineProgress(line, s)));
    });
  }
  bench('parse a 2000-line text', () => {
    parseLrc(lrc(2000));
  });
  const state = freshState();
  const frame = Array.from({ length: 24 }, (_, i) => i / 23);
  bench('visualiser frame', () => {
    applyFrame(state, frame);
  });
});
