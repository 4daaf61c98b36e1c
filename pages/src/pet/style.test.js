import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('./main.css', import.meta.url), 'utf8');

function rule(selector) {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return css.match(new RegExp(`(?:^|\\}\\n\\n)${escaped} \\{([^}]*)\\}`))[1];
}

describe('the head group', () => {
  it('stays in the page\'s one layer, with no endless animation (the page steps it)', () => {
    expect(css).not.toMatch(/will-change/);
    expect(rule('.head.poked')).toMatch(/transform: translateY\(var\(--press, 3%\)\) scaleY\(0\.94\);/);
    expect(css).not.toMatch(/infinite/);
  });
});

describe('the other animations', () => {
  it.each([
    ['.bubble', /animation: pop 0\.16s ease-out;/],
    ['.heart', /animation: heart 1s ease-out forwards;/],
  ])('%s', (selector, animation) => {
    expect(rule(selector)).toMatch(animation);
  });
});
