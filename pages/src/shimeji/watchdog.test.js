import { describe, expect, it } from 'vitest';
import { createWatchdog } from './watchdog.js';

const on = { working: true, visible: true };

// Checks every second from `from` to `to` (inclusive) and returns the verdicts that are not "ok".
function run(dog, from, to, state = on) {
  const verdicts = [];
  for (let t = from; t <= to; t += 1000) {
    const v = dog.check(t, state);
    if (v !== 'ok') verdicts.push([t, v]);
  }
  return verdicts;
}

// A watchdog for a worker that started at 0 and spoke at once.
function spoken() {
  const dog = createWatchdog(0);
  dog.heard(0);
  return dog;
}

describe('the watchdog', () => {
  it('lets a worker that speaks run on', () => {
    const dog = spoken();
    for (let t = 40; t < 10_000; t += 40) {
      dog.heard(t);
      if (t % 1000 === 0) expect(dog.check(t, on)).toBe('ok');
    }
  });

  it('restarts after 1.5 s of silence and gives up at the second stall within a minute', () => {
    const dog = spoken();
    expect(run(dog, 1000, 2000)).toEqual([[2000, 'restart']]);
    dog.started(2000);
    dog.heard(2010);
    expect(run(dog, 3000, 4000)).toEqual([[4000, 'give-up']]);
  });

  it('forgets a stall older than a minute', () => {
    const dog = spoken();
    expect(dog.check(1000, on)).toBe('ok');
    expect(dog.check(2000, on)).toBe('restart');
    for (let t = 3000; t <= 63_000; t += 1000) {
      dog.heard(t);
      dog.check(t, on);
    }
    expect(run(dog, 64_000, 65_000)).toEqual([[65_000, 'restart']]);
  });

  it('does not count time while hidden or without a worker, and starts again on return', () => {
    const dog = spoken();
    expect(run(dog, 1000, 30_000, { working: true, visible: false })).toEqual([]);
    expect(run(dog, 31_000, 40_000, { working: false, visible: true })).toEqual([]);
    dog.resumed(40_500);
    expect(dog.check(41_000, on)).toBe('ok');
    expect(dog.check(42_000, on)).toBe('restart');
  });

  it('does not blame the worker for time the page itself was held up', () => {
    // Held up for 4 s, and for 1.7 s: each time the check comes late and runs before the
    // worker's messages, which wait in line behind it.
    for (const held of [4000, 1700]) {
      const dog = spoken();
      dog.heard(1100);
      expect(dog.check(1000 + 100, on)).toBe('ok');
      expect(dog.check(1100 + held, on)).toBe('ok');
      dog.heard(1100 + held + 5);
      expect(dog.check(2100 + held, on)).toBe('ok');
      // A worker that is silent from then on is still caught.
      expect(run(dog, 3100 + held, 4100 + held).length).toBe(1);
    }
  });

  it('does not watch a new worker before it first speaks, nor a worker busy with its own work', () => {
    const dog = createWatchdog(0);
    expect(run(dog, 1000, 20_000)).toEqual([]);
    dog.heard(20_100);
    dog.busy();
    expect(run(dog, 21_000, 40_000)).toEqual([]);
    // Its next word ends the excuse: silence after it counts again.
    dog.heard(40_100);
    expect(run(dog, 41_000, 42_000)).toEqual([[42_000, 'restart']]);
    dog.started(42_000);
    expect(run(dog, 43_000, 50_000)).toEqual([]);
  });
});
