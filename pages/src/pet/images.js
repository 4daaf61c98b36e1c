// Picture loading and pixel reading in the web view, kept apart so the maths can be tested
// without a DOM.

/** Resolves with the decoded picture at `url`; rejects when it does not load. */
export function loadImage(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(`picture did not load`));
    image.src = url;
  });
}

export function makeCanvas(width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

/**
 * Draws each { image, x, y, size } into the canvas, in order, and returns its RGBA pixels.
 * The context is made for frequent reading, which keeps it on the CPU.
 */
export function readPixels(canvas, draws) {
  const context = canvas.getContext('2d', { willReadFrequently: true });
  for (const { image, x, y, size } of draws) context.drawImage(image, x, y, size, size);
  return context.getImageData(0, 0, canvas.width, canvas.height).data;
}
