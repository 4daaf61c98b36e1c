// Runs the engine as the overlay page's worker.
//
// The page's first message, {type: "connect"}, transfers one end of a MessageChannel. From then on
// the engine takes the page's messages from that port only, and sends its frames, problems and the
// rest with the worker's own postMessage (a port's message crosses to the network process and
// back, which frames 25 times a second cannot afford). Nothing a pack script can reach holds the
// port or that postMessage, so a script forges nothing and reads none of the page's messages.
//
// Pack scripts can reach the worker's global scope (a function a script makes is called with it as
// `this`), so before any of them runs the engine takes what it needs and leaves on the scope
// nothing but the standard objects of the language, frozen (see hardenRealm): no network,
// storage or messaging, the worker's postMessage included, and nothing that calls a script's code
// back later in a task of its own (timers, event listeners and handlers, the promises of any
// host API), where the page could not tell whose code it is.

import { createWorker } from './worker.js';

/** The messaging interfaces whose prototypes the engine's port and messages rely on. */
const MESSAGING = ['MessageEvent', 'MessagePort', 'Event', 'EventTarget'];

/**
 * Takes every name off the scope but `kept`, and every name off its prototypes (WebKit keeps
 * `fetch`, the timers, the event handlers and the listeners' methods there).
 */
function keepOnly(scope, kept) {
  const keep = new Set(kept);
  for (let o = scope; o !== null && o !== Object.prototype; o = Object.getPrototypeOf(o)) {
    for (const key of Reflect.ownKeys(o)) {
      if (o === scope && keep.has(key)) continue;
      // Not deletable: then at least nothing behind it.
      if (!Reflect.deleteProperty(o, key)) Reflect.defineProperty(o, key, { value: undefined, writable: false });
    }
  }
}

/** Freezes the messaging interfaces and the scope's prototypes, emptied: nothing comes back on them. */
function freezeMessaging(scope, types) {
  for (const type of types) {
    if (typeof type !== 'function') continue;
    Object.freeze(type.prototype);
    Object.freeze(type);
  }
  for (let o = Object.getPrototypeOf(scope); o !== null && o !== Object.prototype; o = Object.getPrototypeOf(o)) {
    Object.freeze(o);
  }
}

/** The setter of `name` on the scope or its prototypes as it is now, or null. */
function setterOf(scope, name) {
  for (let o = scope; o !== null; o = Object.getPrototypeOf(o)) {
    const d = Object.getOwnPropertyDescriptor(o, name);
    if (d !== undefined) return typeof d.set === 'function' ? d.set : null;
  }
  return null;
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
 * @param {() => string[]} [options.harden]  locks the realm's built-ins and gives the global names
 *        of the standard objects the scope keeps; runs before any pack code
 */
export function runWorker(scope, { createManager, harden = () => [] }) {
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
  const messaging = MESSAGING.map((name) => scope[name]);
  // The handler as the scope sets it (WebKit: a setter on its prototype), or a plain property.
  const handlerSetter = setterOf(scope, 'onmessage');
  const setHandler = (handler) => {
    if (handlerSetter === null) scope.onmessage = handler;
    else apply(handlerSetter, scope, [handler]);
  };
  const kept = harden();
  // Emptied first: a frozen prototype keeps what it holds.
  keepOnly(scope, Array.isArray(kept) ? kept : []);
  freezeMessaging(scope, messaging);

  setHandler((event) => {
    const ports = portsOf(event);
    const port = ports && ports[0];
    const data = dataOf(event);
    if (!port || !data || data.type !== 'connect') return;
    setHandler(null);
    const send = (message) => apply(post, scope, [message]);
    const engine = createWorker({ post: send, now, setTimer, clearTimer, random, createManager });
    port.onmessage = (message) => engine.handle(dataOf(message));
  });
}
