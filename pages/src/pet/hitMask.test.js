import { describe, expect, it, vi } from 'vitest';
import { computeHitMask, maskFromAlpha } from './hitMask.js';

const W = 320;
const H = 360;

function stage(alpha) {
  const data = new Uint8ClampedArray(W * H * 4);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) data[(y * W + x) * 4 + 3] = alpha(x, y);
  return data;
}

describe('maskFromAlpha', () => {
  it('sends 7,200 zeros for a transparent picture', () => {
    const bits = maskFromAlpha(stage(() => 40));
    expect(bits).toHaveLength(7200);
    expect(bits.every((b) => b === 0)).toBe(true);
  });

  it.each([
    [0, 0, 0],
    [3, 3, 0],
    [4, 0, 1],
    [0, 4, 80],
    [319, 359, 7199],
    [161, 230, 57 * 80 + 40],
  ])('a pixel at (%i, %i) sets cell %i alone', (px, py, cell) => {
    const bits = maskFromAlpha(stage((x, y) => (x === px && y === py ? 41 : 0)));
    expect(bits.reduce((a, b) => a + b, 0)).toBe(1);
    expect(bits[cell]).toBe(1);
  });
});

describe('computeHitMask', () => {
  const PNG = 'data:image/png;base64,AAAA';

  // A fake web view: records what is drawn and reads back a stage whose alpha is 255 inside the
  // pet box.
  function fakeDom({ failing = [] } = {}) {
    const drawn = [];
    return {
      drawn,
      dom: {
        loadImage: vi.fn(async (url) => {
          if (failing.includes(url)) throw new Error('broken');
          return { url };
        }),
        makeCanvas: (w, h) => ({ w, h }),
        readPixels: (canvas, draws) => {
          expect(canvas).toEqual({ w: W, h: H });
          drawn.push(...draws);
          return stage((x, y) => (x >= 30 && x < 290 && y >= 100 ? 255 : 0));
        },
      },
    };
  }

  it('draws only the resting layers, in order, into the pet box and sends the mask', async () => {
    const { dom, drawn } = fakeDom();
    const layers = { ex1: 'e', head2: 'h2', side2: 's2', head1: 'h1', body: 'b', back2: 'k2', back1: 'k1', side1: 's1', head4: 'h4', ex1p: 'ep' };
    const invoke = vi.fn(async () => null);
    await computeHitMask({ layers }, invoke, { dom });
    expect(drawn.map((d) => d.image.url)).toEqual(['k1', 'b', 'h1', 's1', 'e']);
    expect(drawn.every((d) => d.x === 30 && d.y === 100 && d.size === 260)).toBe(true);
    expect(invoke).toHaveBeenCalledTimes(1);
    const [name, args] = invoke.mock.calls[0];
    expect(name).toBe('set_hit_mask');
    expect(args).toMatchObject({ w: 320, h: 360, cell: 4 });
    expect(args.bits).toHaveLength(7200);
    // Row 25 (y 100..103) holds the pet from column 7 (x 28..31) to column 72 (x 288..291).
    expect(args.bits.slice(25 * 80, 26 * 80).indexOf(1)).toBe(7);
    expect(args.bits.slice(25 * 80, 26 * 80).lastIndexOf(1)).toBe(72);
    expect(args.bits.slice(0, 25 * 80).every((b) => b === 0)).toBe(true);
  });

  it('uses body and head1 alone when the pet has no back1, side1 or ex1', async () => {
    const { dom, drawn } = fakeDom();
    await computeHitMask({ layers: { body: 'b', head1: 'h1', head2: 'h2' } }, async () => null, { dom });
    expect(drawn.map((d) => d.image.url)).toEqual(['b', 'h1']);
  });

  it.each([
    ['/pets/deza/body.png', 'body', "body of a built-in pet didn't load"],
    [PNG, 'head1', "head1 of a file pet didn't load"],
  ])('fails naming the layer when %s does not load', async (url, layer, message) => {
    const { dom } = fakeDom({ failing: [url] });
    const invoke = vi.fn();
    const layers = { body: 'b', head1: 'h1', [layer]: url };
    await expect(computeHitMask({ layers }, invoke, { dom })).rejects.toThrow(message);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('passes on a rejected set_hit_mask', async () => {
    const { dom } = fakeDom();
    const invoke = async () => {
      throw 'invalid type: string, expected u32';
    };
    await expect(computeHitMask({ layers: { body: 'b', head1: 'h' } }, invoke, { dom })).rejects.toBe('invalid type: string, expected u32');
  });

  it('sends nothing for a pet that was replaced while it was drawn', async () => {
    const { dom } = fakeDom();
    const invoke = vi.fn();
    await computeHitMask({ layers: { body: 'b', head1: 'h' } }, invoke, { dom, stillWanted: () => false });
    expect(invoke).not.toHaveBeenCalled();
  });
});
