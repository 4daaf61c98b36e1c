// The engine's side of the overlay page's worker: the messages it takes, the messages it sends,
// and the 40 ms tick loop. The clock, the timers, the random source, the outgoing channel and the
// mascot manager are passed in, so the same code runs in a worker and under test.

import { buildConfiguration } from './config.js';

/** One tick of the engine, in milliseconds. */
export const TICK_MS = 40;
/** How many of a character's problems "loaded" carries. */
export const LOADED_PROBLEMS = 5;
/** How long a problem's detail may be. */
const DETAIL_LENGTH = 100;

const INITIAL_AREA = Object.freeze({ left: 0, top: 0, right: 1280, bottom: 720 });

function finite(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function area(value) {
  if (!value || typeof value !== 'object') return null;
  return { left: finite(value.left), top: finite(value.top), right: finite(value.right), bottom: finite(value.bottom) };
}

/** A "load" message's picture sizes as plain records of plain values. */
function sizesOf(images) {
  const sizes = {};
  if (!images || typeof images !== 'object') return sizes;
  const plain = (value) => (value !== null && (typeof value === 'object' || typeof value === 'function') ? 0 : value);
  for (const [path, size] of Object.entries(images)) {
    sizes[path] = size !== null && typeof size === 'object' ? { w: plain(size.w), h: plain(size.h) } : { w: 0, h: 0 };
  }
  return sizes;
}

/**
 * The page's "env" message as the manager takes it, or null when it is not one.
 * @returns {{workArea: object, screens: object[], cursor: {x: number, y: number}} | null}
 */
function environmentOf(message) {
  const workArea = area(message.workArea);
  if (workArea === null) return null;
  const screens = Array.isArray(message.screens) ? message.screens.map(area).filter((s) => s !== null) : [];
  const cursor = message.cursor && typeof message.cursor === 'object' ? message.cursor : {};
  return { workArea, screens, cursor: { x: finite(cursor.x), y: finite(cursor.y) } };
}

/**
 * The worker's engine.
 *
 * @param {object} options
 * @param {(message: object) => void} options.post  sends a message to the page
 * @param {() => number} options.now  milliseconds, for the tick loop
 * @param {(callback: () => void, ms: number) => unknown} options.setTimer
 * @param {(timer: unknown) => void} options.clearTimer
 * @param {() => number} options.random  numbers in [0, 1)
 * @param {(options: {random: () => number, report: (message: object) => void, now: () => number}) => object} options.createManager
 *        makes the mascot manager (its ticks are taken in parts: `beginTick`, `tickCharacter` for
 *        each character it gives, `endTick`); `report` takes its "problem" ({reason, detail, and
 *        optionally key}), "mute" ({character, sound}), "running" ({character}) and "alive"
 *        messages for the page
 * @param {typeof buildConfiguration} [options.build]  builds a character's configuration
 * @returns {{handle: (message: object) => void, stop: () => void}}
 */
export function createWorker({ post, now, setTimer, clearTimer, random, createManager, build = buildConfiguration }) {
  const reported = new Set();
  let environment = { workArea: INITIAL_AREA, screens: [INITIAL_AREA], cursor: { x: -1, y: -1 } };
  let running = true;
  let tick = 0;
  /** The timers set and not yet run: the next tick, or the turns left in this one. */
  const timers = new Set();
  let due = 0;

  // Each distinct problem goes to the page once per worker.
  const problem = (key, reason, detail) => {
    if (reported.has(key)) return;
    reported.add(key);
    post({ type: 'problem', reason, detail: detail.slice(0, DETAIL_LENGTH) });
  };

  const report = (message) => {
    if (!message || typeof message !== 'object') return;
    if (message.type === 'problem') {
      const reason = String(message.reason);
      const detail = String(message.detail ?? '');
      problem(typeof message.key === 'string' ? message.key : `${reason}:${detail}`, reason, detail);
    } else if (message.type === 'mute') {
      post({ type: 'mute', character: message.character, sound: message.sound ?? null });
    } else if (message.type === 'running') {
      post({ type: 'running', character: message.character ?? null });
    } else if (message.type === 'alive') {
      post({ type: 'alive' });
    }
  };

  const manager = createManager({ random, report, now });

  // Errors the manager does not turn into a stopped mascot are the engine's own; the worker
  // reports them like a stopped mascot and goes on.
  const guarded = (fn) => {
    try {
      return fn();
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      problem(`m:${message}`, 'bad_expression', message);
      return undefined;
    }
  };

  const later = (fn, ms) => {
    const timer = setTimer(() => {
      timers.delete(timer);
      fn();
    }, ms);
    timers.add(timer);
  };

  // Each character's turn in a tick is a task of its own. What a pack's scripts leave for later (a
  // promise's callbacks, the rest of an async function) runs at the end of the task that ran
  // them, while the page still knows that character as the one that runs; a hang there is then
  // blamed on it, not on the character after it. The turns after the first are set all at once,
  // so that they come straight one after another.
  const step = () => {
    if (!running) return;
    let turns = [];
    guarded(() => {
      manager.setEnvironment(environment);
      turns = manager.beginTick();
    });
    for (let i = 1; i < turns.length; i++) {
      later(() => {
        guarded(() => manager.tickCharacter(turns[i]));
        if (i === turns.length - 1) finish();
      }, 0);
    }
    if (turns.length > 0) guarded(() => manager.tickCharacter(turns[0]));
    if (turns.length <= 1) finish();
  };

  const finish = () => {
    guarded(() => manager.endTick());
    tick += 1;
    post({ type: 'frame', tick, frames: guarded(() => manager.frames()) ?? [] });
    // The next tick keeps to the 40 ms grid; after a tick that ran late, it comes at once but
    // never twice in a row to catch up.
    due = Math.max(due + TICK_MS, now());
    schedule();
  };

  const schedule = () => {
    if (!running || timers.size > 0) return;
    later(step, Math.max(0, due - now()));
  };

  const start = () => {
    due = now() + TICK_MS;
    schedule();
  };

  // A tick stopped between two turns is left unfinished; the next one starts afresh.
  const stop = () => {
    for (const timer of timers) clearTimer(timer);
    timers.clear();
  };

  const load = (character) => {
    if (!character || typeof character !== 'object') return;
    const id = character.id;
    if (typeof id !== 'string') return;
    // Everything the build reads is taken into plain values first: the page does not watch the
    // build, so nothing in it may run code that is not the engine's own.
    const text = (value) => (typeof value === 'string' ? value : null);
    const actionsXml = text(character.actionsXml);
    const behaviorsXml = text(character.behaviorsXml);
    const images = sizesOf(character.images);
    const names = Array.isArray(character.names) ? character.names.filter((n) => typeof n === 'string') : [];
    manager.loading(id);
    // Building a large pack's configuration takes long on a busy machine, and says nothing until
    // "loaded"; it is the engine's own work, not a stuck script.
    post({ type: 'busy' });
    const config = build({ id, actionsXml, behaviorsXml, images });
    let problems = config.problems;
    try {
      manager.register(config, id, names);
    } catch (error) {
      problems = [...problems, error instanceof Error ? error.message : String(error)];
    }
    post({ type: 'loaded', character: id, problems: problems.slice(0, LOADED_PROBLEMS) });
  };

  const handle = (message) => {
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'load':
        load(message.character);
        break;
      case 'spawn': {
        const id = message.character;
        if (typeof id !== 'string') break;
        let mascot;
        try {
          manager.setEnvironment(environment);
          mascot = manager.spawn(id);
        } catch {
          // An unknown character: nothing goes back.
          break;
        }
        post({ type: 'spawned', character: id, mascot });
        break;
      }
      case 'remove':
        if (Number.isInteger(message.mascot)) guarded(() => manager.remove(message.mascot));
        break;
      case 'env': {
        const next = environmentOf(message);
        if (next !== null) environment = next;
        break;
      }
      case 'press':
        if (!Number.isInteger(message.mascot)) break;
        guarded(() => {
          manager.setEnvironment(environment);
          manager.press(message.mascot);
        });
        break;
      case 'release':
        guarded(() => {
          manager.setEnvironment(environment);
          manager.release();
        });
        break;
      case 'run':
        running = message.running === true;
        if (running) {
          if (timers.size === 0) start();
        } else {
          stop();
        }
        break;
      default:
        break;
    }
  };

  start();
  return { handle, stop };
}
