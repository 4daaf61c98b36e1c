// Where a sprite stands between two engine frames. The engine reports positions 25 times a second;
// the page draws at the display's rate and slides each sprite from its previous frame to its
// current one, in whole device pixels so that a frame that moves nothing is not painted.

/** The engine's frame period, in milliseconds. */
export const FRAME_MS = 40;
/** A sprite that moved further than this in x or y between two frames jumps instead of sliding. */
export const SNAP_DISTANCE = 200;

/** How far the drawing is between the last two frames: 0 at the last frame, 1 a period later. */
export function progressAt(now, lastFrameTime) {
  const progress = (now - lastFrameTime) / FRAME_MS;
  if (!(progress > 0)) return 0;
  return progress < 1 ? progress : 1;
}

/** Whether the sprite goes straight to its current frame instead of sliding there. */
export function jumps(previous, current, dragged) {
  return (
    dragged ||
    Math.abs(current.x - previous.x) > SNAP_DISTANCE ||
    Math.abs(current.y - previous.y) > SNAP_DISTANCE
  );
}

/**
 * The sprite's top left at `progress` from its previous frame towards its current one, rounded to
 * whole device pixels (`ratio` device pixels per page pixel).
 */
export function spritePosition(previous, current, progress, dragged, ratio = 1) {
  let x = current.x;
  let y = current.y;
  if (!jumps(previous, current, dragged)) {
    x = previous.x + (current.x - previous.x) * progress;
    y = previous.y + (current.y - previous.y) * progress;
  }
  const r = ratio > 0 && Number.isFinite(ratio) ? ratio : 1;
  // + 0 turns the -0 of a rounded small negative into 0, so equal places compare equal.
  return { x: Math.round(x * r) / r + 0, y: Math.round(y * r) / r + 0 };
}

/** Whether a sprite still slides: it has somewhere to go and the period is not over. */
export function sliding(previous, current, progress, dragged) {
  if (progress >= 1 || jumps(previous, current, dragged)) return false;
  return previous.x !== current.x || previous.y !== current.y;
}

/** The CSS transform that puts a sprite at (x, y), mirrored horizontally when asked. */
export function spriteTransform(x, y, mirror) {
  return mirror ? `translate(${x}px, ${y}px) scaleX(-1)` : `translate(${x}px, ${y}px)`;
}
