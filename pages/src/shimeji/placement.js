// Where the overlay's menus and speech bubble go, in page pixels.

/** The width a context menu is given room for. */
export const MENU_WIDTH = 180;
/** The height a context menu is given room for, per button and once more for its padding. */
export const MENU_ITEM_HEIGHT = 30;
/** How far a bubble's centre keeps from the viewport's sides. */
export const BUBBLE_SIDE = 90;
/** The lowest a bubble's point may be from the top. */
export const BUBBLE_TOP = 40;
/** How far above a sprite's top the bubble points. */
export const BUBBLE_GAP = 6;
/** With no sprite, the bubble points this far above the viewport's bottom. */
export const BUBBLE_ALONE = 140;

/** The context menu's top left for a press at `pointer`, with room for `buttons` buttons. */
export function contextMenuPlace(pointer, viewport, buttons) {
  return {
    left: Math.max(0, Math.min(pointer.x, viewport.width - MENU_WIDTH)),
    top: Math.max(0, Math.min(pointer.y, viewport.height - MENU_ITEM_HEIGHT * buttons - MENU_ITEM_HEIGHT)),
  };
}

/**
 * The chooser's top left: at the cursor (`at`, [x, y]) or centred when there is none, moved so
 * that the whole chooser (`size`) stays in the viewport.
 */
export function chooserPlace(at, viewport, size) {
  let left;
  let top;
  if (Array.isArray(at) && Number.isFinite(at[0]) && Number.isFinite(at[1])) {
    [left, top] = at;
  } else {
    left = (viewport.width - size.width) / 2;
    top = (viewport.height - size.height) / 2;
  }
  return {
    left: Math.max(0, Math.min(left, viewport.width - size.width)),
    top: Math.max(0, Math.min(top, viewport.height - size.height)),
  };
}

/**
 * The point the bubble is drawn centred above: over the first sprite's frame (`first`: {x, y, w},
 * or none), else low in the middle of the viewport; kept off the sides and the top. A bubble
 * `width` px wide keeps all of its text inside the viewport.
 */
export function bubblePoint(first, viewport, width = 0) {
  const x = first ? first.x + first.w / 2 : viewport.width / 2;
  const y = first ? first.y - BUBBLE_GAP : viewport.height - BUBBLE_ALONE;
  const side = Math.min(viewport.width / 2, Math.max(BUBBLE_SIDE, width / 2));
  return {
    x: Math.max(side, Math.min(x, viewport.width - side)),
    y: Math.max(BUBBLE_TOP, y),
  };
}
