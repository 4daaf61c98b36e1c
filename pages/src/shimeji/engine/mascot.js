// A mascot: one character on the screen, with its position, picture, behaviour and the state its
// actions use; and `mascot` as pack scripts see it, a view that reaches nothing beyond the mascot
// but the counts of the manager.

import { MascotEnvironment } from './environment.js';
import { ListView, mapView, Point, Rectangle, toCoord } from './views.js';

/** An error that stops one mascot; its message is reported once. */
export class MascotError extends Error {
  // A field, not an assignment: in the worker's hardened realm Error.prototype.name is read-only.
  name = 'MascotError';

  constructor(message) {
    super(message);
    // A script may catch it on its way through and throw it on, never change it.
    Object.freeze(this);
  }
}
Object.freeze(MascotError.prototype);
Object.freeze(MascotError);

const NO_HOTSPOTS = Object.freeze([]);

export class Mascot {
  id;
  /** The registered character: its id, configuration, pictures and the names it uses. */
  character;
  engine;
  anchor = new Point(0, 0);
  /** The current picture: {key, w, h, cx, cy, mirror}, or null. */
  picture = null;
  lookRight = false;
  /** The current behaviour: {name, action, view}, or null. */
  behavior = null;
  time = 0;
  animating = true;
  paused = false;
  dragging = false;
  sound = null;
  volume = 0;
  /** The list scripts see as `mascot.affordances`: the engine replaces it, and reads no more of it than its length. */
  affordances = new ListView();
  hotspots = NO_HOTSPOTS;
  /** Where a held hotspot is pressed, relative to the shown rectangle; null when none is held. */
  cursorPosition = null;
  /** The names this mascot's scripts assigned, and its `variables` map. */
  own = new Map();
  shown = { x: 0, y: 0, w: 0, h: 0 };
  visible = false;
  shownPicture = null;
  managed = false;
  disposed = false;
  /** Ticks in a row it has stood in the work area drawn above it. */
  drawnAbove = 0;
  /** Behaviours started inside one another, for the guard against endless replacement. */
  nested = 0;
  environment;
  view;
  /** Per configuration: the variables behaviour conditions run in. */
  conditionScope = null;
  ownView = undefined;

  constructor(engine, id, character, x, y, lookRight) {
    this.engine = engine;
    this.id = id;
    this.character = character;
    this.anchor.set(x, y);
    this.lookRight = lookRight;
    this.environment = new MascotEnvironment(engine.world, this);
    this.view = new MascotView(this);
  }

  /** The rectangle of the current picture around the anchor; the last shown one without a picture. */
  bounds() {
    const p = this.picture;
    if (p === null) return this.shown;
    return { x: this.anchor.x - p.cx, y: this.anchor.y - p.cy, w: p.w, h: p.h };
  }

  /** Publishes what the last tick left: the shown rectangle and picture. */
  apply() {
    if (!this.animating || this.paused) return;
    const p = this.picture;
    if (p === null) {
      this.visible = false;
      return;
    }
    const s = this.shown;
    s.x = this.anchor.x - p.cx;
    s.y = this.anchor.y - p.cy;
    s.w = p.w;
    s.h = p.h;
    this.visible = true;
    this.shownPicture = p;
  }

  /** Takes the mascot out, once: it stops, disappears, and leaves the manager at the next tick. */
  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    this.animating = false;
    this.visible = false;
    this.affordances = new ListView();
    this.managed = false;
    this.engine.removed(this);
  }
}

class ImageView {
  #picture;

  constructor(picture) {
    this.#picture = picture;
    Object.freeze(this);
  }

