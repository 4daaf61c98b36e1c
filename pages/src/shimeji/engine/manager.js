// The mascot manager: the registered characters, every mascot of the overlay, the world they move
// in, and the compile cache of their scripts. The worker calls it for every message and tick.

import { namesOf, MAX_STARTS } from './actions.js';
import { advance, chooseNext, press as pressMascot, release as releaseMascot, setBehavior } from './behaviors.js';
import { DEFAULT_ENVIRONMENT, World } from './environment.js';
import { Mascot, MascotError } from './mascot.js';
import { isScriptError, ScriptHost } from './scripts.js';

/** Breeding stops while this many mascots live. */
export const MAX_LIVING = 100;

/** In long runs of its own work, the engine tells the page it is alive at most this often. */
export const ALIVE_EVERY_MS = 250;
/**
 * Pack code may run this long in all within one piece of work (a character's turn, a spawn, a
 * press, a release) before the engine stops saying it is alive for the rest of it: as long as the
 * page lets one script run.
 */
export const SCRIPT_TIME_PER_WORK_MS = 1500;

/** Where a new mascot waits, far from every floor, until its first behaviour places it. */
const SPAWN_POINT = -4000;

/** The pack a character id belongs to: "shimeji:<hex>:<n>" is in "shimeji:<hex>"; other ids stand alone. */
export function packOf(id) {
  const parts = String(id).split(':');
  return parts.length >= 3 ? parts.slice(0, -1).join(':') : String(id);
}

/** The pictures of a configuration's image entries: per key, the picture for each direction. */
function picturesOf(images) {
  const pictures = new Map();
  for (const [key, entry] of images) {
    const [ax, ay] = entry.anchor;
    const left = entry.left === null ? null : Object.freeze({ key: entry.left.key, w: entry.left.w, h: entry.left.h, cx: ax, cy: ay, mirror: false });
    let right;
    if (entry.right !== null) right = Object.freeze({ key: entry.right.key, w: entry.right.w, h: entry.right.h, cx: entry.right.w - ax, cy: ay, mirror: false });
    else right = entry.left === null ? null : Object.freeze({ key: entry.left.key, w: entry.left.w, h: entry.left.h, cx: entry.left.w - ax, cy: ay, mirror: true });
    pictures.set(key, Object.freeze({ left, right }));
  }
  return pictures;
}

class Engine {
  world = new World();
  env = DEFAULT_ENVIRONMENT;
  characters = new Map();
  /** Folder names given with "load", to the ids of the characters that carry them (latest last). */
  names = new Map();
  active = [];
  adding = [];
  removing = [];
  /** Living mascots (active or waiting) by id. */
  byId = new Map();
  nextId = 1;
  pressed = null;
  lastCursor = { x: -1, y: -1 };
  ticks = 0;
  problems = new Set();
  budget = MAX_STARTS;
  running = null;
  /**
   * Whether a piece of the engine's own work is under way. Code a pack script leaves for later (a
   * promise's callback) runs after that work, and may call engine code through the views it kept:
   * it never says the engine is alive either.
   */
  atWork = false;
  /**
   * Steps of the engine's own loops (an action built or started, a mascot taken in hand, a
   * behaviour weighed). Each piece of work takes a bounded number of them, and the engine says it
   * is alive only after a new one: work that never ends, whatever it runs, soon falls silent.
   */
  steps = 0;
  /** `steps` when the engine last said it was alive. */
  aliveSteps = 0;
  /** When the engine last said it was alive, or began a piece of work the page asked for. */
  lastAlive = 0;
  /** How long pack code has run in the piece of work under way, and since when it runs now. */
  scriptTime = 0;
  scriptSince = 0;
  host;
  random;
  report;
  now;

  constructor(random, report, now) {
    this.random = random;
    this.report = report;
    this.now = now;
    // The engine's own code around pack code may say it is alive, the pack code itself (and
    // whatever engine code it calls) never can.
    const outer = now === null ? null : (entering) => {
      if (entering) {
        this.alive();
        this.scriptSince = now();
      } else {
        this.scriptTime += now() - this.scriptSince;
      }
    };
    this.host = new ScriptHost({ random, problem: (key, detail) => this.problem(key, 'bad_expression', detail), outer });
  }

  /** Runs a piece of work the page asked for: the page has just heard from the worker, or will. */
  work(fn) {
    if (this.now !== null) this.lastAlive = this.now();
    this.aliveSteps = this.steps;
    this.scriptTime = 0;
    this.atWork = true;
    try {
      return fn();
    } finally {
      this.atWork = false;
    }
  }

  /** One step of the engine's own: the page may hear that it is alive. Pack code takes none. */
  step() {
    if (this.host.depth > 0) return;
    this.steps++;
    this.alive();
  }

