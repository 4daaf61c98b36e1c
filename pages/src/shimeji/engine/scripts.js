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

/** The script errors the engine made, known by identity: telling them apart never runs a pack's code. */
const scriptErrors = new WeakSet();

/** A script that failed; it was reported already, and it stops the mascot that used it. */
export class ScriptError extends Error {
  // A field, not an assignment: in the worker's hardened realm Error.prototype.name is read-only.
  name = 'ScriptError';

  constructor(message, text) {
    super(message);
    this.text = text;
    scriptErrors.add(this);
    // A script that catches it may throw it on, never change it.
    Object.freeze(this);
  }
}
Object.freeze(ScriptError.prototype);
Object.freeze(ScriptError);

/** Whether `value` is a ScriptError the engine made (whatever a pack's object claims to be). */
export function isScriptError(value) {
  return scriptErrors.has(value);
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

/**
 * Whether a valid function body imports code (`import(…)` loads code that runs later, in a task of
 * its own; `import.meta` is no use to a script either). The engine's own parser tells, occurrence by
 * occurrence of the word: the keyword `extends` in its place stands wherever the word is a mere name
 * (after a dot, as a key) or no code at all (in a string, a comment, a regular expression, a
 * template's text), but never begins an expression or a statement, as `import(` and `import.meta`
 * do. A body that no longer compiles with it had the word there. Keywords cannot be spelt with
 * escapes.
 */
function imports(expr) {
  for (let at = expr.indexOf('import'); at !== -1; at = expr.indexOf('import', at + 1)) {
    try {
      makeFunction(`${expr.slice(0, at)}extends${expr.slice(at + 6)}`);
    } catch {
      return true;
    }
  }
  return false;
}

/** The compiled scripts of several statements: they take the real `eval` once, from the scope. */
const statements = new WeakSet();
/** Set just before such a script runs; its own lookup of `eval` takes it. */
let evalGate = false;

function freezeFunction(fn) {
  Object.freeze(fn.prototype);
  return Object.freeze(fn);
}

function build(expr) {
  // A valid function body cannot close the scopes it is put into below.
  try {
    makeFunction(expr);
  } catch (error) {
    return error instanceof Error ? error : new SyntaxError(String(error));
  }
  if (imports(expr)) return new SyntaxError('a script may not import');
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
 * Every piece of pack code the engine runs goes through `run` or `textOf`, which count it in
 * `depth`; `outer(true)` and `outer(false)` are called as the engine's own code hands over to pack
 * code and takes back.
 */
export class ScriptHost {
  #cache = new Map();
  #problem;
  #outer;
  builtins;
  /** How many pieces of pack code are running, one inside another; 0 in the engine's own code. */
  depth = 0;

  constructor({ random, problem, outer = null }) {
    this.#problem = problem;
    this.#outer = outer;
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
    if (scriptErrors.has(error)) return error;
    // What a pack threw is read here, still counted as its code.
    this.depth++;
    try {
      return new ScriptError(`${place}: ${error && error.message ? error.message : String(error)}`, text);
    } catch {
      return new ScriptError(`${place}: the script failed`, text);
    } finally {
      this.depth--;
    }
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
    const outer = this.depth === 0 && this.#outer !== null;
    if (outer) this.#outer(true);
    this.depth++;
    evalGate = statements.has(fn);
    try {
      return apply(fn, SCRIPT_THIS, [scope]);
    } catch (error) {
      throw this.fail(entry.text, entry.place, error);
    } finally {
      evalGate = false;
      this.depth--;
      if (outer) this.#outer(false);
    }
  }

  /**
   * A value a script gave, as text. An object is turned into text by its own methods: pack code,
   * counted as such; `what` names the value when that fails.
   */
  textOf(value, what) {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return String(value);
    const outer = this.depth === 0 && this.#outer !== null;
    if (outer) this.#outer(true);
    this.depth++;
    try {
      return String(value);
    } catch {
      throw new TypeError(`${what} can't be read as text`);
    } finally {
      this.depth--;
      if (outer) this.#outer(false);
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

// The standard objects whose global names a realm keeps for scripts.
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

/**
 * What a script makes by syntax alone, without a global name: functions of every kind and what
 * calling them gives, literals, the arguments objects, and the error of a failed disposal where
 * the engine has `using`.
 */
function syntaxObjects() {
  const made = [];
  const add = (make) => {
    try {
      made.push(make());
    } catch (error) {
      // Not in this engine; or the object is the error it throws.
      if (error !== null && typeof error === 'object') made.push(error);
    }
  };
  add(() => function plain() {});
  add(() => () => {});
  add(() => class {});
  add(() => function* generator() {});
  add(() => (function* generator() {})());
  add(() => async function asyncFunction() {});
  add(() => async () => {});
  add(() => async function* asyncGenerator() {});
  add(() => (async function* asyncGenerator() {})());
  add(() => /a/g);
  add(() => []);
  add(() => ({}));
  add(() => ((s) => s)`a`);
  add(() => (function sloppy() { return arguments; })());
  add(() => (function strict() { 'use strict'; return arguments; })());
  add(() => makeFunction('{ using a = { [Symbol.dispose]() { throw 1; } }; throw 2; }')());
  return made;
}

/**
 * Freezes every object a script can reach from `roots` and from syntax: whatever is found through
 * prototypes, properties and accessors; and, to find the prototypes a realm shows only on what its
 * functions make (iterator helpers, segments, the iterators of strings and regular expressions...),
 * what every built-in function found gives when called (a getter too) and when constructed: called
 * on something made earlier that inherits the function's holder (else on the holder itself), with
 * no argument and, when it takes some, with a function and with an iterator. What calls make is
 * new and shared with nobody: it stays unfrozen, and only the shared objects it reaches are walked.
 * Everything is frozen before any of it is called, so no call changes it; `Error` last, as its
 * stack trace limit is lowered meanwhile.
 */
function freezeReachable(roots) {
  const getPrototypeOf = Object.getPrototypeOf;
  const ownKeys = Reflect.ownKeys;
  const describeKey = Object.getOwnPropertyDescriptor;
  const construct = Reflect.construct;
  const functionText = Function.prototype.toString;
  const frozen = new Set();
  const made = new Set();
  /** Built-in functions to call: [function, holder, whether it is a getter]. */
  const calls = [];
  /** Per prototype, the first thing made that inherits it. */
  const sampleFor = new Map();
  const isObject = (v) => (typeof v === 'object' && v !== null) || typeof v === 'function';
  const builtIn = (fn) => {
    try {
      return /\{\s*\[native code\]\s*\}\s*$/.test(apply(functionText, fn, []));
    } catch {
      return false;
    }
  };

  const freeze = (root) => {
    const stack = [root];
    while (stack.length > 0) {
      const value = stack.pop();
      if (!isObject(value) || frozen.has(value) || made.has(value) || value === globalThis) continue;
      frozen.add(value);
      if (value !== Error) Object.freeze(value);
      stack.push(getPrototypeOf(value));
      for (const key of ownKeys(value)) {
        const d = describeKey(value, key);
        if (d === undefined) continue;
        if ('value' in d) {
          stack.push(d.value);
          if (typeof d.value === 'function' && builtIn(d.value)) calls.push([d.value, value, false]);
        }
        if (d.get) {
          stack.push(d.get);
          if (builtIn(d.get)) calls.push([d.get, value, true]);
        }
        if (d.set) stack.push(d.set);
      }
    }
  };
  const quiet = () => {};
  const take = (value) => {
    const stack = [value];
    while (stack.length > 0) {
      const v = stack.pop();
      if (!isObject(v) || frozen.has(v) || made.has(v)) continue;
      made.add(v);
      // A promise a call rejected is no unhandled rejection.
      if (v instanceof Promise) apply(Promise.prototype.then, v, [quiet, quiet]);
      freeze(getPrototypeOf(v));
      for (let p = getPrototypeOf(v); p !== null; p = getPrototypeOf(p)) if (!sampleFor.has(p)) sampleFor.set(p, v);
      for (const key of ownKeys(v)) {
        const d = describeKey(v, key);
        if (d === undefined) continue;
        if ('value' in d) stack.push(d.value);
        if (d.get) freeze(d.get);
        if (d.set) freeze(d.set);
      }
    }
  };
  const mapper = (x) => x;
  const iterator = { next: () => ({ done: true, value: undefined }) };
  made.add(mapper);
  made.add(iterator);
  made.add(iterator.next);
  const call = (fn, receiver, getter) => {
    // A function that takes no argument needs no other call.
    for (const args of getter || fn.length === 0 ? [[]] : [[], [mapper], [iterator]]) {
      try {
        take(apply(fn, receiver, args));
      } catch {
        // Not with these.
      }
    }
  };

  // Calls and constructors that fail are most of them: their errors need no stack.
  const limit = describeKey(Error, 'stackTraceLimit');
  const lower = limit !== undefined && limit.writable === true;
  if (lower) Error.stackTraceLimit = 0;
  try {
    for (const root of roots) freeze(root);
    for (const object of syntaxObjects()) take(object);
    // A function called on its holder for want of anything better is called again once something
    // made inherits it.
    let waiting = [];
    let next = 0;
    for (;;) {
      if (next < calls.length) {
        const [fn, holder, getter] = calls[next++];
        const sample = sampleFor.get(holder);
        if (sample === undefined) waiting.push(calls[next - 1]);
        call(fn, sample ?? holder, getter);
        if (getter || !isObject(describeKey(fn, 'prototype')?.value)) continue;
        try {
          take(construct(fn, []));
        } catch {
          // Not without arguments.
        }
        continue;
      }
      const ready = waiting.filter(([, holder]) => sampleFor.has(holder));
      if (ready.length === 0) break;
      waiting = waiting.filter(([, holder]) => !sampleFor.has(holder));
      for (const [fn, holder, getter] of ready) call(fn, sampleFor.get(holder), getter);
    }
  } finally {
    if (lower) Error.stackTraceLimit = limit.value;
  }
  Object.freeze(Error);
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
 * Freezes everything a script can reach in the realm, so that no script can change what the engine
 * or another pack's scripts get from the standard objects; the function constructors refuse to
 * make code, and the global names that make code or call back later go. The worker calls it once,
 * before any pack code runs; it changes the whole realm, so it is never called where other code
 * shares the realm. Gives the global names it kept.
 */
export function hardenRealm() {
  tameCodeMakers();
  const names = INTRINSIC_NAMES.filter((name) => Object.prototype.hasOwnProperty.call(globalThis, name));
  freezeReachable(names.map((name) => globalThis[name]));
  const kept = [];
  for (const name of names) {
    if (TAKEN_NAMES.has(name) && Reflect.deleteProperty(globalThis, name)) continue;
    const d = Object.getOwnPropertyDescriptor(globalThis, name);
    if (d.configurable || d.writable) {
      Object.defineProperty(globalThis, name, { value: globalThis[name], writable: false, configurable: false });
    }
    kept.push(name);
  }
  return kept;
}
