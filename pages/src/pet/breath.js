// The head's breath in whole device pixels. The smooth ease-in-out sink and rise is held at the
// nearest whole pixel, so the web view draws a frame only when the head moves by a pixel that
// shows: a few frames a breath instead of one every display frame, and the same look. The page
// writes the steps with a step loop (see stepLoop.js).

import { breatheDepth } from './headBox.js';
import { PET_BOX } from './hitMask.js';

const EASE = [0.42, 0, 0.58, 1]; // CSS ease-in-out

function bezier(t, a, b) {
  return 3 * (1 - t) ** 2 * t * a + 3 * (1 - t) * t * t * b + t ** 3;
}

function solve(target, f) {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 50; i++) {
    const mid = (lo + hi) / 2;
    if (f(mid) < target) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2;
}

/** The CSS ease-in-out curve: progress at time `x`, both 0 to 1. */
export function easeInOut(x) {
  return bezier(
    solve(x, (t) => bezier(t, EASE[0], EASE[2])),
    EASE[1],
    EASE[3],
  );
}

/** When the ease-in-out curve reaches progress `y`. */
function easeInOutTime(y) {
  return bezier(
    solve(y, (t) => bezier(t, EASE[1], EASE[3])),
    EASE[0],
    EASE[2],
  );
}

/** How deep a breath sinks, in device pixels (not rounded), for the head box and pixel ratio. */
export function breathDepthPixels(box, ratio) {
  return ((PET_BOX.size * parseFloat(breatheDepth(box))) / 100) * ratio;
}

/**
 * One breath as [time fraction, whole device pixels down], each held until the next: down to the
 * depth at the middle and back, every value the smooth breath's nearest whole pixel.
 */
export function breathSteps(depth) {
  const deepest = Math.round(depth);
  const down = [];
  for (let k = 1; k <= deepest; k++) down.push(easeInOutTime((k - 0.5) / depth) / 2);
  const steps = [[0, 0]];
  down.forEach((at, i) => steps.push([at, i + 1]));
  for (let k = deepest; k >= 1; k--) steps.push([1 - down[k - 1], k - 1]);
  return steps;
}

/** A breath's length in ms: slower while the pet naps. */
export const BREATH_AWAKE = 3200;
export const BREATH_ASLEEP = 5500;

/** The head's breath as [time fraction, CSS px down] steps, for the head box and pixel ratio. */
export function breathOffsets(box, ratio = 1) {
  return breathSteps(breathDepthPixels(box, ratio)).map(([t, pixels]) => [t, +(pixels / ratio).toFixed(4)]);
}