  /**
   * Tells the page, once a piece of work has gone on for a while, that the engine is busy with its
   * own work: only between pieces of pack code, after a step since it last said so, and while the
   * work's pack code has not run out its time.
   */
  alive() {
    if (!this.atWork || this.host.depth > 0 || this.now === null || this.steps === this.aliveSteps) return;
    if (this.scriptTime >= SCRIPT_TIME_PER_WORK_MS) return;
    const t = this.now();
    if (t - this.lastAlive < ALIVE_EVERY_MS) return;
    this.lastAlive = t;
    this.aliveSteps = this.steps;
    this.report({ type: 'alive' });
  }

  problem(key, reason, detail) {
    if (this.problems.has(key)) return;
    this.problems.add(key);
    this.report({ type: 'problem', reason, detail, key });
  }

  unknownClass(className) {
    this.problem(`u:${className}`, 'unknown_action', className.slice(className.lastIndexOf('.') + 1));
  }

  mute(character, sound) {
    this.report({ type: 'mute', character, sound });
  }

  /** Tells the page, before any script of a character runs, which character that is. */
  run(id) {
    if (this.running === id) return;
    this.running = id;
    this.report({ type: 'running', character: id });
  }

  /** One more action built or started for the mascot in hand; too many stop it. */
  spend(label) {
    if (--this.budget < 0) throw new MascotError(`${label}: too many actions at once`);
    this.step();
  }

  /** Runs `fn(engine, mascot, a, b)` under the mascot's character; an error stops that mascot alone. */
  guard(mascot, fn, a, b) {
    this.budget = MAX_STARTS;
    this.within(mascot, fn, a, b);
  }

  /** As `guard`, on what is left of the budget in hand (a child's first behaviour spends its parent's). */
  within(mascot, fn, a, b) {
    this.run(mascot.character.id);
    this.step();
    try {
      fn(this, mascot, a, b);
    } catch (error) {
      this.stop(mascot, error);
    }
  }

  stop(mascot, error) {
    if (!isScriptError(error)) {
      const message = error instanceof Error ? error.message : String(error);
      this.problem(`m:${message}`, 'bad_expression', message.slice(0, 100));
    }
    mascot.dispose();
  }

  removed(mascot) {
    this.removing.push(mascot);
    if (this.pressed === mascot) this.pressed = null;
  }

  countOf(characterId) {
    let n = 0;
    for (const m of this.active) if (m.managed && m.character.id === characterId) n++;
    return n;
  }

  totalCount() {
    let n = 0;
    for (const m of this.active) if (m.managed) n++;
    return n;
  }

  allPaused() {
    return this.active.every((m) => m.paused);
  }

  living() {
    let n = 0;
    for (const m of this.active) if (!m.disposed) n++;
    for (const m of this.adding) if (!m.disposed) n++;
    return n;
  }

  create(character, x, y, lookRight) {
    const mascot = new Mascot(this, this.nextId++, character, x, y, lookRight);
    mascot.managed = true;
    this.adding.push(mascot);
    this.byId.set(mascot.id, mascot);
    return mascot;
  }

  /** The character a `BornMascot` name means: a folder of the parent's own pack first. */
  resolve(parent, name) {
    if (name === '') return parent.character;
    const ids = this.names.get(name) ?? [];
    const pack = parent.character.pack;
    for (let i = ids.length - 1; i >= 0; i--) {
      if (packOf(ids[i]) === pack && this.characters.has(ids[i])) return this.characters.get(ids[i]);
    }
    if (this.characters.has(name)) return this.characters.get(name);
    for (let i = ids.length - 1; i >= 0; i--) {
      if (this.characters.has(ids[i])) return this.characters.get(ids[i]);
    }
    return parent.character;
  }

  /** A child of `parent`; false when none was made (the limit, or a child that failed at once). */
  breed(parent, name, behavior, x, y, lookRight) {
    if (this.living() >= MAX_LIVING) return false;
    const character = this.resolve(parent, name);
    const child = this.create(character, x, y, lookRight);
    if (behavior === null || behavior === '') this.within(child, chooseNext, null);
    else this.within(child, setBehavior, behavior);
    this.run(parent.character.id);
    return !child.disposed;
  }

  /** The characters of the active mascots, in order of first appearance. */
  characterOrder() {
    const ids = [];
    for (const m of this.active) if (!ids.includes(m.character.id)) ids.push(m.character.id);
    return ids;
  }

  tickMascot(mascot) {
    if (!mascot.animating || mascot.paused || mascot.behavior === null) return;
    this.guard(mascot, advance);
    mascot.time++;
  }

  /**
   * The start of a tick: the world, the mascots that come and go, the held hotspot. Gives the
   * characters whose mascots take their turns in this tick, in order.
   */
  beginTick() {
    this.world.update(this.env);
    if (this.adding.length > 0) {
      for (const m of this.adding) this.active.push(m);
      this.adding = [];
    }
    if (this.removing.length > 0) {
      const gone = new Set(this.removing);
      this.removing = [];
      this.active = this.active.filter((m) => !gone.has(m));
      for (const m of gone) {
        m.managed = false;
        this.byId.delete(m.id);
      }
    }
    const cursor = this.world.cursor;
    const p = this.pressed;
    if ((cursor.x !== this.lastCursor.x || cursor.y !== this.lastCursor.y) && p !== null && !p.disposed && !p.paused && p.cursorPosition !== null) {
      p.cursorPosition.set(cursor.x - p.shown.x, cursor.y - p.shown.y);
    }
    this.lastCursor.x = cursor.x;
    this.lastCursor.y = cursor.y;
    // Character by character, so that the page hears of a switch at most once per character a tick.
    return this.characterOrder();
  }

