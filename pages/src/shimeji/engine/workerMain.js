// Runs the engine as the overlay page's worker.
//
// The page's first message, {type: "connect"}, transfers one end of a MessageChannel. From then on
// the engine takes the page's messages from that port only, and sends its frames, problems and the
// rest with the worker's own postMessage (a port's message crosses to the network process and
// back, which frames 25 times a second cannot afford). Nothing a pack script can reach holds the
// port or that postMessage, so a script forges nothing and reads none of the page's messages.
//
// Pack scripts can reach the worker's global scope (through the Function constructor, for one), so
// before any of them runs the engine takes what it needs, freezes the messaging it relies on, and
// removes from the scope what would let a script reach beyond its character: the network, storage,
// and messaging, the worker's postMessage included; and the timers, so that no pack code runs
// later in a task of its own, where the page could not tell whose code it is.

import { createWorker } from './worker.js';

/**
 * The scope's names of the network, storage, messaging and timers. Some live on the scope itself,
 * some on its prototypes (WebKit keeps `fetch`, `indexedDB`, `caches`, `importScripts`, `navigator`
 * and the timers on the worker scope's prototype); `navigator` goes whole, `sendBeacon`, `locks`
 * and `storage` with it.
 */
const OUT_OF_REACH = Object.freeze([
  'fetch', 'XMLHttpRequest', 'WebSocket', 'WebSocketStream', 'WebTransport', 'EventSource', 'Request',
  'Response', 'FontFace', 'fonts', 'indexedDB', 'caches', 'BroadcastChannel', 'MessageChannel',
  'postMessage', 'importScripts', 'Worker', 'SharedWorker', 'Notification', 'RTCPeerConnection',
  'navigator', 'close', 'setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'queueMicrotask',
  'requestAnimationFrame', 'cancelAnimationFrame',
]);

/** The messaging interfaces whose prototypes the engine's port and messages rely on. */
const MESSAGING = ['MessageEvent', 'MessagePort', 'Event', 'EventTarget'];

/** Takes every `name` in OUT_OF_REACH off the scope and its prototypes. */
function removeOutOfReach(scope) {
  const owners = [];
  for (let o = scope; o !== null && o !== Object.prototype; o = Object.getPrototypeOf(o)) owners.push(o);
  for (const name of OUT_OF_REACH) {
    for (const owner of owners) {
      if (!Object.prototype.hasOwnProperty.call(owner, name)) continue;
      // Not deletable: then at least nothing behind it.
      if (!Reflect.deleteProperty(owner, name)) Reflect.defineProperty(owner, name, { value: undefined, writable: false });
    }
  }
}

/** Freezes the messaging interfaces and the scope's prototypes (the timers, the event target). */
function freezeMessaging(scope) {
  for (const name of MESSAGING) {
    const type = scope[name];
    if (typeof type !== 'function') continue;
    Object.freeze(type.prototype);
    Object.freeze(type);
  }
  for (let o = Object.getPrototypeOf(scope); o !== null && o !== Object.prototype; o = Object.getPrototypeOf(o)) {
    Object.freeze(o);
  }
}

/** The getter of `name` on `type`'s prototype as it is now, or null. */
function getterOf(type, name) {
  if (typeof type !== 'function' || type.prototype === null || typeof type.prototype !== 'object') return null;
  const d = Object.getOwnPropertyDescriptor(type.prototype, name);
  return d !== undefined && typeof d.get === 'function' ? d.get : null;
}

/**
 * Starts the engine in a worker scope.
 * @param {object} scope  the worker's global scope (or a stand-in under test)
 * @param {object} options
 * @param {Function} options.createManager  see worker.js
 * @param {() => void} [options.harden]  locks the realm's built-ins; runs before any pack code
 */
export function runWorker(scope, { createManager, harden = () => {} }) {
  // Everything the engine needs from the scope is taken now, before any pack script runs.
  const apply = Reflect.apply;
  const setTimer = scope.setTimeout.bind(scope);
  const clearTimer = scope.clearTimeout.bind(scope);
  const performance = scope.performance;
  const now = performance && typeof performance.now === 'function' ? performance.now.bind(performance) : Date.now;
  const random = Math.random;
  // A message's data and ports through the getters as they are now: replacing them later, on
  // the prototype, changes nothing the engine reads.
  const dataGetter = getterOf(scope.MessageEvent, 'data');
  const portsGetter = getterOf(scope.MessageEvent, 'ports');
  const dataOf = (event) => (dataGetter === null ? event.data : apply(dataGetter, event, []));
  const portsOf = (event) => (portsGetter === null ? event.ports : apply(portsGetter, event, []));
  const post = scope.postMessage;
  harden();
  // Removed first: a frozen prototype keeps what it holds.
  removeOutOfReach(scope);
  freezeMessaging(scope);

  scope.onmessage = (event) => {
    const ports = portsOf(event);
    const port = ports && ports[0];
    const data = dataOf(event);
    if (!port || !data || data.type !== 'connect') return;
    scope.onmessage = null;
    const send = (message) => apply(post, scope, [message]);
    const engine = createWorker({ post: send, now, setTimer, clearTimer, random, createManager });
    port.onmessage = (message) => engine.handle(dataOf(message));
  };
}
