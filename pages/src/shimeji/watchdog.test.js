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

describe('the watchdog', () => {
  it('lets a worker that speaks run on', () => {
    const dog = createWatchdog(0);
    for (let t = 40; t < 10_000; t += 40) {
      dog.heard(t);
      if (t % 1000 === 0) expect(dog.check(t, on)).toBe('ok');
    }
  });

  it('restarts after 1.5 s of silence and gives up at the second stall within a minute', () => {
    const dog = createWatchdog(0);
    expect(run(dog, 1000, 2000)).toEqual([[2000, 'restart']]);
    dog.restart(2000);
    expect(run(dog, 3000, 4000)).toEqual([[4000, 'give-up']]);
  });

  it('forgets a stall older than a minute', () => {
    const dog = createWatchdog(0);
    expect(dog.check(1000, on)).toBe('ok');
    expect(dog.check(2000, on)).toBe('restart');
    for (let t = 3000; t <= 63_000; t += 1000) {
      dog.heard(t);
      dog.check(t, on);
    }
    expect(run(dog, 64_000, 65_000)).toEqual([[65_000, 'restart']]);
  });

  it('does not count time while hidden or without a worker, and starts again on return', () => {
    const dog = createWatchdog(0);
    expect(run(dog, 1000, 30_000, { working: true, visible: false })).toEqual([]);
    expect(run(dog, 31_000, 40_000, { working: false, visible: true })).toEqual([]);
    dog.restart(40_500);
    expect(dog.check(41_000, on)).toBe('ok');
    expect(dog.check(42_000, on)).toBe('restart');
  });

  it('does not blame the worker for time the page itself was held up', () => {
    const dog = createWatchdog(0);
    dog.heard(900);
    expect(dog.check(1000, on)).toBe('ok');
    // The page's own thread was busy for 4 s: the check comes late, the worker's messages wait in line.
    expect(dog.check(5000, on)).toBe('ok');
    dog.heard(5010);
    expect(dog.check(6000, on)).toBe('ok');
    expect(dog.check(7000, on)).toBe('restart');
  });
});
