// The small value types pack scripts see: points, rectangles, lists and maps. Packs are written
// against the names of the format's original host language, so these carry its method names.
// Every prototype here is frozen: a script cannot change what another pack's scripts see.

/** Positions never leave this range, whatever a pack computes. */
export const COORD_LIMIT = 1_000_000;

/** A whole coordinate: truncated, NaN as 0, clamped to the coordinate range. */
export function toCoord(value) {
  const n = Math.trunc(Number(value));
  if (n !== n) return 0;
  return n > COORD_LIMIT ? COORD_LIMIT : n < -COORD_LIMIT ? -COORD_LIMIT : n;
}

/** A 32-bit whole number the way the format's host language converts a double: saturating, NaN as 0. */
export function toInt(value) {
  const n = Math.trunc(Number(value));
  if (n !== n) return 0;
  return n > 2147483647 ? 2147483647 : n < -2147483648 ? -2147483648 : n;
}

function roundHalfUp(value) {
  return Math.floor(Number(value) + 0.5);
}

export class Point {
  #x;
  #y;

  constructor(x = 0, y = 0) {
    this.#x = toCoord(x);
    this.#y = toCoord(y);
    // The engine reads a mascot's anchor between its scripts: a script may move it, never give it
    // properties of its own that would run the script's code there.
    Object.freeze(this);
  }

