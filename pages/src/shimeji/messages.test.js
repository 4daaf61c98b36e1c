import { describe, expect, it } from 'vitest';
import { MAX_SPRITES, checkMessage, clampVolume } from './messages.js';

const pictures = new Map([['shimeji:builtin', new Map([['c/shime1.png', 'blob:1']])], ['p:1', new Map([['c/a.png', 'blob:2']])]]);
const picturesOf = (id) => pictures.get(id);
const sprite = (fields) => ({ id: 1, character: 'shimeji:builtin', image: 'c/shime1.png', x: 10, y: 20, w: 128, h: 128, mirror: false, ...fields });
const frames = (...entries) => checkMessage({ type: 'frame', tick: 3, frames: entries }, picturesOf)?.frames;

describe("the worker's messages", () => {
  it('passes a good frame on', () => {
    expect(frames(sprite({ mirror: true, sound: 'jump.wav', volume: -3 }))).toEqual([sprite({ mirror: true, sound: 'jump.wav', volume: -3 })]);
  });

  it.each([
    ['a place that is not finite', { x: Infinity }],
    ['a place that is not a number', { y: '12' }],
    ['a place far off any screen', { x: 1e9 }],
    ['a NaN size', { w: NaN }],
    ['a negative size', { h: -1 }],
    ['a huge size', { w: 100_000 }],
    ['a mascot id that is no whole number', { id: 1.5 }],
    ['a picture of another character', { image: 'c/a.png' }],
    ['a picture nobody loaded', { image: 'c/../../etc/passwd' }],
    ['a character nobody loaded', { character: 'shimeji:other' }],
  ])('drops a sprite with %s', (_, fields) => {
    expect(frames(sprite({ id: 1 }), sprite({ id: 2, ...fields }))).toEqual([sprite({ id: 1 })]);
  });

  it('draws a bounded number of sprites, each mascot once', () => {
    const many = Array.from({ length: MAX_SPRITES + 50 }, (_, i) => sprite({ id: i + 1 }));
    expect(frames(...many)).toHaveLength(MAX_SPRITES);
    expect(frames(sprite({ id: 4, x: 1 }), sprite({ id: 4, x: 2 }))).toEqual([sprite({ id: 4, x: 1 })]);
  });

  it('keeps volumes in range and drops empty sound names', () => {
    expect(clampVolume(12)).toBe(0);
    expect(clampVolume(-1e9)).toBe(-80);
    expect(clampVolume(NaN)).toBe(0);
    expect(clampVolume(undefined)).toBe(0);
    expect(clampVolume(-6.5)).toBe(-6.5);
    expect(frames(sprite({ sound: 'a.wav', volume: Infinity }))[0].volume).toBe(0);
    expect(frames(sprite({ sound: '', volume: 3 }))[0]).toEqual(sprite());
  });

  it('checks the other messages and drops what is not one', () => {
    expect(checkMessage({ type: 'spawned', character: 'p:1', mascot: 7 }, picturesOf)).toEqual({ type: 'spawned', character: 'p:1', mascot: 7 });
    expect(checkMessage({ type: 'spawned', character: 'p:1', mascot: -7 }, picturesOf)).toBeNull();
    expect(checkMessage({ type: 'mute', character: 'p:1', sound: null }, picturesOf)).toEqual({ type: 'mute', character: 'p:1', sound: null });
    expect(checkMessage({ type: 'problem', reason: 'bad_expression', detail: 'x'.repeat(500) }, picturesOf).detail).toHaveLength(100);
    expect(checkMessage({ type: 'problem', reason: 'r'.repeat(65), detail: '' }, picturesOf)).toBeNull();
    expect(checkMessage({ type: 'loaded', character: 'p:1', problems: ['a', 2, 'b', 'c', 'd', 'e', 'f'] }, picturesOf).problems).toEqual(['a', 'b', 'c', 'd']);
    expect(checkMessage({ type: 'running', character: 'p:1' }, picturesOf)).toEqual({ type: 'running', character: 'p:1' });
    for (const junk of [null, 'frame', { type: 'frame' }, { type: 'eval', code: '1' }, { type: 'frame', frames: 'x' }]) {
      expect(checkMessage(junk, picturesOf)).toBeNull();
    }
  });
});
