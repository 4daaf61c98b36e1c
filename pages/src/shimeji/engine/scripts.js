// Pack scripts: the `${…}` and `#{…}` values of parameters and conditions. Each distinct expression
// is compiled once per worker and runs in the scope of its variables (see `Variables`). No name
// reaches the worker's real global scope, so a pack cannot change what another pack's scripts or
// the engine see; `hardenRealm` closes the remaining paths (built-in prototypes) in the worker.
//
// A pack's code runs only when the engine runs one of its scripts, inside that character's turn:
// only the engine makes code from text (a script cannot: the function constructors refuse, `eval`
// is not offered, and a script that would import is refused), compiled scripts are frozen, and in
// the worker nothing else a script could reach, directly or through the global scope, calls back
// later (see `hardenRealm` and workerMain.js). What a script leaves for later is then a promise's
// callback, which runs before its turn's task ends.

import { parseValue, scriptOf } from './values.js';

// Taken before any pack code runs; the worker's global scope keeps neither of the first two.
const makeFunction = Function;
const realEval = eval;
const apply = Reflect.apply;

/** A `${…}` value: computed once per action start. */
export const ONCE = 1;
/** A `#{…}` value: computed once per tick. */
export const EVERY_TICK = 2;

/** A script that failed; it was reported already, and it stops the mascot that used it. */
export class ScriptError extends Error {
  // A field, not an assignment: in the worker's hardened realm Error.prototype.name is read-only.
  name = 'ScriptError';

  constructor(message, text) {
    super(message);
    this.text = text;
  }
}

/** A text describing a value in error messages: `the text "…"`, "an object", "number 5". */
export function describe(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (typeof value === 'string') return `the text "${value.length > 40 ? `${value.slice(0, 40)}…` : value}"`;
  if (typeof value === 'object' || typeof value === 'function') return 'an object';
  return `${typeof value} ${String(value)}`;
}

// `this` inside a script: never the real global.
const SCRIPT_THIS = Object.freeze(Object.create(null));

/** A namespace object (Math, JSON) as scripts see it: a copy that refuses every change. */
function sealedCopy(name, source, overrides = {}) {
  const copy = Object.create(null);
  for (const key of Reflect.ownKeys(source)) {
    if (typeof key === 'string') copy[key] = source[key];
  }
  Object.assign(copy, overrides);
  Object.freeze(copy);
  const refuse = () => {
    throw new TypeError(`${name} can't be changed`);
  };
  return new Proxy(copy, { set: refuse, defineProperty: refuse, deleteProperty: refuse, setPrototypeOf: refuse });
}

const SHARED_BUILTINS = {
  Number, String, Boolean, Array, Object, Date, RegExp, Error, TypeError, RangeError, SyntaxError,
  ReferenceError, Map, Set, Symbol, parseInt, parseFloat, isNaN, isFinite, encodeURIComponent,
  decodeURIComponent, encodeURI, decodeURI, NaN, Infinity, undefined,
};

// `import(…)` loads code that runs later, in a task of its own. The word cannot be spelt otherwise.
const IMPORT = /(^|[^\w$])import(?![\w$])/;

/** The compiled scripts of several statements: they take the real `eval` once, from the scope. */
const statements = new WeakSet();
/** Set just before such a script runs; its own lookup of `eval` takes it. */
let evalGate = false;

function freezeFunction(fn) {
  Object.freeze(fn.prototype);
  return Object.freeze(fn);
}

function build(expr) {
  if (IMPORT.test(expr)) return new SyntaxError('a script may not import');
  // A valid function body cannot close the scopes it is put into below.
  try {
    makeFunction(expr);
  } catch (error) {
    return error instanceof Error ? error : new SyntaxError(String(error));
  }
  try {
    return freezeFunction(makeFunction('s', `with (s) { return (\n${expr}\n); }`));
  } catch {
    // Several statements: the value of the last one, through a direct `eval` that only the
    // compiled function itself is given.
    const fn = freezeFunction(makeFunction('s', `with (s) { return eval(${JSON.stringify(expr)}); }`));
    statements.add(fn);
    return fn;
  }
}

