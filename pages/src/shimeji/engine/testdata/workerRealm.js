// A realm of its own laid out as WebKit lays out a dedicated worker's global scope, to run the
// engine's bundled source in: the messaging interfaces (a MessageEvent whose `data` and `ports`
// are getters on its prototype, a MessagePort), `postMessage`, `close` and the constructors of the
// network and messaging APIs on the scope itself; `fetch`, `importScripts`, the timers and the
// accessors `indexedDB`, `caches`, `navigator`, `crypto` and `performance` on the scope's prototype
// (WorkerGlobalScope.prototype), as WebKit keeps them. What the worker's own postMessage sends is
// what the page reads, in `sent`; every other network, storage and messaging API, posting on the
// page's port included, records its use in `reached`; nothing else reaches outside the realm.
// The APIs that call a script back later do so in a task of their own, on the realm's timers:
// listeners (an `AbortSignal.timeout`'s abort; the scope's `unhandledrejection`, reported a moment
// after a listener is added, as WebKit reports a promise a script left rejected), a finalization
// registry's cleanup (a collection some time later), and the promises of `Blob.text` and
// `crypto.subtle.digest`.
import vm from 'node:vm';
import { seededRandom } from '../seededRandom.js';

// Runs inside the realm; `host` stays in this closure, out of the scripts' reach.
const LAYOUT = `(function (host) {
  'use strict';
  const global = globalThis;
  const state = new WeakMap();
  const reach = (name) => function () { host.reached(name); };
  const clone = (data) => JSON.parse(JSON.stringify(data));
  const listeners = new WeakMap();
  const listenersOf = (target) => {
    if (!listeners.has(target)) listeners.set(target, new Map());
    return listeners.get(target);
  };
  // The listeners of an event, called in a task of their own.
  const fireLater = (target, type, ms) => host.setTimeout(() => {
    for (const listener of listenersOf(target).get(type) || []) listener.call(target, { type });
  }, ms);
  const later = (value, ms) => new Promise((resolve) => host.setTimeout(() => resolve(value), ms));

  class EventTarget {
    addEventListener(type, listener) {
      const all = listenersOf(this);
      if (!all.has(type)) all.set(type, []);
      all.get(type).push(listener);
      if (this === global && type === 'unhandledrejection') fireLater(this, type, 10);
    }
    removeEventListener() {}
    dispatchEvent() { return true; }
  }
  class AbortSignal extends EventTarget {
    static timeout(ms) {
      const signal = new AbortSignal();
      fireLater(signal, 'abort', ms);
      return signal;
    }
  }
  class FinalizationRegistry {
    constructor(cleanup) { state.set(this, cleanup); }
    register(target, held) {
      const cleanup = state.get(this);
      host.setTimeout(() => cleanup(held), 2000);
    }
    unregister() { return false; }
  }
  class Blob {
    constructor(parts) { state.set(this, Array.from(parts || []).join('')); }
    text() { return later(state.get(this), 5); }
  }
  const crypto = Object.freeze({ subtle: Object.freeze({ digest: () => later(new ArrayBuffer(32), 5) }) });
  class Event {
    constructor(type) { state.set(this, { type: String(type) }); }
    get type() { return state.get(this).type; }
  }
  class MessageEvent extends Event {
    constructor(type, init) {
      super(type);
      const s = state.get(this);
      s.data = init.data;
      s.ports = Object.freeze(Array.from(init.ports || []));
    }
    get data() {
      const s = state.get(this);
      if (!s || !('data' in s)) throw new TypeError('not a MessageEvent');
      return s.data;
    }
    get ports() {
      const s = state.get(this);
      if (!s || !('ports' in s)) throw new TypeError('not a MessageEvent');
      return s.ports;
    }
  }
  class MessagePort extends EventTarget {
    constructor(key) {
      super();
      if (key !== state) throw new TypeError('Illegal constructor');
      state.set(this, { handler: null });
    }
    postMessage() {
      if (!state.has(this)) throw new TypeError('not a MessagePort');
      host.reached('port');
    }
    get onmessage() { return state.get(this).handler; }
    set onmessage(handler) { state.get(this).handler = typeof handler === 'function' ? handler : null; }
  }
  class WorkerGlobalScope extends EventTarget {}
  class DedicatedWorkerGlobalScope extends WorkerGlobalScope {}

  const accessor = (get) => ({ get, configurable: true, enumerable: true });
  const method = (value) => ({ value, writable: true, configurable: true, enumerable: true });
  const navigator = Object.freeze({ userAgent: 'test', sendBeacon: reach('navigator.sendBeacon'), locks: Object.freeze({ request: reach('navigator.locks') }) });
  const performance = Object.freeze({ now: () => host.now() });
  Object.defineProperties(WorkerGlobalScope.prototype, {
    fetch: method(reach('fetch')),
    importScripts: method(reach('importScripts')),
    setTimeout: method((fn, ms) => host.setTimeout(fn, ms)),
    clearTimeout: method((id) => host.clearTimeout(id)),
    setInterval: method((fn, ms) => host.setInterval(fn, ms)),
    clearInterval: method((id) => host.clearInterval(id)),
    queueMicrotask: method((fn) => host.queueMicrotask(fn)),
    indexedDB: accessor(() => Object.freeze({ open: reach('indexedDB') })),
    caches: accessor(() => Object.freeze({ open: reach('caches') })),
    navigator: accessor(() => navigator),
    crypto: accessor(() => crypto),
    performance: accessor(() => performance),
    self: accessor(() => globalThis),
  });
  let onmessage = null;
  const own = {
    XMLHttpRequest: reach('XMLHttpRequest'), WebSocket: reach('WebSocket'), EventSource: reach('EventSource'),
    BroadcastChannel: reach('BroadcastChannel'), MessageChannel: reach('MessageChannel'), Worker: reach('Worker'),
    Request: reach('Request'), Response: reach('Response'), Notification: reach('Notification'), FontFace: reach('FontFace'),
    postMessage: function postMessage(message) { host.sent(JSON.stringify(message)); }, close: reach('close'),
    MessageEvent, MessagePort, Event, EventTarget, WorkerGlobalScope, DedicatedWorkerGlobalScope,
    AbortSignal, FinalizationRegistry, Blob,
  };
  for (const [name, value] of Object.entries(own)) Object.defineProperty(globalThis, name, { value, writable: true, configurable: true });
  Object.defineProperty(globalThis, 'onmessage', {
    get: () => onmessage,
    set: (handler) => { onmessage = typeof handler === 'function' ? handler : null; },
    configurable: true,
    enumerable: true,
  });
  Object.setPrototypeOf(globalThis, DedicatedWorkerGlobalScope.prototype);

  // The browser's side: it hands events to the handlers themselves, not through the accessors.
  const event = (data, ports) => new MessageEvent('message', { data: clone(data), ports });
  return {
    /** Whether the scope has a message handler. */
    listening: () => onmessage !== null,
    connect() {
      const port = new MessagePort(state);
      if (onmessage !== null) onmessage(event({ type: 'connect' }, [port]));
      return (data) => {
        const handler = state.get(port).handler;
        if (handler !== null) handler(event(data, []));
      };
    },
  };
})`;

