// What the back end draws: the page paints no character itself (a full-screen web view repaints
// the whole window for every moved picture); it lists the sprites of each engine frame and the
// back end shows each one as a small window of its own.

/**
 * The back end's sprite list for the drawn sprites, in drawing order: `[id, character, image, x,
 * y, w, h, mirror]`, the image by its key in the character's pictures and the top left on whole
 * device pixels (`ratio` device pixels per page pixel).
 * @param {Iterable<{id: number, character: string, image: string, x: number, y: number, w: number, h: number, mirror: boolean}>} frames
 * @param {(frame: object) => string | undefined} imageKey  the picture's key, or undefined when it has none
 */
export function spriteList(frames, imageKey, ratio = 1) {
  const r = ratio > 0 && Number.isFinite(ratio) ? ratio : 1;
  // + 0 turns the -0 of a rounded small negative into 0, so equal places compare equal.
  const pixel = (v) => Math.round(v * r) / r + 0;
  const list = [];
  for (const frame of frames) {
    const image = imageKey(frame);
    if (image === undefined || !(frame.w > 0) || !(frame.h > 0)) continue;
    list.push([frame.id, frame.character, image, pixel(frame.x), pixel(frame.y), frame.w, frame.h, frame.mirror === true]);
  }
  return list;
}

/** Whether two sprite lists draw the same. */
export function sameSprites(a, b) {
  if (a === null || b === null || a.length !== b.length) return a === b;
  for (let i = 0; i < a.length; i += 1) {
    const p = a[i];
    const q = b[i];
    for (let k = 0; k < p.length; k += 1) if (p[k] !== q[k]) return false;
  }
  return true;
}
