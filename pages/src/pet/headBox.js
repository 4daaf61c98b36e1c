// The resting head's box within the pet box, and what the page derives from it: the pivot the
// head tilts about, the press and breathing depths, and the zone where the pointer strokes.

import { loadImage, makeCanvas, readPixels } from './images.js';

export const DEFAULT_HEAD_BOX = Object.freeze({ left: 0.15, top: 0.1, right: 0.85, bottom: 0.7 });

/** Edge of the canvas the head is measured on. */
export const MEASURE_SIZE = 160;
/** A pixel counts as part of the pet when its alpha is above this. */
export const ALPHA_THRESHOLD = 40;

/** The box of pixels with alpha above the threshold in RGBA `data`, as fractions; the default when none. */
export function headBoxFromAlpha(data, width, height) {
  let minX = width;
  let minY = height;
  let maxX = -1;
  let maxY = -1;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (data[(y * width + x) * 4 + 3] > ALPHA_THRESHOLD) {
        if (x < minX) minX = x;
        if (x > maxX) maxX = x;
        if (y < minY) minY = y;
        if (y > maxY) maxY = y;
      }
    }
  }
  if (maxX < 0) return DEFAULT_HEAD_BOX;
  return { left: minX / width, top: minY / height, right: (maxX + 1) / width, bottom: (maxY + 1) / height };
}

export function pivot(box) {
  return { x: (box.left + box.right) / 2, y: box.bottom - (box.bottom - box.top) * 0.06 };
}

/** The pivot as a style origin: "x% y%" with one decimal each. */
export function pivotOrigin(box) {
  const p = pivot(box);
  return `${(p.x * 100).toFixed(1)}% ${(p.y * 100).toFixed(1)}%`;
}

/** How far a poke presses the head down, as a style length. */
export function pressDepth(box) {
  return `${Math.min(3, (box.bottom - box.top) * 5).toFixed(2)}%`;
}

/** How far the head sinks at the middle of a breath, as a style length. */
export function breatheDepth(box) {
  return `${Math.min(1.2, (box.bottom - box.top) * 2).toFixed(2)}%`;
}

/** Whether (u, v), in fractions of the pet box, lies where the pointer strokes the head. */
export function inStrokeZone(box, u, v) {
  return (
    u >= box.left - 0.04 &&
    u <= box.right + 0.04 &&
    v >= box.top - 0.04 &&
    v <= box.bottom - (box.bottom - box.top) * 0.15
  );
}

/** The head box of the picture at `url`; never fails (the default box stands in). */
export async function measureHead(url, dom = { loadImage, makeCanvas, readPixels }) {
  try {
    const image = await dom.loadImage(url);
    const canvas = dom.makeCanvas(MEASURE_SIZE, MEASURE_SIZE);
    const data = dom.readPixels(canvas, [{ image, x: 0, y: 0, size: MEASURE_SIZE }]);
    return headBoxFromAlpha(data, MEASURE_SIZE, MEASURE_SIZE);
  } catch {
    return DEFAULT_HEAD_BOX;
  }
}
