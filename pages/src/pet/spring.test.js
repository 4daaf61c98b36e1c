import { describe, expect, it } from 'vitest';
import { makeSpring, pushSpring, settleSpring, stepSpring } from './spring.js';

const OMEGA = 2 * Math.PI * 2.4;

describe('stepSpring', () => {
  it('updates the speed first, then moves the angle with the new speed', () => {
    const spring = { angle: 2, speed: 10, lean: 1 };
    stepSpring(spring, 0.01);
    const speed = 10 + (-OMEGA * OMEGA * 1 - 2 * 0.18 * OMEGA * 10) * 0.01;
    expect(spring.speed).toBeCloseTo(speed, 10);
    expect(spring.angle).toBeCloseTo(2 + speed * 0.01, 10);
  });

  it('overshoots and swings back to its lean within a few seconds', () => {
    const spring = { angle: 0, speed: 60, lean: 0 };
    let lowest = 0;
    for (let i = 0; i < 300; i++) {
      stepSpring(spring, 1 / 60);
      lowest = Math.min(lowest, spring.angle);
    }
    expect(lowest).toBeLessThan(-1); // it swings past the lean: underdamped
    expect(Math.abs(spring.angle)).toBeLessThan(0.01);
  });
});

describe('pushSpring', () => {
  it.each([
    // dx, angle before, expected speed added
    [4, 0, 20],
    [-4, 0, -20],
    [4, 5, 10], // along the tilt: 1 - 5/10
    [-4, -5, -10],
    [4, 12, 0], // tilted past 10 degrees: no more kick that way
    [4, -5, 20], // against the tilt: full kick
    [0, 0, 0],
  ])('dx %s at angle %s adds %s', (dx, angle, added) => {
    const spring = { angle, speed: 0, lean: 0 };
    pushSpring(spring, dx);
    expect(spring.speed).toBeCloseTo(added, 10);
  });

  it('keeps the speed within ±90', () => {
    const spring = { angle: 0, speed: 80, lean: 0 };
    pushSpring(spring, 10);
    expect(spring.speed).toBe(90);
    spring.speed = -85;
    pushSpring(spring, -30);
    expect(spring.speed).toBe(-90);
  });
});

describe('settleSpring', () => {
  it('snaps a spring that no longer visibly moves onto its lean', () => {
    const spring = { angle: 2.0004, speed: 0.005, lean: 2 };
    expect(settleSpring(spring)).toBe(true);
    expect(spring).toEqual({ angle: 2, speed: 0, lean: 2 });
  });

  it.each([
    [{ angle: 0.01, speed: 0, lean: 0 }],
    [{ angle: 0, speed: 0.5, lean: 0 }],
    [{ angle: 0, speed: 0, lean: 3 }],
  ])('leaves a moving spring alone: %o', (spring) => {
    const before = { ...spring };
    expect(settleSpring(spring)).toBe(false);
    expect(spring).toEqual(before);
  });

  it('starts at rest', () => {
    expect(settleSpring(makeSpring())).toBe(true);
  });
});