  get path() { return this.#picture.key; }
  get mirror() { return this.#picture.mirror; }
  get center() { return new Point(this.#picture.cx, this.#picture.cy); }
  get size() { return new Rectangle(0, 0, this.#picture.w, this.#picture.h); }
  getPath() { return this.path; }
  isMirror() { return this.mirror; }
  getCenter() { return this.center; }
  getSize() { return this.size; }
  toString() { return `Image[${this.#picture.key}${this.#picture.mirror ? ', mirrored' : ''}]`; }
}

class BehaviorView {
  #name;

  constructor(name) {
    this.#name = name;
    Object.freeze(this);
  }

  get name() { return this.#name; }
  getName() { return this.#name; }
  toString() { return `Behavior(${this.#name})`; }
}

export function behaviorView(name) {
  return new BehaviorView(name);
}

class HotspotView {
  #h;

  constructor(hotspot) {
    this.#h = hotspot;
    Object.freeze(this);
  }

  get shape() { return this.#h.shape; }
  get origin() { return new Point(this.#h.x, this.#h.y); }
  get size() { return new Rectangle(0, 0, this.#h.w, this.#h.h); }
  get behavior() { return this.#h.behavior; }
  getShape() { return this.shape; }
  getOrigin() { return this.origin; }
  getSize() { return this.size; }
  getBehaviour() { return this.behavior; }
  getBehavior() { return this.behavior; }
  toString() { return `Hotspot[${this.#h.shape}, ${this.#h.behavior}]`; }
}

class ManagerView {
  #engine;

  constructor(engine) {
    this.#engine = engine;
    Object.freeze(this);
  }

  get count() { return this.#engine.totalCount(); }
  get paused() { return this.#engine.allPaused(); }
  getCount(character) { return character === undefined ? this.#engine.totalCount() : this.#engine.countOf(String(character)); }
  isPaused() { return this.paused; }
  toString() { return 'Manager'; }
}

const managerViews = new WeakMap();

/** `mascot` in pack scripts. Properties without a setter ignore assignments. */
class MascotView {
  #m;

  constructor(mascot) {
    this.#m = mascot;
    Object.freeze(this);
  }

  get anchor() { return this.#m.anchor; }
  set anchor(point) { this.setAnchor(point); }
  getAnchor() { return this.#m.anchor; }

  /** A point or any object with x and y. */
  setAnchor(point) {
    if (point === null || typeof point !== 'object') throw new TypeError('the anchor must be a point');
    this.#m.anchor.set(toCoord(point.x), toCoord(point.y));
  }

  get image() { return this.getImage(); }
  getImage() { return this.#m.picture === null ? null : new ImageView(this.#m.picture); }
  get lookRight() { return this.#m.lookRight; }
  set lookRight(value) { this.setLookRight(value); }
  isLookRight() { return this.#m.lookRight; }
  setLookRight(value) { this.#m.lookRight = Boolean(value); }
  get bounds() { return this.getBounds(); }

  getBounds() {
    const b = this.#m.bounds();
    return new Rectangle(b.x, b.y, b.w, b.h);
  }

  get time() { return this.#m.time; }
  getTime() { return this.#m.time; }
  get behavior() { return this.getBehavior(); }
  getBehavior() { return this.#m.behavior === null ? null : this.#m.behavior.view; }
  get count() { return this.getCount(); }
  getCount() { return this.#m.managed ? this.#m.engine.countOf(this.#m.character.id) : 0; }
  get totalCount() { return this.getTotalCount(); }
  getTotalCount() { return this.#m.managed ? this.#m.engine.totalCount() : 0; }
  get environment() { return this.#m.environment; }
  getEnvironment() { return this.#m.environment; }
  get affordances() { return this.#m.affordances; }
  getAffordances() { return this.#m.affordances; }
  get hotspots() { return this.getHotspots(); }
  getHotspots() { return ListView.copy(Array.from(this.#m.hotspots, (h) => new HotspotView(h))); }
  get imageSet() { return this.#m.character.id; }
  getImageSet() { return this.#m.character.id; }
  get sound() { return this.#m.sound; }
  set sound(value) { this.setSound(value); }
  getSound() { return this.#m.sound; }
  setSound(value) { this.#m.sound = value === null || value === undefined ? null : String(value); }
  get paused() { return this.#m.paused; }
  set paused(value) { this.setPaused(value); }
  isPaused() { return this.#m.paused; }
  setPaused(value) { this.#m.paused = Boolean(value); }
  get dragging() { return this.#m.dragging; }
  set dragging(value) { this.setDragging(value); }
  isDragging() { return this.#m.dragging; }
  setDragging(value) { this.#m.dragging = Boolean(value); }
  get hotspotClicked() { return this.#m.cursorPosition !== null; }
  isHotspotClicked() { return this.#m.cursorPosition !== null; }
  get cursorPosition() { return this.getCursorPosition(); }
  set cursorPosition(value) { this.setCursorPosition(value); }
  getCursorPosition() { const c = this.#m.cursorPosition; return c === null ? null : c.getLocation(); }

  setCursorPosition(value) {
    this.#m.cursorPosition = value === null || value === undefined || typeof value !== 'object' ? null : new Point(value.x, value.y);
  }

  get variables() { return this.getVariables(); }

  getVariables() {
    if (this.#m.ownView === undefined) this.#m.ownView = mapView(this.#m.own);
    return this.#m.ownView;
  }

  get manager() { return this.getManager(); }

  getManager() {
    if (!this.#m.managed) return null;
    const engine = this.#m.engine;
    let view = managerViews.get(engine);
    if (view === undefined) managerViews.set(engine, (view = new ManagerView(engine)));
    return view;
  }

  dispose() { this.#m.dispose(); }
  bringToFront() {}
  toString() { return `mascot${this.#m.id}`; }
}

for (const type of [ImageView, BehaviorView, HotspotView, ManagerView, MascotView]) {
  Object.freeze(type.prototype);
  Object.freeze(type);
}