  get x() { return this.#x; }
  set x(value) { this.#x = toCoord(value); }
  get y() { return this.#y; }
  set y(value) { this.#y = toCoord(value); }
  getX() { return this.#x; }
  getY() { return this.#y; }
  getLocation() { return new Point(this.#x, this.#y); }

  /** A point, or x and y rounded half up. */
  setLocation(x, y) {
    if (x !== null && typeof x === 'object') {
      this.#x = toCoord(x.x);
      this.#y = toCoord(x.y);
    } else {
      this.#x = toCoord(roundHalfUp(x));
      this.#y = toCoord(roundHalfUp(y));
    }
  }

  move(x, y) { this.setLocation(x, y); }

  translate(dx, dy) {
    this.#x = toCoord(this.#x + toInt(dx));
    this.#y = toCoord(this.#y + toInt(dy));
  }

  /** Sets both coordinates from whole numbers the engine already holds. */
  set(x, y) {
    this.#x = toCoord(x);
    this.#y = toCoord(y);
  }

  equals(other) {
    return other !== null && typeof other === 'object' && other.x === this.#x && other.y === this.#y;
  }

  toString() { return `Point[x=${this.#x},y=${this.#y}]`; }
}

export class Rectangle {
  #x;
  #y;
  #w;
  #h;

  constructor(x = 0, y = 0, width = 0, height = 0) {
    this.#x = toCoord(x);
    this.#y = toCoord(y);
    this.#w = toCoord(width);
    this.#h = toCoord(height);
  }

  get x() { return this.#x; }
  set x(value) { this.#x = toCoord(value); }
  get y() { return this.#y; }
  set y(value) { this.#y = toCoord(value); }
  get width() { return this.#w; }
  set width(value) { this.#w = toCoord(value); }
  get height() { return this.#h; }
  set height(value) { this.#h = toCoord(value); }
  get minX() { return this.#x; }
  get minY() { return this.#y; }
  get maxX() { return this.#x + this.#w; }
  get maxY() { return this.#y + this.#h; }
  get centerX() { return this.#x + this.#w / 2; }
  get centerY() { return this.#y + this.#h / 2; }
  getX() { return this.#x; }
  getY() { return this.#y; }
  getWidth() { return this.#w; }
  getHeight() { return this.#h; }
  getMinX() { return this.minX; }
  getMinY() { return this.minY; }
  getMaxX() { return this.maxX; }
  getMaxY() { return this.maxY; }
  getCenterX() { return this.centerX; }
  getCenterY() { return this.centerY; }

  isEmpty() { return this.#w <= 0 || this.#h <= 0; }

  /** A point, or x and y; half-open, and never for an empty rectangle. */
  contains(x, y) {
    if (x !== null && typeof x === 'object') {
      y = x.y;
      x = x.x;
    }
    return !this.isEmpty() && x >= this.#x && x < this.#x + this.#w && y >= this.#y && y < this.#y + this.#h;
  }

  containsRect(r) {
    if (this.isEmpty() || r === null || typeof r !== 'object' || !(r.width > 0 && r.height > 0)) return false;
    return r.x >= this.#x && r.y >= this.#y && r.x + r.width <= this.maxX && r.y + r.height <= this.maxY;
  }

  intersects(r) {
    if (this.isEmpty() || r === null || typeof r !== 'object' || !(r.width > 0 && r.height > 0)) return false;
    return r.x < this.maxX && r.x + r.width > this.#x && r.y < this.maxY && r.y + r.height > this.#y;
  }

  union(r) {
    const x = Math.min(this.#x, r.x);
    const y = Math.min(this.#y, r.y);
    return new Rectangle(x, y, Math.max(this.maxX, r.x + r.width) - x, Math.max(this.maxY, r.y + r.height) - y);
  }

  equals(r) {
    return r !== null && typeof r === 'object' && r.x === this.#x && r.y === this.#y && r.width === this.#w && r.height === this.#h;
  }

  toString() { return `Rectangle[x=${this.#x},y=${this.#y},width=${this.#w},height=${this.#h}]`; }
}

function itemText(item) {
  return item === null ? 'null' : item === undefined ? 'undefined' : String(item);
}

/** A list with the format's list methods; still an array, so indexing and iteration work. */
export class ListView extends Array {
  static get [Symbol.species]() { return Array; }

  /** Never `new ListView(n)`: that makes n holes. */
  static of(...items) {
    const list = new ListView();
    for (const item of items) list.push(item);
    return list;
  }

  static copy(items) {
    const list = new ListView();
    for (const item of items) list.push(item);
    return list;
  }

  size() { return this.length; }
  get(index) { return Number.isInteger(index) && index >= 0 && index < this.length ? this[index] : null; }
  contains(item) { return this.includes(item); }
  isEmpty() { return this.length === 0; }
  add(item) { this.push(item); return true; }
  clear() { this.length = 0; }

  /** By index when given a whole number, else by item; gives the removed item or null. */
  remove(what) {
    const index = Number.isInteger(what) ? what : this.indexOf(what);
    if (index < 0 || index >= this.length) return null;
    return this.splice(index, 1)[0];
  }

  toArray() { return Array.from(this); }
  toString() { return `[${Array.from(this, itemText).join(', ')}]`; }
}

const MAP_METHODS = {
  get(map, key) { key = String(key); return map.has(key) ? map.get(key) : null; },
  put(map, key, value) {
    key = String(key);
    const old = map.has(key) ? map.get(key) : null;
    map.set(key, value);
    return old;
  },
  containsKey(map, key) { return map.has(String(key)); },
  remove(map, key) {
    key = String(key);
    const old = map.has(key) ? map.get(key) : null;
    map.delete(key);
    return old;
  },
  size(map) { return map.size; },
  isEmpty(map) { return map.size === 0; },
  keySet(map) { return ListView.copy(map.keys()); },
  clear(map) { map.clear(); },
  getOrDefault(map, key, fallback) { key = String(key); return map.has(key) ? map.get(key) : fallback; },
  putIfAbsent(map, key, value) {
    key = String(key);
    if (map.has(key) && map.get(key) !== null && map.get(key) !== undefined) return map.get(key);
    map.set(key, value);
    return null;
  },
  toString(map) { return `{${Array.from(map.keys()).join(', ')}}`; },
};

/**
 * A view of `map` (string keys) with the format's map methods; its entries are also readable and
 * writable as properties. The methods are made per view, bound to its map.
 */
export function mapView(map) {
  const methods = Object.create(null);
  for (const [name, fn] of Object.entries(MAP_METHODS)) methods[name] = Object.freeze((...args) => fn(map, ...args));
  return new Proxy(Object.create(null), {
    get(_, key) {
      if (typeof key !== 'string') return undefined;
      if (key in methods) return methods[key];
      return map.get(key);
    },
    set(_, key, value) {
      if (typeof key !== 'string' || key in methods) return false;
      map.set(key, value);
      return true;
    },
    has(_, key) { return typeof key === 'string' && (key in methods || map.has(key)); },
    deleteProperty(_, key) { return typeof key === 'string' && !(key in methods) && (map.delete(key), true); },
    ownKeys() { return Array.from(map.keys()); },
    getOwnPropertyDescriptor(_, key) {
      if (typeof key !== 'string' || !map.has(key)) return undefined;
      return { value: map.get(key), writable: true, enumerable: true, configurable: true };
    },
    defineProperty() { return false; },
    setPrototypeOf() { return false; },
  });
}

for (const type of [Point, Rectangle, ListView]) {
  Object.freeze(type.prototype);
  Object.freeze(type);
}