/**
 * Starts the page's engine source in such a realm, with timers driven by `advance`; or, given
 * `clock` ({now, setTimeout, clearTimeout}), on that clock, with `post` taking what the worker
 * sends. Given `stall(ms)`, pack scripts may call it as `Math.stall(ms)`: the worker stuck for that
 * long. Microtasks the realm queues run as the host's do.
 * @returns {{sent: object[], send: (message: object) => void, advance: (ms: number) => void,
 *            reached: string[], scope: object, listening: () => boolean}}
 */
export function startWorkerRealm(engineSource, { clock = null, post = null, stall = null } = {}) {
  let time = 0;
  let timers = [];
  let ids = 0;
  const sent = [];
  const reached = [];
  const own = {
    now: () => time,
    setTimeout: (fn, ms) => {
      ids += 1;
      timers.push({ id: ids, at: time + ms, fn });
      return ids;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
  };
  const timing = clock ?? own;
  const host = {
    reached: (name) => reached.push(name),
    sent: (text) => (post === null ? sent.push(JSON.parse(text)) : post(JSON.parse(text))),
    now: () => timing.now(),
    setTimeout: (fn, ms) => timing.setTimeout(fn, ms),
    clearTimeout: (id) => timing.clearTimeout(id),
    setInterval: (fn, ms) => {
      // One id for every round: clearing it stops the next.
      let id = null;
      const again = () => {
        id = timing.setTimeout(again, ms);
        fn();
      };
      id = timing.setTimeout(again, ms);
      return () => timing.clearTimeout(id);
    },
    clearInterval: (stop) => typeof stop === 'function' && stop(),
    queueMicrotask: (fn) => queueMicrotask(fn),
  };
  const scope = {};
  const context = vm.createContext(scope);
  const browser = vm.runInContext(LAYOUT, context)(host);
  // The worker draws from its realm's Math.random: seeded here, so that every run is the same.
  vm.runInContext(`Math.random = (${seededRandom})(1);`, context);
  if (stall !== null) vm.runInContext('(function (stall) { Math.stall = function (ms) { stall(ms); }; })', context)(stall);
  // Strict, and its top-level names its own rather than the scope's, as in the page's module worker.
  vm.runInContext(`'use strict';\n(function () {\n${engineSource}\n})();`, context);
  const send = browser.connect();
  return {
    sent,
    send,
    reached,
    scope,
    listening: browser.listening,
    advance(ms) {
      const end = time + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at || a.id - b.id);
        if (!timers.length || timers[0].at > end) break;
        const next = timers.shift();
        time = next.at;
        next.fn();
      }
      time = end;
    },
  };
}
