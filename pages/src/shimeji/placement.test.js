import { describe, expect, it } from 'vitest';
import { bubblePoint, chooserPlace, contextMenuPlace } from './placement.js';

const viewport = { width: 1280, height: 800 };

describe('menu and bubble places', () => {
  it.each([
    [{ x: 300, y: 200 }, 2, { left: 300, top: 200 }],
    [{ x: 1250, y: 790 }, 2, { left: 1100, top: 710 }],
    [{ x: 1250, y: 790 }, 3, { left: 1100, top: 680 }],
  ])('the context menu for a press at %j with %i buttons', (pointer, buttons, place) => {
    expect(contextMenuPlace(pointer, viewport, buttons)).toEqual(place);
  });

  it('puts the chooser at the cursor, or centred, always inside the viewport', () => {
    const size = { width: 180, height: 140 };
    expect(chooserPlace([400, 300], viewport, size)).toEqual({ left: 400, top: 300 });
    expect(chooserPlace(null, viewport, size)).toEqual({ left: 550, top: 330 });
    expect(chooserPlace([1270, 790], viewport, size)).toEqual({ left: 1100, top: 660 });
    expect(chooserPlace([-20, -5], viewport, size)).toEqual({ left: 0, top: 0 });
    expect(chooserPlace(null, { width: 100, height: 100 }, size)).toEqual({ left: 0, top: 0 });
  });

  it('points the bubble over the first sprite, kept off the sides and the top', () => {
    expect(bubblePoint({ x: 500, y: 600, w: 128 }, viewport)).toEqual({ x: 564, y: 594 });
    expect(bubblePoint({ x: -60, y: 600, w: 128 }, viewport)).toEqual({ x: 90, y: 594 });
    expect(bubblePoint({ x: 1240, y: 20, w: 128 }, viewport)).toEqual({ x: 1190, y: 40 });
    // A wide bubble, naming a character, keeps its whole text on the screen.
    expect(bubblePoint({ x: -60, y: 600, w: 128 }, viewport, 420)).toEqual({ x: 210, y: 594 });
    expect(bubblePoint({ x: 1240, y: 600, w: 128 }, viewport, 420)).toEqual({ x: 1070, y: 594 });
    expect(bubblePoint({ x: 500, y: 600, w: 128 }, viewport, 420)).toEqual({ x: 564, y: 594 });
    expect(bubblePoint(null, { width: 300, height: 800 }, 420)).toEqual({ x: 150, y: 660 });
  });

  it('sits a note with no character out 140 px above the bottom, centred', () => {
    expect(bubblePoint(null, viewport)).toEqual({ x: 640, y: 660 });
  });
});
