// The sleeping mark's drift: 2.6 s ease-in-out, endless, from opacity 0 and 8 px low, opacity 1
// at 30 %, to opacity 0 moved 16 px right and 26 px up. As held steps, it draws a frame when the
// mark rises by a whole device pixel or its opacity by a sixteenth: about 25 frames a second
// instead of one every display frame, and while it is invisible none at all.

import { easeInOut } from './breath.js';

export const MARK_PERIOD = 2600;
const LEVELS = 16;
const SAMPLES = 2600; // one a millisecond

/** Where the mark is at time fraction `t` of its turn: CSS px right and down, and opacity. */
export function markAt(t) {
  const p = easeInOut(t);
  const opacity = t < 0.3 ? easeInOut(t / 0.3) : 1 - easeInOut((t - 0.3) / 0.7);
  return { x: 16 * p, y: 8 - 34 * p, opacity };
}

// One value for every step the mark cannot be seen in, so that they are not told apart.
const HIDDEN = { translate: '0px 8px', opacity: '0' };

/**
 * One turn of the mark as [time fraction, { translate, opacity }] held steps, at `ratio` device
 * pixels per CSS pixel: a new step when the height in whole device pixels or the opacity in
 * sixteenths changes; the sideways drift follows at those steps, in whole device pixels too.
 */
export function markSteps(ratio = 1) {
  const steps = [];
  let key = null;
  for (let i = 0; i < SAMPLES; i++) {
    const t = i / SAMPLES;
    const { x, y, opacity } = markAt(t);
    const level = Math.round(opacity * LEVELS);
    const down = Math.round(y * ratio);
    const next = level === 0 ? 'hidden' : `${down} ${level}`;
    if (next === key) continue;
    key = next;
    if (level === 0) {
      steps.push([t, HIDDEN]);
      continue;
    }
    const css = (pixels) => `${+(pixels / ratio).toFixed(4)}px`;
    steps.push([t, { translate: `${css(Math.round(x * ratio))} ${css(down)}`, opacity: `${level / LEVELS}` }]);
  }
  return steps;
}
