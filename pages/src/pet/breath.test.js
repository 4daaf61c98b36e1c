import { describe, expect, it } from 'vitest';
import { breathDepthPixels, breathOffsets, breathSteps, easeInOut, makeStepLoop } from './breath.js';
import { DEFAULT_HEAD_BOX } from './headBox.js';

// The smooth breath in pixels: down to `depth` at the middle, back at the end.
function smooth(depth, t) {
  return depth * (t <= 0.5 ? easeInOut(t * 2) : easeInOut((1 - t) * 2));
}

function heldAt(steps, t) {
  return steps.filter(([at]) => at <= t).at(-1)[1];
}

describe('the breath in whole pixels', () => {
  it('follows the ease-in-out curve', () => {
    expect(easeInOut(0)).toBeCloseTo(0, 6);
    expect(easeInOut(0.5)).toBeCloseTo(0.5, 6);
    expect(easeInOut(1)).toBeCloseTo(1, 6);
    expect(easeInOut(0.25)).toBeCloseTo(0.1291, 3);
  });

  it.each([3.12, 5.2, 6.24, 1.3, 12.49])(
    'at %s px deep shows the nearest whole pixel of the smooth breath, one pixel a step',
    (depth) => {
      const steps = breathSteps(depth);
      const deepest = Math.round(depth);
      expect(steps[0]).toEqual([0, 0]);
      expect(steps).toHaveLength(2 * deepest + 1);
      expect(steps.at(-1)[1]).toBe(0);
      for (let i = 1; i < steps.length; i++) {
        expect(Math.abs(steps[i][1] - steps[i - 1][1])).toBe(1);
        expect(steps[i][0]).toBeGreaterThan(steps[i - 1][0]);
      }
      let worst = 0;
      for (let t = 0; t < 1; t += 1 / 6400) worst = Math.max(worst, Math.abs(heldAt(steps, t) - smooth(depth, t)));
      expect(worst).toBeLessThanOrEqual(0.5 + 1e-6);
      expect(heldAt(steps, 0.5)).toBe(deepest);
    },
  );

  it('keeps a head too small to move a pixel still', () => {
    expect(breathSteps(0.4)).toEqual([[0, 0]]);
  });

  it('measures the depth on the head group at its real size in device pixels', () => {
    // 1.20 % of the 260 px pet box.
    expect(breathDepthPixels(DEFAULT_HEAD_BOX, 1)).toBeCloseTo(3.12, 6);
    expect(breathDepthPixels(DEFAULT_HEAD_BOX, 2)).toBeCloseTo(6.24, 6);
    const small = { left: 0.3, top: 0.3, right: 0.7, bottom: 0.5 }; // 0.40 %
    expect(breathDepthPixels(small, 1)).toBeCloseTo(1.04, 6);
  });

  it('gives the steps in CSS pixels that are whole device pixels', () => {
    const once = breathOffsets(DEFAULT_HEAD_BOX, 1);
    expect(once.map(([, down]) => down)).toEqual([0, 1, 2, 3, 2, 1, 0]);
    expect(once.map(([at]) => at)).toEqual(breathSteps(3.12).map(([at]) => at));
    const twice = breathOffsets(DEFAULT_HEAD_BOX, 2).map(([, down]) => down);
    expect(twice).toEqual([0, 0.5, 1, 1.5, 2, 2.5, 3, 2.5, 2, 1.5, 1, 0.5, 0]);
  });
});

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