/**
 * The scripts of one worker: the compile cache, the built-ins scripts see (with `Math.random`
 * drawing from `random`), and how failures are reported: `problem(key, detail)` once per key.
 */
export class ScriptHost {
  #cache = new Map();
  #problem;
  builtins;

  constructor({ random, problem }) {
    this.#problem = problem;
    const builtins = Object.create(null);
    Object.assign(builtins, SHARED_BUILTINS);
    builtins.Math = sealedCopy('Math', Math, { random: () => random() });
    builtins.JSON = sealedCopy('JSON', JSON);
    this.builtins = Object.freeze(builtins);
  }

  /** The compiled function of an expression, or throws its compile error; cached by text. */
  compile(expr) {
    let compiled = this.#cache.get(expr);
    if (compiled === undefined) {
      compiled = build(expr);
      this.#cache.set(expr, compiled);
    }
    if (compiled instanceof Error) throw compiled;
    return compiled;
  }

  /** Reports a failed script once per text (the place when there is none). */
  fail(text, place, error) {
    const key = text || place;
    this.#problem(`s:${key}`, key.slice(0, 100));
    if (error instanceof ScriptError) return error;
    return new ScriptError(`${place}: ${error && error.message ? error.message : String(error)}`, text);
  }

  /** Runs an entry's script in a scope; a failure is reported and thrown. */
  run(entry, scope) {
    let fn = entry.fn;
    if (fn === null) {
      try {
        fn = entry.fn = this.compile(entry.expr);
      } catch (error) {
        throw this.fail(entry.text, entry.place, error);
      }
    }
    evalGate = statements.has(fn);
    try {
      return apply(fn, SCRIPT_THIS, [scope]);
    } catch (error) {
      throw this.fail(entry.text, entry.place, error);
    } finally {
      evalGate = false;
    }
  }
}

let epochs = 0;

/** A parameter or condition text as read: its constant value, or its script. */
export class Text {
  /** Whether the text is a script. */
  script;
  /** A constant's value. */
  value;
  kind;
  expr;
  text;

  constructor(text) {
    this.text = text;
    const script = scriptOf(text);
    if (script === null) {
      this.script = false;
      this.value = parseValue(text);
    } else {
      this.script = true;
      this.kind = script.mark === '$' ? ONCE : EVERY_TICK;
      this.expr = script.expression;
    }
    Object.freeze(this);
  }
}

// Texts are read once per worker: many actions are built from the same definitions.
const texts = new Map();

/** The text as read, shared by every use. */
export function readText(text) {
  let read = texts.get(text);
  if (read === undefined) texts.set(text, (read = new Text(text)));
  return read;
}

/** A script in use: its value, kept for its span. */
export class Entry {
  value = undefined;
  fn = null;
  stamp = 0;
  busy = false;
  kind;
  text;
  expr;
  place;

  constructor(read, place) {
    this.kind = read.kind;
    this.text = read.text;
    this.expr = read.expr;
    this.place = place;
  }
}

/**
 * The variables of one action (or of a behaviour's conditions): name to value, or to an entry
 * whose script computes the value on read. Its scripts run in `scope`: these variables first;
 * then `own`, the mascot's own map, which holds every other name the mascot's scripts assign;
 * then the built-ins, which refuse changes. Other names read as undefined: nothing reaches the
 * worker's global scope.
 */
export class Variables {
  #entries = new Map();
  #host;
  #own;
  #scope = null;
  #start = ++epochs;
  #tick = ++epochs;

  constructor(host, own) {
    this.#host = host;
    this.#own = own;
  }

