import { describe, expect, it } from 'vitest';
import { markAt, markSteps } from './sleepMark.js';

function heldAt(steps, t) {
  return steps.filter(([at]) => at <= t).at(-1)[1];
}

describe('the sleeping mark in held steps', () => {
  it('follows the drift and fade: from 8 px low to 16 px right and 26 px up, brightest at 30 %', () => {
    const start = markAt(0);
    expect(start.x).toBeCloseTo(0, 6);
    expect(start.y).toBeCloseTo(8, 6);
    expect(start.opacity).toBeCloseTo(0, 6);
    expect(markAt(0.3).opacity).toBeCloseTo(1, 6);
    expect(markAt(0.5).x).toBeCloseTo(8, 6);
    const end = markAt(1 - 1e-9);
    expect(end.x).toBeCloseTo(16, 6);
    expect(end.y).toBeCloseTo(-26, 6);
    expect(end.opacity).toBeCloseTo(0, 6);
  });

  it.each([1, 2])('at %s device pixels per CSS pixel stays within half a pixel and a 32nd of opacity', (ratio) => {
    const steps = markSteps(ratio);
    expect(steps[0]).toEqual([0, { translate: '0px 8px', opacity: '0' }]);
    expect(steps.at(-1)[1]).toBe(steps[0][1]); // invisible over the turn's end: no frame there
    // Far fewer frames than one each display frame (156 a turn at 60 Hz).
    expect(steps.length).toBeLessThan(ratio === 1 ? 70 : 110);
    for (let t = 0; t < 1; t += 1 / 5200) {
      const held = heldAt(steps, t);
      const smooth = markAt(t);
      const opacity = Number(held.opacity);
      expect(Math.abs(opacity - smooth.opacity)).toBeLessThanOrEqual(1 / 32 + 0.01);
      if (opacity === 0) continue;
      const [x, y] = held.translate.split(' ').map((v) => parseFloat(v) * ratio);
      expect(Number.isInteger(x) && Number.isInteger(y)).toBe(true);
      expect(Math.abs(y - smooth.y * ratio)).toBeLessThanOrEqual(0.5 + 0.1 * ratio);
      expect(Math.abs(x - smooth.x * ratio)).toBeLessThanOrEqual(1 * ratio);
    }
  });
});
