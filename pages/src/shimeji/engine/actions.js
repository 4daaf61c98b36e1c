// Actions: what a mascot does tick by tick. An action object is built from its definition each
// time a behaviour starts it; the behaviour calls `isRunning()` and, while true, `next()` once per
// tick. Every pack-controlled number is clamped so that no tick can run without end.

import { NULL_BORDER } from './environment.js';
import { MascotError } from './mascot.js';
import { describe, Entry, readText, Variables } from './scripts.js';
import { COORD_LIMIT, ListView, toInt } from './views.js';
import { ACTION_CLASS_PREFIX, ENGLISH_NAMES, is, name as nameIn } from './vocabulary.js';

/** "No target" on an axis of a move. */
const NO_TARGET = 2147483647;
const INT_MIN = -2147483648;
/** Pixels per tick: faster than this is taken as this. */
export const MAX_SPEED = 10_000;
/** A reference chain deeper than this is taken as an action that refers to itself. */
export const MAX_DEPTH = 64;
/** The actions one build may make (two references per level would otherwise double per level). */
export const MAX_NODES = 1000;
/** Steps a composite may take looking for a child that runs. */
export const MAX_SEEK = 10_000;
/** Actions built and started for one mascot in one tick, press or release (ordinary packs need hundreds). */
export const MAX_STARTS = 20_000;
/** Dragging turns to resisting after this many ticks with the cursor held still. */
const TIME_TO_RESIST = 250;

/** Stands for a parameter the action does not have. */
const ABSENT = Symbol('absent');

/** Thrown by an action whose mascot lost its ground: its behaviour makes it fall. */
export const LOST_GROUND = Object.freeze({ lostGround: true });

const NAMES = {};
for (const lang of ['en', 'ja']) {
  NAMES[lang] = Object.freeze(Object.fromEntries(ENGLISH_NAMES.map((english) => [english, nameIn(lang, english)])));
}

/** The names a language writes, by their English form. */
export function namesOf(lang) {
  return NAMES[lang === 'ja' ? 'ja' : 'en'];
}

function clampSpeed(v) {
  if (v !== v) return 0;
  return v > MAX_SPEED ? MAX_SPEED : v < -MAX_SPEED ? -MAX_SPEED : v;
}

function clampCoordinate(v) {
  return v > COORD_LIMIT ? COORD_LIMIT : v < -COORD_LIMIT ? -COORD_LIMIT : v;
}

/** A hotspot of an animation, in picture pixels. */
class Hotspot {
  constructor(def) {
    this.shape = def.shape === 'ellipse' ? 'ellipse' : 'rectangle';
    this.x = def.origin[0];
    this.y = def.origin[1];
    this.w = def.size[0];
    this.h = def.size[1];
    this.behavior = def.behavior ?? null;
    Object.freeze(this);
  }

  /** Whether a point relative to the mascot's rectangle (of width `width`) is inside. */
  contains(px, py, lookRight, width) {
    if (lookRight) px = width - px;
    if (this.shape === 'rectangle') {
      return this.w > 0 && this.h > 0 && px >= this.x && px < this.x + this.w && py >= this.y && py < this.y + this.h;
    }
    if (!(this.w > 0 && this.h > 0)) return false;
    const nx = (px - (this.x + this.w / 2)) / this.w;
    const ny = (py - (this.y + this.h / 2)) / this.h;
    return nx * nx + ny * ny < 0.25;
  }
}

// Poses and hotspots of an animation definition, made once and shared by every action built from it.
const tables = new WeakMap();

function tableOf(def, character) {
  let table = tables.get(def);
  if (table !== undefined) return table;
  let total = 0;
  const poses = def.poses.map((pose) => {
    const duration = toInt(pose.duration);
    total += duration;
    const image = character.pictures.get(pose.image) ?? null;
    return Object.freeze({ dx: toInt(pose.velocity[0]), dy: toInt(pose.velocity[1]), duration, image, sound: pose.sound ?? null, volume: pose.volume ?? 0 });
  });
  table = Object.freeze({ poses: Object.freeze(poses), total, hotspots: Object.freeze(def.hotspots.map((h) => new Hotspot(h))) });
  tables.set(def, table);
  return table;
}

/** The pose of a table at action time `t`. */
function poseAt(table, t) {
  const { poses, total } = table;
  if (total === 0) throw new MascotError('/ by zero');
  let rest = t % total;
  if (rest < 0) rest += total;
  for (const pose of poses) {
    rest -= pose.duration;
    if (rest < 0) return pose;
  }
  return poses[poses.length - 1];
}