  /** Made on first use: most actions never run a script. */
  get scope() {
    if (this.#scope === null) this.#scope = this.#makeScope();
    return this.#scope;
  }

  #makeScope() {
    const entries = this.#entries;
    const own = this.#own;
    const builtins = this.#host.builtins;
    const variables = this;
    return new Proxy(Object.create(null), {
      has(_, key) { return typeof key === 'string'; },
      get(_, key) {
        if (typeof key !== 'string') return undefined;
        if (key === 'eval' && evalGate) {
          // The statements' own direct `eval`, looked up before any of the script runs.
          evalGate = false;
          return realEval;
        }
        if (entries.has(key)) return variables.get(key);
        if (own.has(key)) return own.get(key);
        if (key in builtins) return builtins[key];
        // Unknown names read as undefined, so `typeof name` works as packs expect.
        return undefined;
      },
      set(_, key, value) {
        if (typeof key !== 'string') return false;
        if (entries.has(key)) variables.put(key, value);
        else if (key in builtins && !own.has(key)) throw new TypeError(`${key} can't be changed`);
        else own.set(key, value);
        return true;
      },
      deleteProperty(_, key) { return typeof key === 'string' && own.delete(key); },
      defineProperty() { return false; },
      getOwnPropertyDescriptor() { return undefined; },
      ownKeys() { return []; },
    });
  }

