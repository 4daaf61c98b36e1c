import { describe, expect, it } from 'vitest';
import { bubbleStyle, iconStyle } from './looks.js';

describe('bubbleStyle', () => {
  it('keeps the style sheet\'s look without a style', () => {
    expect(bubbleStyle(undefined)).toBeUndefined();
  });

  it.each([
    ['round', 'white', '999px', '#fff8fc', '#23203a'],
    ['soft', 'pink', '14px', '#ffd7e8', '#23203a'],
    ['square', 'lavender', '4px', '#e6e0ff', '#23203a'],
    ['round', 'deza', '999px', '#cdf3dd', '#23203a'],
    ['soft', 'yellow', '14px', '#ffe99a', '#23203a'],
    ['square', 'dark', '4px', '#23203a', '#fff8fc'],
  ])('%s %s: radius %s, background %s, text %s', (shape, color, borderRadius, background, text) => {
    expect(bubbleStyle({ shape, color })).toEqual({ borderRadius, background, color: text });
  });
});

describe('iconStyle', () => {
  it('centres the icon on its stage position within the pet box', () => {
    expect(iconStyle({ x: 160, y: 150, size: 40, drift: -7.5 })).toEqual({
      left: '130px',
      top: '50px',
      width: '40px',
      height: '40px',
      '--drift': '-7.5px',
    });
  });
});
