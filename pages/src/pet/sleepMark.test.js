import { describe, expect, it } from 'vitest';
import { MARK_HOLD, MARK_PERIOD, markAt, markFor, markSteps } from './sleepMark.js';

function heldAt(steps, t) {
  return steps.filter(([at]) => at <= t).at(-1);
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

  it('moves by whole pixels and fades by sixteenths, at most 25 changes a second, close to the smooth drift', () => {
    const steps = markSteps();
    expect(steps[0]).toEqual([0, 0, 8, 0]);
    expect(steps.at(-1).slice(1)).toEqual(steps[0].slice(1)); // invisible over the turn's end: no change there
    // Far fewer changes than one each display frame (156 a turn at 60 Hz).
    expect(steps.length).toBeLessThan(45);
    for (let i = 1; i < steps.length; i++) {
      expect((steps[i][0] - steps[i - 1][0]) * MARK_PERIOD).toBeGreaterThanOrEqual(MARK_HOLD - 1e-6);
      expect(steps[i].slice(1)).not.toEqual(steps[i - 1].slice(1));
    }
    for (let t = 0; t < 1; t += 1 / 5200) {
      const [, dx, dy, opacity] = heldAt(steps, t);
      const smooth = markAt(t);
      // Held whole steps, each at most MARK_HOLD ms ahead of the smooth drift.
      expect(Math.abs(opacity - smooth.opacity)).toBeLessThanOrEqual(1 / 32 + 1 / 16 + 0.01);
      expect(Number.isInteger(opacity * 16)).toBe(true);
      if (opacity === 0) continue;
      expect(Number.isInteger(dx) && Number.isInteger(dy)).toBe(true);
      expect(Math.abs(dy - smooth.y)).toBeLessThanOrEqual(1);
      expect(Math.abs(dx - smooth.x)).toBeLessThanOrEqual(1);
    }
  });

  it('is placed from the head box, its picture drawn at the pixel ratio', () => {
    const box = { left: 0.2, top: 0.25, right: 0.8, bottom: 0.7 };
    const draws = [];
    const mark = markFor(box, 2, (ratio) => {
      draws.push(ratio);
      return { png: 'data:image/png;base64,AAAA', left: -4, top: -3 };
    });
    expect(draws).toEqual([2]);
    expect(mark).toEqual({
      png: 'data:image/png;base64,AAAA',
      scale: 2,
      x: 196.4 - 4,
      y: 100 + 260 * 0.25 - 3,
      period: 2600,
      steps: markSteps(),
    });
  });
});