  has(name) { return this.#entries.has(name); }

  /** A text as written, a script or a constant; `label` names the script's owner in messages. */
  set(name, text, label = null) {
    const read = readText(text);
    this.#entries.set(name, read.script ? new Entry(read, label === null ? name : `${label} ${name}`) : read.value);
  }

  /** A plain value, replacing whatever the name held. */
  put(name, value) {
    this.#entries.set(name, value);
  }

  get(name) {
    const value = this.#entries.get(name);
    return value instanceof Entry ? this.evaluate(value, name) : value;
  }

  /** A name's value, or `fallback` when there is no such name (one lookup instead of two). */
  read(name, fallback) {
    const value = this.#entries.get(name);
    if (value === undefined) return this.#entries.has(name) ? undefined : fallback;
    return value instanceof Entry ? this.evaluate(value, name) : value;
  }

  /** An entry's value: a script's is computed on first use and kept for its span unless null or undefined. */
  evaluate(entry, name = entry.place) {
    const epoch = entry.kind === ONCE ? this.#start : this.#tick;
    if (entry.stamp === epoch) return entry.value;
    if (entry.busy) throw new ReferenceError(`${name} reads itself`);
    entry.busy = true;
    let value;
    try {
      value = this.#host.run(entry, this.scope);
    } finally {
      entry.busy = false;
    }
    if (value !== null && value !== undefined) {
      entry.value = value;
      entry.stamp = epoch;
    }
    return value;
  }

  /** Forgets the values of the last start (and of the last tick). */
  resetStart() {
    this.#start = ++epochs;
    this.#tick = ++epochs;
  }

  /** Forgets the values of the last tick. */
  resetTick() {
    this.#tick = ++epochs;
  }
}

// The standard objects a realm starts with, and some it only reaches through syntax.
const INTRINSIC_NAMES = [
  'Object', 'Function', 'Array', 'Number', 'Boolean', 'String', 'Symbol', 'BigInt', 'Date', 'RegExp',
  'Promise', 'Proxy', 'Reflect', 'JSON', 'Math', 'Intl', 'Atomics', 'Map', 'Set', 'WeakMap', 'WeakSet',
  'WeakRef', 'FinalizationRegistry', 'ArrayBuffer', 'SharedArrayBuffer', 'DataView', 'Int8Array',
  'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array', 'Uint32Array',
  'Float32Array', 'Float64Array', 'BigInt64Array', 'BigUint64Array', 'Error', 'AggregateError',
  'EvalError', 'RangeError', 'ReferenceError', 'SyntaxError', 'TypeError', 'URIError', 'Iterator',
  'parseInt', 'parseFloat', 'isNaN', 'isFinite', 'encodeURI', 'encodeURIComponent', 'decodeURI',
  'decodeURIComponent', 'escape', 'unescape', 'eval', 'NaN', 'Infinity', 'undefined',
];

function hiddenIntrinsics() {
  const found = [];
  const add = (make) => {
    try {
      found.push(make());
    } catch {
      // Not in this engine.
    }
  };
  add(() => Object.getPrototypeOf(function* generator() {}));
  add(() => Object.getPrototypeOf(async function asyncFunction() {}));
  add(() => Object.getPrototypeOf(async function* asyncGenerator() {}));
  add(() => Object.getPrototypeOf((function* generator() {})()));
  add(() => Object.getPrototypeOf((async function* asyncGenerator() {})()));
  add(() => Object.getPrototypeOf([][Symbol.iterator]()));
  add(() => Object.getPrototypeOf(new Map().entries()));
  add(() => Object.getPrototypeOf(new Set().values()));
  add(() => Object.getPrototypeOf(''[Symbol.iterator]()));
  add(() => Object.getPrototypeOf('a'.matchAll(/a/g)));
  add(() => Object.getPrototypeOf(Uint8Array));
  return found;
}

function deepFreeze(root) {
  const seen = new Set();
  const stack = [root];
  while (stack.length > 0) {
    const value = stack.pop();
    if ((typeof value !== 'object' && typeof value !== 'function') || value === null || seen.has(value)) continue;
    seen.add(value);
    if (value === globalThis) continue;
    Object.freeze(value);
    stack.push(Object.getPrototypeOf(value));
    for (const key of Reflect.ownKeys(value)) {
      const d = Object.getOwnPropertyDescriptor(value, key);
      if (d === undefined) continue;
      if ('value' in d) stack.push(d.value);
      if (d.get) stack.push(d.get);
      if (d.set) stack.push(d.set);
    }
  }
}

/**
 * The standard names the worker's global scope does not keep: the ones that make code from text,
 * and the ones that call a script's function back later in a task of their own (a finalization
 * registry's cleanup, `Atomics.waitAsync`).
 */
const TAKEN_NAMES = new Set(['Function', 'eval', 'FinalizationRegistry', 'Atomics']);

/** The function constructors that every function reaches as `constructor` refuse to make code. */
function tameCodeMakers() {
  const refuse = () => {
    throw new TypeError('scripts cannot make code');
  };
  const prototypes = [Function.prototype];
  for (const make of [() => function* generator() {}, () => async function asyncFunction() {}, () => async function* asyncGenerator() {}]) {
    try {
      prototypes.push(Object.getPrototypeOf(make()));
    } catch {
      // Not in this engine.
    }
  }
  for (const prototype of prototypes) {
    Object.defineProperty(prototype, 'constructor', { value: refuse, writable: false, enumerable: false, configurable: false });
  }
}

/**
 * Freezes the realm's standard objects and their global names, so that no script can change what
 * the engine or another pack's scripts get from them; the function constructors refuse to make
 * code, and the global names that make code or call back later go. The worker calls it once,
 * before any pack code runs; it changes the whole realm, so it is never called where other code
 * shares the realm. Gives the global names it kept.
 */
export function hardenRealm() {
  tameCodeMakers();
  const kept = [];
  for (const name of INTRINSIC_NAMES) {
    if (!Object.prototype.hasOwnProperty.call(globalThis, name)) continue;
    deepFreeze(globalThis[name]);
    if (TAKEN_NAMES.has(name) && Reflect.deleteProperty(globalThis, name)) continue;
    const d = Object.getOwnPropertyDescriptor(globalThis, name);
    if (d.configurable || d.writable) {
      Object.defineProperty(globalThis, name, { value: globalThis[name], writable: false, configurable: false });
    }
    kept.push(name);
  }
  for (const intrinsic of hiddenIntrinsics()) deepFreeze(intrinsic);
  return kept;
}
