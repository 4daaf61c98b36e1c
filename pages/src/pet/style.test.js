import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('./main.css', import.meta.url), 'utf8');

function rule(selector) {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return css.match(new RegExp(`(?:^|\\}\\n\\n)${escaped} \\{([^}]*)\\}`))[1];
}

describe('the breathing animation', () => {
  it('runs endlessly on the head, 3.2 s a breath, held between its keyframes, on a layer of its own', () => {
    expect(rule('.head')).toMatch(/animation: breathe 3\.2s step-end infinite;/);
    expect(rule('.head')).toMatch(/will-change: transform;/);
    expect(rule('.stage.asleep .head')).toMatch(/--breathe: 2%;\s*animation-duration: 5\.5s;/);
    expect(rule('.head.poked')).toMatch(/animation: none;\s*transform: translateY\(var\(--press, 3%\)\) scaleY\(0\.94\);/);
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
