import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('./main.css', import.meta.url), 'utf8');

// The CSS ease-in-out curve, cubic-bezier(0.42, 0, 0.58, 1), at time x of a half breath.
function easeInOut(x) {
  const bezier = (t, a, b) => 3 * (1 - t) ** 2 * t * a + 3 * (1 - t) * t * t * b + t ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 60; i++) {
    const mid = (lo + hi) / 2;
    if (bezier(mid, 0.42, 0.58) < x) lo = mid;
    else hi = mid;
  }
  return bezier((lo + hi) / 2, 0, 1);
}

// The smooth breath: down to the depth at the middle, back at the end (fractions of the depth).
function smooth(t) {
  return t <= 0.5 ? easeInOut(t * 2) : easeInOut((1 - t) * 2);
}

// The breathe keyframes as [time fraction, depth fraction], held until the next one.
function keyframes() {
  const body = css.match(/@keyframes breathe \{([\s\S]*?)\n\}/)[1];
  const frames = [];
  for (const [, at, value] of body.matchAll(/([\d.]+)%\s*\{\s*transform:\s*([^;]+);/g)) {
    let depth;
    if (value === 'translateY(0)') depth = 0;
    else if (value === 'translateY(var(--breathe, 1.2%))') depth = 1;
    else depth = Number(value.match(/^translateY\(calc\(var\(--breathe, 1\.2%\) \* ([\d.]+)\)\)$/)[1]);
    frames.push([Number(at) / 100, depth]);
  }
  return frames;
}

function rule(selector) {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return css.match(new RegExp(`(?:^|\\}\\n\\n)${escaped} \\{([^}]*)\\}`))[1];
}

describe('the breathing animation', () => {
  it('runs endlessly on the head, 3.2 s a breath, held between its keyframes', () => {
    expect(rule('.head')).toMatch(/animation: breathe 3\.2s step-end infinite;/);
    expect(rule('.stage.asleep .head')).toMatch(/--breathe: 2%;\s*animation-duration: 5\.5s;/);
    expect(rule('.head.poked')).toMatch(/animation: none;\s*transform: translateY\(var\(--press, 3%\)\) scaleY\(0\.94\);/);
  });

  it('stays within 1/50 of the depth of the smooth ease-in-out breath at every moment', () => {
    const frames = keyframes();
    expect(frames[0]).toEqual([0, 0]);
    let worst = 0;
    for (let ms = 0; ms < 3200; ms += 0.5) {
      const t = ms / 3200;
      const shown = frames.filter(([at]) => at <= t).at(-1)[1];
      worst = Math.max(worst, Math.abs(shown - smooth(t)));
    }
    expect(worst).toBeLessThanOrEqual(1 / 50 + 1e-4);
  });

  it('reaches the full depth at the middle and draws 50 frames a breath', () => {
    const frames = keyframes();
    const deepest = frames.filter(([, depth]) => depth === 1).map(([at]) => at);
    expect(Math.min(...deepest)).toBeLessThan(0.5);
    expect(frames.length).toBe(51);
    expect(frames.at(-1)[1]).toBe(0);
  });
});

describe('the other animations', () => {
  it.each([
    ['.bubble', /animation: pop 0\.16s ease-out;/],
    ['.heart', /animation: heart 1s ease-out forwards;/],
    ['.zz', /animation: zz 2\.6s ease-in-out infinite;/],
  ])('%s', (selector, animation) => {
    expect(rule(selector)).toMatch(animation);
  });
});
