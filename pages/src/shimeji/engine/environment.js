// The world the mascots move in: the work area, the screens, the cursor and the (always absent)
// active window, with their borders; and each mascot's view of it. Areas, borders and the cursor
// are also what pack scripts read, so they carry the format's names and expose no setters.

import { ListView, Point, Rectangle, toCoord } from './views.js';

/** A border move that shifts a coordinate this much or more is taken as a jump and ignored. */
const MOVE_LIMIT = 80;
/** A horizontal border drags a point down at most this far. */
const DROP_LIMIT = 20;

function isPointLike(p) {
  return p !== null && typeof p === 'object';
}

let setArea;
let previousOf;
let moveCursor;

/** The border that is on no point and moves nothing. */
class NullBorder {
  isOnXY() { return false; }
  isOn() { return false; }
  move(point) { return point; }
  toString() { return 'Border[none]'; }
}
export const NULL_BORDER = Object.freeze(new NullBorder());

class Border {
  #area;
  #side;

  constructor(area, side) {
    this.#area = area;
    this.#side = side;
    Object.freeze(this);
  }

  /** Whether (x, y) lies on this border; whole numbers, as the engine holds them. */
  isOnXY(x, y) {
    const a = this.#area;
    if (!a.visible) return false;
    switch (this.#side) {
      case 'left': return x === a.left && y >= a.top && y <= a.bottom;
      case 'right': return x === a.right && y >= a.top && y <= a.bottom;
      case 'top': return y === a.top && x >= a.left && x <= a.right;
      default: return y === a.bottom && x >= a.left && x <= a.right;
    }
  }

  isOn(point) {
    return isPointLike(point) && this.isOnXY(point.x, point.y);
  }

