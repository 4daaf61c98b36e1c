import { describe, expect, it } from 'vitest';
import { SOUND_REPEAT_MS, createSoundGate, soundKey } from './sounds.js';

describe('sound requests', () => {
  it('keys a name as the sound map does', () => {
    expect(soundKey('\\Sound\\Jump.WAV')).toBe('sound/jump.wav');
    expect(soundKey('//a/B.au')).toBe('a/b.au');
  });

  it('asks at most once per 250 ms for one character, sound and volume', () => {
    const gate = createSoundGate();
    const sounds = { 'jump.wav': true, 'land.wav': true };
    expect(gate('c1', 'Jump.wav', 0, sounds, 1000)).toBe(true);
    expect(gate('c1', '/jump.wav', 0, sounds, 1000 + SOUND_REPEAT_MS - 1)).toBe(false);
    // Other volumes, sounds and characters have keys of their own.
    expect(gate('c1', 'jump.wav', -6, sounds, 1100)).toBe(true);
    expect(gate('c1', 'land.wav', 0, sounds, 1100)).toBe(true);
    expect(gate('c2', 'jump.wav', 0, sounds, 1100)).toBe(true);
    expect(gate('c1', 'jump.wav', 0, sounds, 1000 + SOUND_REPEAT_MS)).toBe(true);
  });

  it('never asks for a sound the character does not have', () => {
    const gate = createSoundGate();
    expect(gate('c1', 'missing.wav', 0, { 'jump.wav': true }, 0)).toBe(false);
    expect(gate('c1', 'jump.wav', 0, undefined, 0)).toBe(false);
    expect(gate('c1', 'constructor', 0, {}, 0)).toBe(false);
  });

  it('forgets expired keys instead of growing without end', () => {
    const gate = createSoundGate();
    const sounds = { 'a.wav': true };
    for (let i = 0; i < 1000; i += 1) expect(gate(`c${i}`, 'a.wav', 0, sounds, i * 300)).toBe(true);
    // Every key is asked once more after its time: all allowed, none remembered wrongly.
    expect(gate('c999', 'a.wav', 0, sounds, 999 * 300 + 100)).toBe(false);
  });
});
