import { describe, expect, it } from 'vitest';
import { FRAME_MS, progressAt, sliding, spritePosition, spriteTransform } from './motion.js';

const at = (x, y) => ({ x, y });

describe('a sprite between two engine frames', () => {
  it('slides over one frame period and then stays', () => {
    expect(progressAt(1000, 1000)).toBe(0);
    expect(progressAt(1000 + FRAME_MS / 2, 1000)).toBe(0.5);
    expect(progressAt(1000 + 5 * FRAME_MS, 1000)).toBe(1);
    expect(progressAt(990, 1000)).toBe(0);
    expect(progressAt(5, -Infinity)).toBe(1);
  });

  it.each([
    ['slides a short step', at(100, 500), at(110, 496), 0.5, false, at(105, 498)],
    ['rounds to whole pixels', at(100, 500), at(102, 500), 0.3, false, at(101, 500)],
    ['jumps more than 200 px in x at once', at(100, 500), at(301, 500), 0.1, false, at(301, 500)],
    ['jumps more than 200 px in y at once (re-entry from the top)', at(640, 700), at(640, -256), 0.1, false, at(640, -256)],
    ['slides exactly 200 px', at(100, 500), at(300, 500), 0.5, false, at(200, 500)],
    ['follows the frames without sliding while dragged', at(100, 500), at(150, 440), 0.25, true, at(150, 440)],
  ])('%s', (_, previous, current, progress, dragged, expected) => {
    expect(spritePosition(previous, current, progress, dragged)).toEqual(expected);
  });

  it('rounds to whole device pixels, not page pixels, on a scaled display', () => {
    expect(spritePosition(at(0, 0), at(1, 0), 0.5, false, 2)).toEqual(at(0.5, 0));
    expect(spritePosition(at(0, 0), at(1, 0), 0.3, false, 2)).toEqual(at(0.5, 0));
    expect(spritePosition(at(0, 0), at(1, 0), 0.2, false, 2)).toEqual(at(0, 0));
    expect(spritePosition(at(0, 0), at(1, 0), 0.3, false, 1)).toEqual(at(0, 0));
  });

  it('tells when nothing more will move before the next frame', () => {
    expect(sliding(at(0, 0), at(4, 0), 0.5, false)).toBe(true);
    expect(sliding(at(0, 0), at(4, 0), 1, false)).toBe(false);
    expect(sliding(at(4, 0), at(4, 0), 0.2, false)).toBe(false);
    expect(sliding(at(0, 0), at(4, 0), 0.2, true)).toBe(false);
    expect(sliding(at(0, 0), at(400, 0), 0.2, false)).toBe(false);
  });

  it('mirrors after moving, so the picture turns in place', () => {
    expect(spriteTransform(12, -3, false)).toBe('translate(12px, -3px)');
    expect(spriteTransform(12, -3, true)).toBe('translate(12px, -3px) scaleX(-1)');
  });
});