  /** Where `point` goes when the area moved or changed size at its last update; the same point when it stays. */
  move(point) {
    if (!isPointLike(point)) return point;
    const a = this.#area;
    const was = previousOf(a);
    const x = toCoord(point.x);
    const y = toCoord(point.y);
    let nx;
    let ny;
    if (this.#side === 'left' || this.#side === 'right') {
      if (!a.visible || was.height === 0) return point;
      nx = x + (this.#side === 'left' ? a.dleft : a.dright);
      ny = Math.trunc(((y - was.top) * a.height) / was.height) + a.top;
      if (Math.abs(nx - x) >= MOVE_LIMIT || Math.abs(ny - y) >= MOVE_LIMIT) return point;
    } else {
      if (!a.visible || was.width === 0) return point;
      nx = Math.trunc(((x - was.left) * a.width) / was.width) + a.left;
      ny = y + (this.#side === 'top' ? a.dtop : a.dbottom);
      // Upwards a floor may carry a point the full 80 px; only more is a jump.
      if (Math.abs(nx - x) >= MOVE_LIMIT || ny - y > DROP_LIMIT || y - ny > MOVE_LIMIT) return point;
    }
    if (nx === x && ny === y) return point;
    return new Point(nx, ny);
  }

  toString() { return `Border[${this.#side}]`; }
}

export class Area {
  #left = 0;
  #top = 0;
  #right = 0;
  #bottom = 0;
  #dleft = 0;
  #dtop = 0;
  #dright = 0;
  #dbottom = 0;
  #visible;
  #borders;
  /** The sides before the last update, which border moves scale from. */
  #previous = { left: 0, top: 0, width: 0, height: 0 };

  // Only this module moves areas and reads their previous sides; scripts see getters alone.
  static {
    setArea = (area, left, top, right, bottom) => area.#set(left, top, right, bottom);
    previousOf = (area) => area.#previous;
  }

  constructor(visible = true) {
    this.#visible = visible;
    this.#borders = [new Border(this, 'left'), new Border(this, 'top'), new Border(this, 'right'), new Border(this, 'bottom')];
    Object.freeze(this.#borders);
    // Shared by every pack's scripts: none may add or shadow a property.
    Object.freeze(this);
  }

  /** Sets the four sides (whole numbers) and remembers how far each one moved. */
  #set(left, top, right, bottom) {
    left = toCoord(left);
    top = toCoord(top);
    right = toCoord(right);
    bottom = toCoord(bottom);
    const was = this.#previous;
    was.left = this.#left;
    was.top = this.#top;
    was.width = this.#right - this.#left;
    was.height = this.#bottom - this.#top;
    this.#dleft = left - this.#left;
    this.#dtop = top - this.#top;
    this.#dright = right - this.#right;
    this.#dbottom = bottom - this.#bottom;
    this.#left = left;
    this.#top = top;
    this.#right = right;
    this.#bottom = bottom;
  }

  get left() { return this.#left; }
  get top() { return this.#top; }
  get right() { return this.#right; }
  get bottom() { return this.#bottom; }
  get width() { return this.#right - this.#left; }
  get height() { return this.#bottom - this.#top; }
  get visible() { return this.#visible; }
  get dleft() { return this.#dleft; }
  get dtop() { return this.#dtop; }
  get dright() { return this.#dright; }
  get dbottom() { return this.#dbottom; }
  get leftBorder() { return this.#borders[0]; }
  get topBorder() { return this.#borders[1]; }
  get rightBorder() { return this.#borders[2]; }
  get bottomBorder() { return this.#borders[3]; }
  getLeft() { return this.#left; }
  getTop() { return this.#top; }
  getRight() { return this.#right; }
  getBottom() { return this.#bottom; }
  getWidth() { return this.width; }
  getHeight() { return this.height; }
  isVisible() { return this.#visible; }
  getDleft() { return this.#dleft; }
  getDtop() { return this.#dtop; }
  getDright() { return this.#dright; }
  getDbottom() { return this.#dbottom; }
  getLeftBorder() { return this.leftBorder; }
  getTopBorder() { return this.topBorder; }
  getRightBorder() { return this.rightBorder; }
  getBottomBorder() { return this.bottomBorder; }
  toRectangle() { return new Rectangle(this.#left, this.#top, this.width, this.height); }

  /** All four edges included. */
  contains(x, y) {
    return x >= this.#left && x <= this.#right && y >= this.#top && y <= this.#bottom;
  }

  /** Whether `other` lies within this area. */
  encloses(other) {
    return other.left >= this.#left && other.right <= this.#right && other.top >= this.#top && other.bottom <= this.#bottom;
  }

  toString() { return `Area[left=${this.#left},top=${this.#top},right=${this.#right},bottom=${this.#bottom}]`; }
}

export class Cursor {
  #x = -1;
  #y = -1;
  #dx = 0;
  #dy = 0;

  static {
    moveCursor = (cursor, x, y) => cursor.#update(x, y);
  }

  constructor() {
    Object.freeze(this);
  }

  /** A new position: rounded, with its movement smoothed over the last updates. */
  #update(x, y) {
    x = toCoord(Math.round(Number(x)));
    y = toCoord(Math.round(Number(y)));
    this.#dx = Math.trunc((this.#dx + x - this.#x) / 2);
    this.#dy = Math.trunc((this.#dy + y - this.#y) / 2);
    this.#x = x;
    this.#y = y;
  }

  get x() { return this.#x; }
  get y() { return this.#y; }
  get dx() { return this.#dx; }
  get dy() { return this.#dy; }
  getX() { return this.#x; }
  getY() { return this.#y; }
  getDx() { return this.#dx; }
  getDy() { return this.#dy; }
  getLocation() { return new Point(this.#x, this.#y); }
  toString() { return `Cursor[x=${this.#x},y=${this.#y},dx=${this.#dx},dy=${this.#dy}]`; }
}

function side(value) {
  const n = Math.round(Number(value));
  return Number.isFinite(n) ? n : 0;
}

/** The environment the overlay page reports: its work area, screens and cursor. */
export const DEFAULT_ENVIRONMENT = Object.freeze({
  workArea: Object.freeze({ left: 0, top: 0, right: 1280, bottom: 720 }),
  screens: Object.freeze([]),
  cursor: Object.freeze({ x: -1, y: -1 }),
});

/** The shared world state, updated from the page's "env" message. */
export class World {
  workArea = new Area(true);
  /** The union of the screens. */
  screen = new Area(true);
  screens = [];
  /** There is no active window: an invisible, empty area. */
  activeIE = new Area(false);
  cursor = new Cursor();

  update(env) {
    const wa = (env && env.workArea) || DEFAULT_ENVIRONMENT.workArea;
    setArea(this.workArea, side(wa.left), side(wa.top), side(wa.right), side(wa.bottom));
    const given = env && Array.isArray(env.screens) && env.screens.length > 0 ? env.screens : [wa];
    if (this.screens.length !== given.length) {
      this.screens = given.map(() => new Area(true));
    }
    let left = Infinity;
    let top = Infinity;
    let right = -Infinity;
    let bottom = -Infinity;
    for (let i = 0; i < given.length; i++) {
      const s = given[i] || wa;
      setArea(this.screens[i], side(s.left), side(s.top), side(s.right), side(s.bottom));
      const area = this.screens[i];
      left = Math.min(left, area.left);
      top = Math.min(top, area.top);
      right = Math.max(right, area.right);
      bottom = Math.max(bottom, area.bottom);
    }
    setArea(this.screen, left, top, right, bottom);
    const cursor = (env && env.cursor) || DEFAULT_ENVIRONMENT.cursor;
    moveCursor(this.cursor, cursor.x, cursor.y);
  }
}

/**
 * One mascot's view of the world: which area it is in, and the floor, ceiling and wall under its
 * anchor. `mascot` is the engine's mascot (read for `anchor` and `lookRight`); scripts see this
 * object as `mascot.environment`.
 */
export class MascotEnvironment {
  #world;
  #mascot;
  #last = null;

  constructor(world, mascot) {
    this.#world = world;
    this.#mascot = mascot;
    Object.freeze(this);
  }

  /** The area the point counts as in; the area last found stays while it still holds the point. */
  areaAt(x, y) {
    const world = this.#world;
    const wa = world.workArea;
    const last = this.#last;
    if (last !== null && last.contains(x, y)) {
      if (last !== wa && last.encloses(wa) && wa.contains(x, y)) return (this.#last = wa);
      return last;
    }
    if (wa.contains(x, y)) return (this.#last = wa);
    for (const s of world.screens) if (s.contains(x, y)) return (this.#last = s);
    return (this.#last = wa);
  }

  /** Whether exactly one of the screens' borders (or, with none, the work area's) is on the point. */
  #strictly(x, y, first, second) {
    let on = 0;
    for (const s of this.#world.screens) {
      if (s[first].isOnXY(x, y)) on++;
      if (s[second].isOnXY(x, y)) on++;
    }
    if (on === 1) return true;
    const wa = this.#world.workArea;
    return on === 0 && (wa[first].isOnXY(x, y) || wa[second].isOnXY(x, y));
  }

  floorAt(x, y, strict = false) {
    const border = this.areaAt(x, y).bottomBorder;
    return border.isOnXY(x, y) && (!strict || this.#strictly(x, y, 'topBorder', 'bottomBorder')) ? border : NULL_BORDER;
  }

  ceilingAt(x, y, strict = false) {
    const border = this.areaAt(x, y).topBorder;
    return border.isOnXY(x, y) && (!strict || this.#strictly(x, y, 'topBorder', 'bottomBorder')) ? border : NULL_BORDER;
  }

  wallAt(x, y, lookRight, strict = false) {
    const area = this.areaAt(x, y);
    const border = lookRight ? area.rightBorder : area.leftBorder;
    return border.isOnXY(x, y) && (!strict || this.#strictly(x, y, 'leftBorder', 'rightBorder')) ? border : NULL_BORDER;
  }

  /** The bottoms of the areas a strict floor can lie on (the engine's shortcut for falling). */
  floorLines() {
    const lines = [this.#world.workArea.bottom];
    for (const s of this.#world.screens) if (!lines.includes(s.bottom)) lines.push(s.bottom);
    return lines;
  }

  getWorkArea() { const a = this.#mascot.anchor; return this.areaAt(a.x, a.y); }
  getActiveIE() { return this.#world.activeIE; }
  getFloor(strict = false) { const a = this.#mascot.anchor; return this.floorAt(a.x, a.y, strict === true); }
  getCeiling(strict = false) { const a = this.#mascot.anchor; return this.ceilingAt(a.x, a.y, strict === true); }
  getWall(strict = false) { const a = this.#mascot.anchor; return this.wallAt(a.x, a.y, this.#mascot.lookRight, strict === true); }
  getScreen() { return this.#world.screen; }
  getComplexScreen() { return ListView.copy(this.#world.screens); }
  getCursor() { return this.#world.cursor; }
  getActiveIETitle() { return null; }
  moveActiveIE() {}
  minimizeActiveIE() {}
  restoreIE() {}
  refreshWorkArea() {}

  get workArea() { return this.getWorkArea(); }
  get activeIE() { return this.getActiveIE(); }
  get floor() { return this.getFloor(); }
  get ceiling() { return this.getCeiling(); }
  get wall() { return this.getWall(); }
  get screen() { return this.getScreen(); }
  get complexScreen() { return this.getComplexScreen(); }
  get cursor() { return this.getCursor(); }
  get activeIETitle() { return null; }
  toString() { return 'Environment'; }
}

for (const type of [NullBorder, Border, Area, Cursor, World, MascotEnvironment]) {
  Object.freeze(type.prototype);
  Object.freeze(type);
}