/** An animation in an action: its shared table, and its condition (a constant, or a script entry). */
class Animation {
  constructor(table, turn, condition, place) {
    this.table = table;
    this.total = table.total;
    this.turn = turn;
    this.entry = condition.script ? new Entry(condition, place) : null;
    this.value = condition.script ? undefined : condition.value;
    // Without a script the animation is the same in every action: it is shared.
    if (this.entry === null) Object.freeze(this);
  }
}

// The animations of a definition, shared when none of their conditions is a script.
const sharedAnimations = new WeakMap();

function animationsOf(def, character, label) {
  const shared = sharedAnimations.get(def);
  if (shared !== undefined) return shared;
  let scripted = false;
  const animations = def.animations.map((a, i) => {
    const condition = readText(a.condition ?? 'true');
    scripted ||= condition.script;
    return new Animation(tableOf(a, character), a.turn === true, condition, `${label} animation ${i + 1}`);
  });
  if (!scripted) sharedAnimations.set(def, Object.freeze(animations));
  return animations;
}

// Labels of definitions, made once.
const labels = new WeakMap();

function labelOf(def) {
  let label = labels.get(def);
  if (label === undefined) labels.set(def, (label = `action "${def.name ?? '(inline)'}"`));
  return label;
}

/** The script view of an action (`action`). */
class ActionView {
  #action;

  constructor(action) {
    this.#action = action;
    Object.freeze(this);
  }