  /** The turn of one character's mascots in this tick. */
  tickCharacter(id) {
    for (const m of this.active) if (m.character.id === id) this.tickMascot(m);
  }

  /** The end of a tick: what the mascots show. */
  endTick() {
    for (const m of this.active) m.apply();
    this.ticks++;
  }
}

/**
 * The engine's mascot manager. `random()` gives numbers in [0, 1); `report(message)` carries
 * "problem" ({reason, detail, key}), "mute" ({character, sound}), "running" ({character}: the
 * character whose configuration or scripts run from now on) and "alive" ({}: long work of the
 * engine's own is going on, outside any script) messages to the page. `now()` gives milliseconds;
 * without it the engine never says it is alive.
 */
export function createManager({ random, report, now = null }) {
  const engine = new Engine(random, report, now);
  return {
    /** Tells the page, before a character's configuration is built, which character that is. */
    loading(id) {
      engine.run(id);
    },

    /** Registers (or replaces) a character under `id`; `names` are its folder names for breeding. */
    register(config, id, names = []) {
      engine.run(id);
      engine.characters.set(id, {
        id,
        config,
        pack: packOf(id),
        names: namesOf(config.lang),
        behaviors: new Map(config.behaviors.map((b) => [b.name, b])),
        pictures: picturesOf(config.images),
      });
      for (const name of names) {
        const ids = (engine.names.get(name) ?? []).filter((other) => other !== id);
        ids.push(id);
        engine.names.set(name, ids);
      }
    },

    /** Stores the page's environment; it is applied at the next tick, spawn, press or release. */
    setEnvironment(env) {
      engine.env = env;
    },

    /** Puts a new mascot of a registered character out; gives its id. */
    spawn(id) {
      return engine.work(() => {
        const character = engine.characters.get(id);
        if (character === undefined) throw new Error(`no character "${id}" in this world`);
        engine.world.update(engine.env);
        const mascot = engine.create(character, SPAWN_POINT, SPAWN_POINT, engine.random() < 0.5);
        engine.guard(mascot, chooseNext, null);
        return mascot.id;
      });
    },

    /** A whole tick at once. */
    tick() {
      for (const id of this.beginTick()) this.tickCharacter(id);
      this.endTick();
    },

    /**
     * A tick in parts, for a caller that gives each character's turn a task of its own: what a
     * pack's scripts leave for later (a promise's callbacks) then runs before the next turn.
     * Gives the characters whose turns follow, in order.
     */
    beginTick() {
      return engine.work(() => engine.beginTick());
    },

    tickCharacter(id) {
      engine.work(() => engine.tickCharacter(id));
    },

    endTick() {
      engine.work(() => engine.endTick());
    },

    press(mascotId) {
      engine.work(() => {
        engine.world.update(engine.env);
        const mascot = engine.byId.get(mascotId);
        if (mascot === undefined || mascot.disposed) return;
        engine.pressed = mascot;
        if (mascot.paused) return;
        engine.guard(mascot, pressMascot, engine.world.cursor.x, engine.world.cursor.y);
      });
    },

    release() {
      engine.work(() => {
        engine.world.update(engine.env);
        const mascot = engine.pressed;
        engine.pressed = null;
        if (mascot === null || mascot.disposed || mascot.paused || mascot.behavior === null) return;
        engine.guard(mascot, releaseMascot);
      });
    },

    remove(mascotId) {
      const mascot = engine.byId.get(mascotId);
      if (mascot !== undefined) mascot.dispose();
    },

    /** The "frame" message's list: every active mascot that shows a picture. */
    frames() {
      const frames = [];
      for (const m of engine.active) {
        if (!m.visible) continue;
        const s = m.shown;
        const frame = { id: m.id, character: m.character.id, image: m.shownPicture.key, x: s.x, y: s.y, w: s.w, h: s.h, mirror: m.shownPicture.mirror };
        if (m.sound !== null) {
          frame.sound = m.sound;
          frame.volume = m.volume;
        }
        frames.push(frame);
      }
      return frames;
    },

    /** A mascot's state, for tests and diagnostics; null for none. */
    inspect(mascotId) {
      const m = engine.byId.get(mascotId);
      if (m === undefined) return null;
      return { behavior: m.behavior && m.behavior.name, x: m.anchor.x, y: m.anchor.y, lookRight: m.lookRight, dragging: m.dragging, disposed: m.disposed, time: m.time };
    },

    /** The character whose configuration or scripts the manager is running, or null. */
    get running() {
      return engine.running;
    },
  };
}
