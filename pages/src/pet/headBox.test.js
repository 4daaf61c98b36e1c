import { describe, expect, it } from 'vitest';
import {
  DEFAULT_HEAD_BOX,
  breatheDepth,
  headBoxFromAlpha,
  inStrokeZone,
  measureHead,
  pivot,
  pivotOrigin,
  pressDepth,
} from './headBox.js';

// RGBA pixels of a w by h picture whose alpha is `alpha(x, y)`.
function pixels(w, h, alpha) {
  const data = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) data[(y * w + x) * 4 + 3] = alpha(x, y);
  return data;
}

describe('headBoxFromAlpha', () => {
  it('boxes the pixels with alpha above 40, the last row and column included', () => {
    const data = pixels(160, 160, (x, y) => (x >= 16 && x <= 143 && y >= 8 && y <= 119 ? 255 : 0));
    expect(headBoxFromAlpha(data, 160, 160)).toEqual({ left: 0.1, top: 0.05, right: 0.9, bottom: 0.75 });
  });

  it('ignores pixels at alpha 40 and counts those at 41', () => {
    const faint = pixels(160, 160, (x, y) => (x === 0 && y === 0 ? 40 : x === 80 && y === 40 ? 41 : 0));
    expect(headBoxFromAlpha(faint, 160, 160)).toEqual({ left: 0.5, top: 0.25, right: 81 / 160, bottom: 41 / 160 });
  });

  it('gives the default box for a transparent picture', () => {
    expect(headBoxFromAlpha(pixels(160, 160, () => 40), 160, 160)).toBe(DEFAULT_HEAD_BOX);
  });
});

describe('values derived from the head box', () => {
  it('gives the default box\'s pivot, origin and depths', () => {
    expect(pivot(DEFAULT_HEAD_BOX).x).toBeCloseTo(0.5);
    expect(pivot(DEFAULT_HEAD_BOX).y).toBeCloseTo(0.664);
    expect(pivotOrigin(DEFAULT_HEAD_BOX)).toBe('50.0% 66.4%');
    expect(pressDepth(DEFAULT_HEAD_BOX)).toBe('3.00%');
    expect(breatheDepth(DEFAULT_HEAD_BOX)).toBe('1.20%');
  });

  it.each([
    // small heads press and breathe less than the caps
    [{ left: 0.4, top: 0.5, right: 0.6, bottom: 0.75 }, '50.0% 73.5%', '1.25%', '0.50%'],
    [{ left: 0.2, top: 0.2, right: 0.5, bottom: 0.5 }, '35.0% 48.2%', '1.50%', '0.60%'],
    [{ left: 0, top: 0, right: 1, bottom: 1 }, '50.0% 94.0%', '3.00%', '1.20%'],
  ])('%o gives origin %s, press %s, breathing %s', (box, origin, press, breathe) => {
    expect(pivotOrigin(box)).toBe(origin);
    expect(pressDepth(box)).toBe(press);
    expect(breatheDepth(box)).toBe(breathe);
  });

  // Default box: u from 0.11 to 0.89, v from 0.06 to 0.7 - 0.6 * 0.15 = 0.61.
  it.each([
    [0.111, 0.3, true],
    [0.109, 0.3, false],
    [0.889, 0.3, true],
    [0.891, 0.3, false],
    [0.5, 0.061, true],
    [0.5, 0.059, false],
    [0.5, 0.609, true],
    [0.5, 0.611, false],
  ])('(%s, %s) in the stroke zone: %s', (u, v, inside) => {
    expect(inStrokeZone(DEFAULT_HEAD_BOX, u, v)).toBe(inside);
  });
});

describe('measureHead', () => {
  const dom = (data, { loads = true, reads = true } = {}) => ({
    loadImage: async (url) => {
      if (!loads) throw new Error('no');
      return { url };
    },
    makeCanvas: (w, h) => ({ w, h }),
    readPixels: (canvas, draws) => {
      expect(canvas).toEqual({ w: 160, h: 160 });
      expect(draws).toEqual([{ image: { url: 'head.png' }, x: 0, y: 0, size: 160 }]);
      if (!reads) throw new Error('tainted');
      return data;
    },
  });

  it('measures the picture drawn at 160 by 160', async () => {
    const data = pixels(160, 160, (x, y) => (x >= 40 && x < 120 && y >= 20 && y < 100 ? 200 : 0));
    await expect(measureHead('head.png', dom(data))).resolves.toEqual({ left: 0.25, top: 0.125, right: 0.75, bottom: 0.625 });
  });

  it('never fails: a picture that does not load or cannot be read gives the default box', async () => {
    await expect(measureHead('head.png', dom(null, { loads: false }))).resolves.toBe(DEFAULT_HEAD_BOX);
    await expect(measureHead('head.png', dom(null, { reads: false }))).resolves.toBe(DEFAULT_HEAD_BOX);
  });
});
