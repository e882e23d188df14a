import { beforeEach, describe, expect, it } from 'vitest';
import {
  currentLine,
  lineProgress,
  nextClock,
  offsetLabel,
  parseLrc,
  readOffset,
  stepOffset,
  wordPosition,
  wordStates,
} from './lyricsLogic';

describe('parseLrc', () => {
  it('keeps timed lines in text order and drops tags, blanks and malformed stamps', () => {
    const lines = parseLrc(
      [
        '[ar:Aurora Vale]',
        '[ti:Glass]',
        '',
        '  [00:01.50]  First   line here  ',
        '[00:04]',
        '[01:02.25]Late [00:09.00]echo',
        '[00:03.00]Back in time',
        '[0:1a]not a stamp',
        '[:12.0]no minutes',
        'text [00:05.00] before the tag',
        '[125:00]long\r',
      ].join('\n'),
    );
    expect(lines.map((l) => [l.t, l.words.join(' ')])).toEqual([
      [1.5, 'First line here'],
      [4, '♪'],
      [62.25, 'Late [00:09.00]echo'],
      [3, 'Back in time'],
      [7500, 'long'],
    ]);
    // Each line ends where the next begins, unsorted as they are; the last one lasts 5 s.
    expect(lines.map((l) => l.end)).toEqual([4, 62.25, 3, 7500, 7505]);
  });

  it('gives each word a share of (length + 1): one letter against five is 2 to 6', () => {
    const [line] = parseLrc('[00:00]a hello');
    expect(line!.weights).toEqual([2 / 8, 6 / 8]);
    expect(parseLrc('[00:00]').at(0)!.weights).toEqual([1]);
  });

  it('finds nothing in a text without a valid stamp', () => {
    expect(parseLrc('[ar:x]\nno stamps here\n[00:61]\n')).toHaveLength(1);
    expect(parseLrc('[ar:x]\nplain words\n')).toEqual([]);
  });
});

describe('where the lyric time falls', () => {
  const lines = parseLrc('[00:10]a hello\n[00:18]\n[00:18.20]quick\n[00:30]end of song');

  it.each([
    [0, -1],
    [9.99, -1],
    [10, 0],
    [17.9, 0],
    [18, 1],
    [18.2, 2],
    [100, 3],
  ])('at %s s the current line is %s', (s, index) => expect(currentLine(lines, s)).toBe(index));

  it.each([
    ['the start of a line', 0, 10, 0],
    ['half way through an 8 s line', 0, 14, 0.5],
    ['a 0.2 s line is swept over 0.5 s', 1, 18.1, 0.2],
    ['past its end, limited to 1', 2, 40, 1],
    ['the last line lasts 5 s', 3, 32.5, 0.5],
    ['no current line', -1, 5, 0],
  ])('progress: %s', (_, index, s, progress) => expect(lineProgress(lines[index], s)).toBeCloseTo(progress, 9));

  it.each([
    // "a" (weight 2/8) is sung over the first 2 s of the 8 s line, "hello" over the next 6 s.
    [0, 0],
    [0.125, 0.5],
    [0.25, 1],
    [0.625, 1.5],
    [0.999, 1 + 0.749 / 0.75],
    [1, 2],
  ])('wordPosition at progress %s is %s', (progress, position) =>
    expect(wordPosition(lines[0]!, progress)).toBeCloseTo(position, 9),
  );

  it('marks the words before the position sung and the one at it singing, with its percentage', () => {
    expect(wordStates(3, 1.456)).toEqual([
      { state: 'sung', sweep: 0 },
      { state: 'singing', sweep: 46 },
      { state: '', sweep: 0 },
    ]);
    expect(wordStates(2, 2).map((w) => w.state)).toEqual(['sung', 'sung']);
  });
});

describe('the lyrics clock', () => {
  it.each([
    ['moves on with the elapsed time while playing', 10, 10, 0.25, true, 10.25],
    ['stands at the polled value while paused', 10, 10, 5, false, 10],
    ['keeps still when the poll lands a little behind', 10.3, 10, 0.02, true, 10.3],
    ['keeps still for a step back just under 1.2 s', 11.19, 10, 0, true, 11.19],
    ['follows a seek back of 1.25 s', 11.25, 10, 0, false, 10],
    ['follows a seek back to the start', 95, 0, 0, true, 0],
    ['follows a jump forward', 10, 60, 0, true, 60],
    ['runs no further than 0.75 s past a position that stopped coming', 10.7, 10, 3, true, 10.75],
    ['keeps still when a stalled player reports again just past where it stopped', 10.75, 10.05, 0, true, 10.75],
  ])('%s', (_, previous, value, elapsed, playing, expected) =>
    expect(nextClock(previous, value, elapsed, playing)).toBeCloseTo(expected, 9),
  );
});

describe('the sync offset', () => {
  beforeEach(() => localStorage.clear());

  it('three presses of "+" show +0.3s and are stored for the next song', () => {
    let offset = readOffset();
    expect(offsetLabel(offset)).toBe('sync');
    for (let i = 0; i < 3; i++) offset = stepOffset(offset, 0.1);
    expect(offsetLabel(offset)).toBe('+0.3s');
    expect(localStorage.getItem('kelvo.lyricoffset')).toBe('0.3');
    expect(readOffset()).toBe(0.3);
    for (let i = 0; i < 3; i++) offset = stepOffset(offset, -0.1);
    expect(offsetLabel(offset)).toBe('sync');
    expect(offsetLabel(stepOffset(offset, -0.1))).toBe('-0.1s');
    expect(localStorage.getItem('kelvo.lyricoffset')).toBe('-0.1');
  });

  it.each([
    [null, 0],
    ['1.5', 1.5],
    ['junk', 0],
  ])('reads %s from storage as %s', (text, value) => {
    if (text !== null) localStorage.setItem('kelvo.lyricoffset', text);
    expect(readOffset()).toBe(value);
  });
});
