import { describe, expect, it } from 'vitest';
import { breathDepthPixels, breathOffsets, breathSteps, easeInOut } from './breath.js';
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
