// The pet's hit mask: which 4 by 4 cells of the window hold the resting pet, so the back end can
// let clicks through everywhere else.

import { ALPHA_THRESHOLD } from './headBox.js';
import { loadImage, makeCanvas, readPixels } from './images.js';

export const STAGE_WIDTH = 320;
export const STAGE_HEIGHT = 360;
export const CELL = 4;
export const COLUMNS = Math.ceil(STAGE_WIDTH / CELL);
export const ROWS = Math.ceil(STAGE_HEIGHT / CELL);
export const PET_BOX = Object.freeze({ x: 30, y: 100, size: 260 });

/** Only the resting pictures count, in drawing order. */
export const MASK_LAYERS = ['back1', 'body', 'head1', 'side1', 'ex1'];

/** One 0/1 cell per 4 by 4 block of the RGBA `data` (320 by 360), row by row. */
export function maskFromAlpha(data, width = STAGE_WIDTH, height = STAGE_HEIGHT) {
  const columns = Math.ceil(width / CELL);
  const bits = new Array(columns * Math.ceil(height / CELL)).fill(0);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (data[(y * width + x) * 4 + 3] > ALPHA_THRESHOLD) bits[Math.floor(y / CELL) * columns + Math.floor(x / CELL)] = 1;
    }
  }
  return bits;
}

/** The text for a mask picture that did not load. */
export function layerFailure(layer, url) {
  return `${layer} of a ${url.startsWith('data:') ? 'file' : 'built-in'} pet didn't load`;
}

/**
 * Draws the pet's resting layers as the page shows them and sends the mask with `set_hit_mask`.
 * Rejects with a readable error; `stillWanted()` false skips the send, so a mask of a pet that
 * was replaced meanwhile cannot overwrite the newer one.
 */
export async function computeHitMask(pet, invoke, { dom = { loadImage, makeCanvas, readPixels }, stillWanted = () => true } = {}) {
  const canvas = dom.makeCanvas(STAGE_WIDTH, STAGE_HEIGHT);
  const layers = MASK_LAYERS.filter((layer) => pet.layers[layer]);
  const loaded = await Promise.allSettled(layers.map((layer) => dom.loadImage(pet.layers[layer])));
  const draws = [];
  for (const [i, layer] of layers.entries()) {
    if (loaded[i].status === 'rejected') throw new Error(layerFailure(layer, pet.layers[layer]));
    draws.push({ image: loaded[i].value, x: PET_BOX.x, y: PET_BOX.y, size: PET_BOX.size });
  }
  const bits = maskFromAlpha(dom.readPixels(canvas, draws));
  if (!stillWanted()) return;
  await invoke('set_hit_mask', { w: STAGE_WIDTH, h: STAGE_HEIGHT, cell: CELL, bits });
}
