// Runs the engine as the overlay page's worker.
//
// The page's first message, {type: "connect"}, transfers one end of a MessageChannel. From then on
// the page and the engine talk only over that port: the engine takes its messages from it and sends
// frames, problems and the rest on it. Nothing a pack script can reach holds the port, so a script
// that calls the worker's own postMessage (or replaces it, or the port's prototype) forges nothing.

import { createWorker } from './worker.js';

/**
 * Starts the engine in a worker scope.
 * @param {object} scope  the worker's global scope (or a stand-in under test)
 * @param {object} options
 * @param {Function} options.createManager  see worker.js
 * @param {() => void} [options.harden]  locks the realm's built-ins; runs before any pack code
 */
export function runWorker(scope, { createManager, harden = () => {} }) {
  // Everything the engine needs from the scope is taken now, before any pack script runs.
  const setTimer = scope.setTimeout.bind(scope);
  const clearTimer = scope.clearTimeout.bind(scope);
  const performance = scope.performance;
  const now = performance && typeof performance.now === 'function' ? performance.now.bind(performance) : Date.now;
  const random = Math.random;
  harden();

  scope.onmessage = (event) => {
    const port = event.ports && event.ports[0];
    if (!port || !event.data || event.data.type !== 'connect') return;
    scope.onmessage = null;
    const send = port.postMessage.bind(port);
    const engine = createWorker({ post: (message) => send(message), now, setTimer, clearTimer, random, createManager });
    port.onmessage = (message) => engine.handle(message.data);
  };
}
