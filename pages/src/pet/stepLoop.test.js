import { describe, expect, it } from 'vitest';
import { makeStepLoop } from './stepLoop.js';

// A clock whose time moves only when told, running its timers in order.
function fakeClock() {
  let time = 0;
  let next = 1;
  const timers = new Map();
  return {
    now: () => time,
    setTimeout(f, ms) {
      timers.set(next, { f, due: time + ms });
      return next++;
    },
    clearTimeout: (id) => timers.delete(id),
    get pending() {
      return timers.size;
    },
    advance(ms) {
      const end = time + ms;
      for (;;) {
        const [id, timer] = [...timers].sort((a, b) => a[1].due - b[1].due)[0] ?? [];
        if (!timer || timer.due > end) break;
        timers.delete(id);
        time = timer.due;
        timer.f();
      }
      time = end;
    },
  };
}

describe('the step loop', () => {
  const STEPS = [
    [0, 0],
    [0.25, 1],
    [0.5, 2],
    [0.75, 0],
  ];

  function play(steps = STEPS, period = 1000) {
    const clock = fakeClock();
    const writes = [];
    const loop = makeStepLoop(clock, (value) => writes.push([Math.round(clock.now()), value]));
    loop.play(steps, period);
    return { clock, writes, loop };
  }

  it('writes each value at its time, turn after turn, with one timer at a time', () => {
    const { clock, writes } = play();
    clock.advance(2100);
    // The 0 held from 0.75 over the turn's end is not written again at its start.
    expect(writes).toEqual([
      [0, 0],
      [250, 1],
      [500, 2],
      [750, 0],
      [1250, 1],
      [1500, 2],
      [1750, 0],
    ]);
    expect(clock.pending).toBe(1);
  });

  it('stops, leaving no timer, and starts again from the top', () => {
    const { clock, writes, loop } = play();
    clock.advance(300);
    loop.stop();
    expect(loop.playing).toBe(false);
    expect(clock.pending).toBe(0);
    clock.advance(5000);
    expect(writes).toHaveLength(2);
    loop.play(STEPS, 1000);
    clock.advance(300);
    expect(writes.slice(2)).toEqual([
      [5300, 0],
      [5550, 1],
    ]);
  });

  it('keeps its place in the turn when the period changes', () => {
    const { clock, writes, loop } = play();
    clock.advance(600); // 0.6 of a turn, holding 2
    loop.play(STEPS, 2000);
    clock.advance(2000);
    // 0.6 of the new turn is 1200 ms in; 0.75 comes 300 ms later, 1.25 1000 ms after that.
    expect(writes.slice(3)).toEqual([
      [600, 2],
      [900, 0],
      [1900, 1],
      [2400, 2],
    ]);
  });

  it('sets no timer for steps that never change', () => {
    const { clock, writes } = play([[0, 0]]);
    expect(writes).toEqual([[0, 0]]);
    expect(clock.pending).toBe(0);
  });
});
