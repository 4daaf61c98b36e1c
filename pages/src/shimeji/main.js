// The shimeji overlay page in the web view: the browser's side of overlay.js.

import engineSource from 'virtual:shimeji-engine';
import { invoke, listen, send } from '../client/event.js';
import { createOverlay } from './overlay.js';
import { createView } from './view.js';

let engineUrl = null;

/**
 * Starts the engine as a module worker from the source this script carries. The page talks to it
 * over a private port; the engine answers with the worker's own postMessage, which it takes out of
 * the pack scripts' reach before any runs. A worker that cannot start from a blob is not started
 * any other way.
 */
function startEngine({ message, error }) {
  engineUrl ??= URL.createObjectURL(new Blob([engineSource], { type: 'text/javascript' }));
  const worker = new Worker(engineUrl, { type: 'module', name: 'shimeji engine' });
  const channel = new MessageChannel();
  worker.onmessage = (event) => message(event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    error();
  };
  worker.postMessage({ type: 'connect' }, [channel.port2]);
  return {
    post: (data) => channel.port1.postMessage(data),
    terminate() {
      worker.terminate();
      channel.port1.close();
    },
  };
}

function measure(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({ w: img.naturalWidth, h: img.naturalHeight });
    img.onerror = () => resolve({ w: 0, h: 0 });
    img.src = url;
  });
}

const overlay = createOverlay({
  invoke,
  send,
  listen,
  view: createView(document, window),
  startEngine,
  measure,
  visible: () => document.visibilityState !== 'hidden',
  now: () => performance.now(),
  requestFrame: (callback) => window.requestAnimationFrame(callback),
});

const point = (event) => ({ x: event.clientX, y: event.clientY, button: event.button, pointerId: event.pointerId });
window.addEventListener('contextmenu', (event) => event.preventDefault());
window.addEventListener('dragstart', (event) => event.preventDefault());
window.addEventListener('pointerdown', (event) => overlay.pointerDown(point(event)));
window.addEventListener('pointermove', (event) => overlay.pointerMove(point(event)));
window.addEventListener('pointerup', (event) => overlay.pointerUp(point(event)));
window.addEventListener('pointercancel', (event) => overlay.lostCapture(point(event)));
window.addEventListener('lostpointercapture', (event) => overlay.lostCapture(point(event)));
window.addEventListener('resize', () => overlay.resized());
document.addEventListener('visibilitychange', () => overlay.visibilityChanged());

overlay.start();
