// The sleeping mark "z z": 2.6 s ease-in-out, endless, from opacity 0 and 8 px low, opacity 1 at
// 30 %, to opacity 0 moved 16 px right and 26 px up. The page does not draw it: it draws the
// mark's picture and one turn of its drift and fade as held steps once, and the back end shows
// them beside the window in a small window of its own that the desktop moves and fades. The web
// view draws no frame for the mark.

import { easeInOut } from './breath.js';
import { PET_BOX } from './hitMask.js';

export const MARK_PERIOD = 2600;
export const MARK_TEXT = 'z z';
export const MARK_FONT = '800 22px system-ui, sans-serif';
export const MARK_COLOUR = '#6b6683';
export const MARK_LINE = 22; // the line box: 22 px text at line height 1
export const MARK_LEFT = 196.4;
export const MARK_HOLD = 40; // ms: the shortest a step is held
const LEVELS = 16;
const SAMPLES = 2600; // one a millisecond
const PAD = 4; // room around the line box for the glyphs' ink

/** Where the mark is at time fraction `t` of its turn: CSS px right and down, and opacity. */
export function markAt(t) {
  const p = easeInOut(t);
  const opacity = t < 0.3 ? easeInOut(t / 0.3) : 1 - easeInOut((t - 0.3) / 0.7);
  return { x: 16 * p, y: 8 - 34 * p, opacity };
}

/**
 * One turn of the mark as held steps [time fraction, dx, dy, opacity], each held for at least
 * MARK_HOLD ms: a new step when the height in whole CSS pixels or the opacity in sixteenths
 * changes, and a change that comes sooner after the last step joins it (a fade that falls just
 * beside a move is one change on the desktop, not two). The sideways drift follows at those
 * steps, in whole pixels too. Every step the mark cannot be seen in is the same, so that they
 * are not told apart.
 */
export function markSteps() {
  const steps = [];
  const hold = MARK_HOLD / MARK_PERIOD;
  let key = null;
  for (let i = 0; i < SAMPLES; i++) {
    const t = i / SAMPLES;
    const { x, y, opacity } = markAt(t);
    const level = Math.round(opacity * LEVELS);
    const down = Math.round(y);
    const next = level === 0 ? 'hidden' : `${down} ${level}`;
    if (next === key) continue;
    key = next;
    const look = level === 0 ? [0, 8, 0] : [Math.round(x), down, level / LEVELS];
    if (steps.length > 0 && t - steps.at(-1)[0] < hold) steps[steps.length - 1] = [steps.at(-1)[0], ...look];
    else steps.push([t, ...look]);
  }
  return steps;
}

/** The mark's top-left corner in the stage (CSS px), from the head box. */
export function markPlace(headBox) {
  return { x: MARK_LEFT, y: PET_BOX.y + PET_BOX.size * headBox.top };
}

/**
 * The mark as the back end shows it: its picture drawn at `ratio` device pixels per CSS pixel
 * (by `draw`, see drawMark), its place in the window and one turn of steps.
 */
export function markFor(headBox, ratio, draw) {
  const picture = draw(ratio);
  const place = markPlace(headBox);
  return {
    png: picture.png,
    scale: ratio,
    x: place.x + picture.left,
    y: place.y + picture.top,
    period: MARK_PERIOD,
    steps: markSteps(),
  };
}

/**
 * Draws "z z" as the style sheet drew the mark (bold 22 px system-ui in #6b6683, in a line box of
 * 22 px) into a canvas with a little room around it. `left` and `top` place the picture's corner
 * from the line box's. Needs a DOM.
 */
export function drawMark(ratio = 1) {
  const measure = document.createElement('canvas').getContext('2d');
  measure.font = MARK_FONT;
  const metrics = measure.measureText(MARK_TEXT);
  const ascent = metrics.fontBoundingBoxAscent;
  const descent = metrics.fontBoundingBoxDescent;
  const baseline = (MARK_LINE - (ascent + descent)) / 2 + ascent;
  const canvas = document.createElement('canvas');
  canvas.width = Math.ceil((Math.ceil(metrics.width) + 2 * PAD) * ratio);
  canvas.height = Math.ceil((MARK_LINE + 2 * PAD) * ratio);
  const context = canvas.getContext('2d');
  context.scale(ratio, ratio);
  context.font = MARK_FONT;
  context.fillStyle = MARK_COLOUR;
  context.textBaseline = 'alphabetic';
  context.fillText(MARK_TEXT, PAD, PAD + baseline);
  return { png: canvas.toDataURL('image/png'), left: -PAD, top: -PAD };
}
