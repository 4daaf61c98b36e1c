// Where a picture shows anything: the box of a PNG's pixels that are not wholly transparent.
// Enough of a reader for the built-in character's frames (8-bit RGBA, not interlaced).
import { readFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';

function unfilter(raw, width, height) {
  const stride = width * 4;
  const out = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = y * stride;
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? out[row + i - 4] : 0;
      const b = y > 0 ? out[row - stride + i] : 0;
      const c = y > 0 && i >= 4 ? out[row - stride + i - 4] : 0;
      let pred = 0;
      if (filter === 1) pred = a;
      else if (filter === 2) pred = b;
      else if (filter === 3) pred = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) throw new Error(`row filter ${filter}`);
      out[row + i] = (raw[y * (stride + 1) + 1 + i] + pred) & 0xff;
    }
  }
  return out;
}

/** {x, y, w, h} of the non-transparent pixels of the PNG file at `url`, and its size; null box when empty. */
export function opaqueBox(url) {
  const png = readFileSync(url);
  if (png.toString('latin1', 12, 16) !== 'IHDR') throw new Error(`${url} is not a PNG`);
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  if (png[24] !== 8 || png[25] !== 6 || png[28] !== 0) throw new Error(`${url} is not 8-bit RGBA`);
  const data = [];
  for (let at = 8; at + 12 <= png.length; ) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') data.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const rgba = unfilter(inflateSync(Buffer.concat(data)), width, height);
  let [left, top, right, bottom] = [width, height, -1, -1];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (rgba[(y * width + x) * 4 + 3] === 0) continue;
      left = Math.min(left, x);
      right = Math.max(right, x);
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
  }
  const box = right < 0 ? null : { x: left, y: top, w: right - left + 1, h: bottom - top + 1 };
  return { width, height, box };
}