  hasNext() { return this.#action.isRunning(); }
  isDraggable() { return this.#action.isDraggable(); }
  toString() { return `Action (${this.#action.label})`; }
}
Object.freeze(ActionView.prototype);

/** Every type's common parts: variables, parameters, start, next, the base running test, poses. */
export class Action {
  constructor(ctx, def, vars, label, children) {
    this.engine = ctx.engine;
    this.character = ctx.character;
    this.mascot = ctx.mascot;
    this.def = def;
    this.vars = vars;
    this.label = label;
    this.n = namesOf(def.lang);
    this.animations = animationsOf(def, ctx.character, label);
    this.children = children;
    this.startTime = 0;
    this.view = null;
  }

  /** The parameter's value, or undefined when the action has no such parameter. */
  param(english) {
    return this.vars.read(this.n[english], undefined);
  }

  number(english, fallback) {
    const v = this.vars.read(this.n[english], ABSENT);
    if (v === ABSENT) return fallback;
    if (typeof v !== 'number') throw new MascotError(`${this.n[english]} is ${describe(v)}, not a number`);
    // NaN (a pack's `Math.random*100`) reads as 0, as it does for whole numbers and coordinates.
    return v !== v ? 0 : v;
  }

  whole(english, fallback) {
    return toInt(this.number(english, fallback));
  }

  bool(english, fallback) {
    const v = this.vars.read(this.n[english], ABSENT);
    if (v === ABSENT) return fallback;
    if (typeof v !== 'boolean') throw new MascotError(`${this.n[english]} is ${describe(v)}, not true or false`);
    return v;
  }

  text(english, fallback) {
    const v = this.vars.read(this.n[english], ABSENT);
    if (v === ABSENT) return fallback;
    if (typeof v !== 'string') throw new MascotError(`${this.n[english]} is ${describe(v)}, not text`);
    return v;
  }

  /** The action's own time: ticks since it started. */
  time() { return this.mascot.time - this.startTime; }

  start() {
    this.engine.spend(this.label);
    if (this.view === null) {
      this.view = new ActionView(this);
      this.vars.put('mascot', this.mascot.view);
      this.vars.put('action', this.view);
    }
    this.startTime = this.mascot.time;
    this.vars.resetStart();
    this.onStart();
  }

  onStart() {}

  baseRunning() {
    return this.bool('Condition', true) && this.time() < this.whole('Duration', NO_TARGET);
  }

  isRunning() { return this.baseRunning(); }

  isDraggable() { return this.bool('Draggable', true); }

  next() {
    this.vars.resetTick();
    const m = this.mascot;
    const affordance = this.param('Affordance');
    let text = '';
    if (affordance !== undefined) {
      if (affordance === null) throw new MascotError('the affordance is null');
      text = this.engine.host.textOf(affordance, 'the affordance').trim();
    }
    // A fresh list: what a script did to the last one (an accessor on an item, its own `push`)
    // stays there. Reading the length of an array runs no script.
    if (text !== '') m.affordances = ListView.of(text);
    else if (m.affordances.length !== 0) m.affordances = new ListView();
    let hotspots = NO_HOTSPOTS;
    try {
      const animation = this.findAnimation();
      if (animation !== null) hotspots = animation.table.hotspots;
    } catch (error) {
      if (error === LOST_GROUND) throw error;
    }
    m.hotspots = hotspots;
    this.tick();
  }

  tick() {}

  isTrue(animation) {
    const v = animation.entry === null ? animation.value : this.vars.evaluate(animation.entry);
    if (typeof v !== 'boolean') throw new MascotError(`the condition is ${describe(v)}, not true or false`);
    return v;
  }

  /** The first animation whose condition is true, or null. */
  findAnimation() {
    for (const a of this.animations) if (this.isTrue(a)) return a;
    return null;
  }

  animation() {
    const a = this.findAnimation();
    if (a === null) throw new MascotError(`${this.label} has no animation whose condition is true`);
    return a;
  }

  /** Moves by the pose's velocity and shows its picture and sound. */
  poseStep(animation) {
    const pose = poseAt(animation.table, this.time());
    const m = this.mascot;
    m.anchor.set(m.anchor.x + (m.lookRight ? -pose.dx : pose.dx), m.anchor.y + pose.dy);
    m.picture = pose.image === null ? null : m.lookRight ? pose.image.right : pose.image.left;
    m.sound = pose.sound;
    m.volume = pose.volume;
  }
}

const NO_HOTSPOTS = Object.freeze([]);

/** Types that stand on a floor, wall or ceiling when `BorderType` names one. */
class Bordered extends Action {
  border = null;

  onStart() {
    this.border = null;
    const type = this.param('BorderType');
    if (type === undefined || type === null) return;
    const names = this.character.names;
    const m = this.mascot;
    const env = m.environment;
    const { x, y } = m.anchor;
    if (type === names.Floor) this.border = env.floorAt(x, y);
    else if (type === names.Wall) this.border = env.wallAt(x, y, m.lookRight);
    else if (type === names.Ceiling) this.border = env.ceilingAt(x, y);
  }

  /** Follows a moved area, then checks the anchor is still on the border. */
  borderTick() {
    if (this.border === null) return;
    const m = this.mascot;
    const moved = this.border.move(m.anchor);
    if (moved !== m.anchor) m.anchor.set(moved.x, moved.y);
    if (!this.border.isOnXY(m.anchor.x, m.anchor.y)) throw LOST_GROUND;
  }
}

class Stay extends Bordered {
  tick() {
    this.borderTick();
    this.poseStep(this.animation());
  }
}

class Animate extends Stay {
  isRunning() {
    return this.baseRunning() && this.time() < this.animation().total;
  }
}

class Move extends Bordered {
  turning = false;
  down = false;
  hasTurn = false;

  onStart() {
    super.onStart();
    this.turning = false;
    this.down = false;
    this.hasTurn = this.animations.some((a) => a.turn);
  }

  /** The animation for the turning state: the first true one whose turn flag matches. */
  animationFor(turning) {
    for (const a of this.animations) if (a.turn === turning && this.isTrue(a)) return a;
    throw new MascotError(`${this.label} has no animation whose condition is true`);
  }

  tick() {
    this.borderTick();
    const m = this.mascot;
    const tx = this.whole('TargetX', NO_TARGET);
    const ty = this.whole('TargetY', NO_TARGET);
    if (tx !== NO_TARGET && m.anchor.x !== tx) {
      const right = m.anchor.x < tx;
      this.turning = this.hasTurn && (this.turning || m.lookRight !== right);
      m.lookRight = right;
    }
    if (ty !== NO_TARGET) this.down = m.anchor.y < ty;
    if (this.turning && this.time() >= this.animationFor(true).total) this.turning = false;
    const y0 = m.anchor.y;
    this.poseStep(this.animationFor(this.turning));
    let { x, y } = m.anchor;
    // Towards the target, as turning does for x: a climb drawn only upwards, started above its
    // target, would otherwise climb off its wall and fall back onto it again and again.
    if (ty !== NO_TARGET && (this.down ? y < y0 : y > y0)) y = y0 + (y0 - y);
    if (tx !== NO_TARGET && (m.lookRight ? x >= tx : x <= tx)) x = tx;
    if (ty !== NO_TARGET && (this.down ? y >= ty : y <= ty)) y = ty;
    m.anchor.set(x, y);
  }

  isRunning() {
    if (!this.baseRunning()) return false;
    if (this.turning) return true;
    const { x, y } = this.mascot.anchor;
    const tx = this.whole('TargetX', NO_TARGET);
    const ty = this.whole('TargetY', NO_TARGET);
    return !(tx !== INT_MIN && tx === x) && !(ty !== INT_MIN && ty === y);
  }
}

/** A move whose last animation is its turn. */
class MoveWithTurn extends Move {
  onStart() {
    super.onStart();
    this.hasTurn = true;
  }

  animationFor(turning) {
    const last = this.animations.length - 1;
    if (turning) return this.animations[last];
    for (let i = 0; i < last; i++) if (this.isTrue(this.animations[i])) return this.animations[i];
    throw new MascotError(`${this.label} has no animation whose condition is true`);
  }
}

class Turn extends Bordered {
  differed = false;
  fallback = false;

  onStart() {
    super.onStart();
    this.fallback = !this.mascot.lookRight;
    this.differed = this.mascot.lookRight !== this.bool('LookRight', this.fallback);
  }

  tick() {
    const m = this.mascot;
    const target = this.bool('LookRight', this.fallback);
    if (m.lookRight !== target) this.differed = true;
    m.lookRight = target;
    this.borderTick();
    this.poseStep(this.animation());
  }

  isRunning() {
    return this.baseRunning() && this.time() < this.animation().total && this.differed;
  }
}

class Fall extends Action {
  vx = 0;
  vy = 0;
  restX = 0;
  restY = 0;

  onStart() {
    this.vx = clampSpeed(this.whole('InitialVX', 0));
    this.vy = clampSpeed(this.whole('InitialVY', 0));
    this.restX = 0;
    this.restY = 0;
  }

  isRunning() {
    if (!this.baseRunning()) return false;
    const m = this.mascot;
    const { x, y } = m.anchor;
    return m.environment.floorAt(x, y, true) === NULL_BORDER && m.environment.wallAt(x, y, m.lookRight, true) === NULL_BORDER;
  }

  tick() {
    const m = this.mascot;
    if (this.vx !== 0) m.lookRight = this.vx > 0;
    const rx = this.number('RegistanceX', 0.05);
    const ry = this.number('RegistanceY', 0.1);
    const gravity = clampSpeed(this.number('Gravity', 2));
    this.vx = clampSpeed(this.vx - this.vx * rx);
    this.vy = clampSpeed(this.vy - this.vy * ry + gravity);
    this.vars.put(this.n.VelocityX, this.vx);
    this.vars.put(this.n.VelocityY, this.vy);
    this.restX += this.vx - Math.trunc(this.vx);
    this.restY += this.vy - Math.trunc(this.vy);
    const dx = Math.trunc(this.vx) + Math.trunc(this.restX);
    const dy = Math.trunc(this.vy) + Math.trunc(this.restY);
    this.restX -= Math.trunc(this.restX);
    this.restY -= Math.trunc(this.restY);
    this.walk(dx, dy);
    this.poseStep(this.animation());
  }

  /** Steps pixel by pixel, landing on the first floor within 80 px above a step, stopping at a wall. */
  walk(dx, dy) {
    const m = this.mascot;
    const env = m.environment;
    const screen = this.engine.world.screen;
    // However fast the fall, no more steps than the screen is long: the cap keeps a tick short.
    const cap = Math.max(256, screen.width + screen.height);
    const n = Math.min(Math.max(1, Math.abs(dx), Math.abs(dy)), cap);
    const sx = m.anchor.x;
    const sy = m.anchor.y;
    const lines = dy > 0 ? env.floorLines().sort((a, b) => a - b) : null;
    for (let i = 0; i <= n; i++) {
      const px = clampCoordinate(sx + Math.trunc((dx * i) / n));
      const py = clampCoordinate(sy + Math.trunc((dy * i) / n));
      m.anchor.set(px, py);
      if (lines !== null) {
        // Only a line a strict floor can lie on is worth trying, from 80 px above down to the step.
        for (const line of lines) {
          if (line < py - 80 || line > py) continue;
          if (env.floorAt(px, line, true) !== NULL_BORDER) {
            m.anchor.set(px, line);
            return;
          }
        }
      }
      if (env.wallAt(px, py, m.lookRight, true) !== NULL_BORDER) return;
    }
  }
}

class Jump extends Action {
  target() {
    return [clampCoordinate(this.whole('TargetX', 0)), clampCoordinate(this.whole('TargetY', 0))];
  }

  offset() {
    const m = this.mascot;
    const [tx, ty] = this.target();
    const dx = tx - m.anchor.x;
    const dy = ty - m.anchor.y - (this.bool('Arc', true) ? Math.abs(dx) / 2 : 0);
    return { tx, ty, dx, dy, distance: Math.sqrt(dx * dx + dy * dy) };
  }

  isRunning() {
    return this.baseRunning() && this.offset().distance !== 0;
  }

  tick() {
    const m = this.mascot;
    const { tx, ty, dx, dy, distance } = this.offset();
    m.lookRight = m.anchor.x < tx;
    const velocity = clampSpeed(this.number('VelocityParam', 20));
    if (distance <= velocity) {
      m.anchor.set(tx, ty);
      return;
    }
    const vx = (velocity * dx) / distance;
    const vy = (velocity * dy) / distance;
    m.anchor.set(m.anchor.x + Math.trunc(vx), m.anchor.y + Math.trunc(vy));
    this.vars.put(this.n.VelocityX, vx);
    this.vars.put(this.n.VelocityY, vy);
    this.poseStep(this.animation());
  }
}

/** The offset of the anchor from the cursor while held, by `OffsetType`. */
function holdOffset(action, withY) {
  let ox = action.number('OffsetX', 0);
  let oy = withY ? action.number('OffsetY', 120) : 0;
  if (action.text('OffsetType', action.n.ImageAnchor) === action.n.Origin) {
    const p = action.mascot.picture;
    if (p === null) throw new MascotError(`${action.label}: OffsetType Origin needs an image`);
    ox = p.cx - ox;
    oy = p.cy - oy;
  }
  return { ox: toInt(ox), oy: toInt(oy) };
}

class Dragged extends Action {
  footX = 0;
  footDX = 0;
  resistAt = TIME_TO_RESIST;

  onStart() {
    this.footX = this.engine.world.cursor.x + this.number('OffsetX', 0);
    this.footDX = 0;
    this.resistAt = TIME_TO_RESIST;
    // Readable by the animations' conditions from the first tick on.
    this.vars.put(this.n.FootDX, this.footDX);
    this.vars.put(this.n.FootX, this.footX);
  }

  isRunning() {
    return this.baseRunning() && this.time() < this.resistAt;
  }

  tick() {
    const m = this.mascot;
    const cursor = this.engine.world.cursor;
    m.lookRight = false;
    m.dragging = true;
    const { ox, oy } = holdOffset(this, true);
    if (Math.abs(cursor.x - m.anchor.x + ox) >= 5) this.startTime = m.time;
    this.footDX = (this.footDX + (cursor.x - this.footX) * 0.1) * 0.8;
    this.footX += this.footDX;
    this.vars.put(this.n.FootDX, this.footDX);
    this.vars.put(this.n.FootX, this.footX);
    this.poseStep(this.animation());
    m.anchor.set(cursor.x + ox, cursor.y + oy);
    if (this.time() === this.resistAt - 1 && this.engine.random() >= 0.1) this.resistAt++;
  }

  next() {
    super.next();
    this.mascot.hotspots = NO_HOTSPOTS;
  }
}

class Regist extends Action {
  isRunning() {
    if (!this.baseRunning()) return false;
    const { ox } = holdOffset(this, false);
    return Math.abs(this.engine.world.cursor.x - this.mascot.anchor.x + ox) < 5;
  }

  tick() {
    const m = this.mascot;
    m.dragging = true;
    const animation = this.animation();
    this.poseStep(animation);
    if (this.time() + 1 >= animation.total) {
      m.lookRight = this.engine.random() < 0.5;
      throw LOST_GROUND;
    }
  }

  next() {
    super.next();
    this.mascot.hotspots = NO_HOTSPOTS;
  }
}

// Breeding, shared by the four breeding types.
function checkBreeding(action, interval) {
  if (action.whole('BornCount', 1) < 1) throw new MascotError('BornCount must be positive');
  if (interval && action.whole('BornInterval', 1) < 1) throw new MascotError('BornInterval must be positive');
}

function breed(action) {
  const m = action.mascot;
  const count = action.whole('BornCount', 1);
  const bx = action.whole('BornX', 0);
  const by = action.whole('BornY', 0);
  const mascotName = action.param('BornMascot');
  const behavior = action.param('BornBehavior');
  const x = m.lookRight ? m.anchor.x - bx : m.anchor.x + bx;
  const y = m.anchor.y + by;
  const host = action.engine.host;
  const name = mascotName == null ? '' : host.textOf(mascotName, action.n.BornMascot);
  const born = behavior == null ? null : host.textOf(behavior, action.n.BornBehavior);
  for (let i = 0; i < count; i++) {
    // Stops at the limit of living mascots however large the count.
    if (!action.engine.breed(m, name, born, x, y, m.lookRight)) break;
  }
}

function breedsNow(action) {
  return action.time() % action.whole('BornInterval', 1) === 0;
}

class Breed extends Animate {
  onStart() {
    super.onStart();
    checkBreeding(this, false);
  }

  tick() {
    super.tick();
    if (this.time() === this.animation().total - 1) breed(this);
  }
}

class BreedMove extends Move {
  onStart() {
    super.onStart();
    checkBreeding(this, true);
  }

  tick() {
    super.tick();
    if (!this.turning && breedsNow(this)) breed(this);
  }
}

class BreedJump extends Jump {
  onStart() {
    super.onStart();
    checkBreeding(this, true);
  }

  tick() {
    super.tick();
    if (breedsNow(this)) breed(this);
  }
}

class BreedFall extends Fall {
  onStart() {
    super.onStart();
    checkBreeding(this, true);
  }

  tick() {
    super.tick();
    if (breedsNow(this)) breed(this);
  }
}

class SelfDestruct extends Animate {
  tick() {
    super.tick();
    const total = this.animation().total;
    if (this.time() === total - 1 || total === 1) this.mascot.dispose();
  }
}

/** Types that act once, at start, and never run a tick. */
class Instant extends Action {
  onStart() {
    if (this.baseRunning()) this.act();
  }

  act() {}

  isRunning() { return false; }
}

class Look extends Instant {
  act() { this.mascot.lookRight = this.bool('LookRight', !this.mascot.lookRight); }
}

class Offset extends Instant {
  act() {
    const m = this.mascot;
    m.anchor.set(m.anchor.x + this.whole('X', 0), m.anchor.y + this.whole('Y', 0));
  }
}

class Mute extends Instant {
  act() {
    const sound = this.param('Sound');
    this.engine.mute(this.character.id, sound === undefined || sound === null ? null : this.engine.host.textOf(sound, this.n.Sound));
  }
}

class Nothing extends Instant {}

class EndAtOnce extends Action {
  isRunning() { return false; }
}

/** `Sequence` and `Select`: run their children, one at a time. */
class Composite extends Action {
  index = 0;
  started = false;

  onStart() {
    this.index = 0;
    this.started = false;
    if (!this.baseRunning()) return;
    this.started = true;
    this.children[0].start();
    this.seek();
  }

  /**
   * Moves on while the current child cannot run; a looping sequence wraps around. Gives whether
   * the current child runs, so that no caller asks it twice: asking twice per level would double
   * the work with every level of nesting.
   */
  seek() {
    if (!this.started) return false;
    const children = this.children;
    const loop = this.loops();
    let steps = 0;
    while (this.index < children.length) {
      if (children[this.index].isRunning()) return true;
      if (++steps > MAX_SEEK) throw new MascotError(`${this.label}: none of its actions runs`);
      this.index++;
      if (loop) this.index %= children.length;
      if (this.index < children.length) children[this.index].start();
    }
    return false;
  }

  loops() { return false; }

  current() {
    return this.started && this.index < this.children.length ? this.children[this.index] : null;
  }

  isRunning() {
    return this.baseRunning() && this.current() !== null && this.children[this.index].isRunning();
  }

  tick() {
    const child = this.current();
    if (child !== null && child.isRunning()) child.next();
  }

  isDraggable() {
    const child = this.current();
    return child === null ? super.isDraggable() : child.isDraggable();
  }
}

class Sequence extends Composite {
  loops() { return this.bool('Loop', false); }

  isRunning() {
    const childRuns = this.seek();
    return this.baseRunning() && childRuns;
  }
}

class Select extends Composite {}

const TYPES = { Stay, Animate, Move, MoveWithTurn, Turn, Fall, Jump, Dragged, Regist, Look, Offset, Breed, BreedMove, BreedJump, BreedFall, SelfDestruct, Mute };

// Classes of the format this engine does not have, and what runs in their place.
const REPLACEMENTS = {
  Broadcast: 'Animate', Interact: 'Animate', MinimizeIE: 'Animate', ThrowIE: 'Animate', Transform: 'Animate',
  BroadcastMove: 'Move', WalkWithIE: 'Move', ComplexMove: 'Move',
  BroadcastJump: 'Jump', JumpWithIE: 'Jump', ComplexJump: 'Jump',
  FallWithIE: 'Fall', BroadcastStay: 'Stay', BringToFront: 'Nothing',
  ScanMove: 'EndAtOnce', ScanInteract: 'EndAtOnce', ScanJump: 'EndAtOnce',
};
const WITHOUT_ANIMATIONS = new Set(['Look', 'Offset', 'Mute', 'Nothing', 'EndAtOnce']);
const PLAIN = { Nothing, EndAtOnce };

/** The class that runs an `Embedded` action. */
function embeddedType(ctx, def) {
  const className = def.className;
  const short = className !== null && className.startsWith(ACTION_CLASS_PREFIX) ? className.slice(ACTION_CLASS_PREFIX.length) : null;
  if (short !== null && Object.hasOwn(TYPES, short)) return TYPES[short];
  if (className !== null) ctx.engine.unknownClass(className);
  const animated = def.animations.length > 0;
  if (short !== null && Object.hasOwn(REPLACEMENTS, short)) {
    const replacement = REPLACEMENTS[short];
    if (!animated && !WITHOUT_ANIMATIONS.has(replacement)) return Nothing;
    return TYPES[replacement] ?? PLAIN[replacement];
  }
  return animated ? Animate : Nothing;
}

function typeOf(ctx, def, label) {
  const t = def.type;
  const lang = def.lang;
  if (is(lang, t, 'Embedded')) return embeddedType(ctx, def);
  if (is(lang, t, 'Move')) return Move;
  if (is(lang, t, 'Stay')) return Stay;
  if (is(lang, t, 'Animate')) return Animate;
  if (is(lang, t, 'Sequence')) return Sequence;
  if (is(lang, t, 'Select')) return Select;
  throw new MascotError(`${label} has an unknown type "${t}"`);
}

function buildDef(ctx, def, params, depth, count) {
  if (++count.n > MAX_NODES) throw new MascotError(`${ctx.root} builds more than ${MAX_NODES} actions`);
  ctx.engine.spend(ctx.root);
  const label = labelOf(def);
  const vars = new Variables(ctx.engine.host, ctx.mascot.own);
  def.params.forEach((text, key) => vars.set(key, text, label));
  if (params) params.forEach((text, key) => vars.set(key, text, label));
  const Type = typeOf(ctx, def, label);
  let children = [];
  if (Type === Sequence || Type === Select) {
    children = def.children.map((child) => (child.inline !== undefined
      ? buildDef(ctx, child.inline, null, depth + 1, count)
      : buildNamed(ctx, child.ref, child.params, depth + 1, count)));
    if (children.length === 0) throw new MascotError(`${label} has no actions`);
  }
  if (Type === MoveWithTurn && def.animations.length < 2) throw new MascotError(`${label}: MoveWithTurn needs at least 2 animations`);
  return new Type(ctx, def, vars, label, children);
}

function buildNamed(ctx, actionName, params, depth, count) {
  const def = ctx.character.config.actions.get(actionName);
  if (def === undefined) throw new MascotError(`there is no action "${actionName}"`);
  if (depth > MAX_DEPTH) throw new MascotError(`action "${actionName}" refers to itself`);
  return buildDef(ctx, def, params, depth, count);
}

/**
 * Builds the action named `actionName` of the mascot's character for `mascot`, with `params`
 * (a Map of attribute texts, or null) over the definition's own. `engine` offers `host`, `world`,
 * `random()`, `spend(label)`, `breed(...)`, `mute(...)` and `unknownClass(name)`.
 */
export function buildAction(engine, mascot, actionName, params) {
  const ctx = { engine, character: mascot.character, mascot, root: `action "${actionName}"` };
  return buildNamed(ctx, actionName, params, 0, { n: 0 });
}
