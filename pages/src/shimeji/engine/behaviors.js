// Behaviours: the weighted choice of what a mascot does next, starting its action, advancing it
// every tick, and the mouse: hotspots, dragging and throwing.

import { buildAction, LOST_GROUND } from './actions.js';
import { behaviorView, MascotError } from './mascot.js';
import { describe, Entry, isScriptError, readText, Variables } from './scripts.js';
import { Point } from './views.js';

/** Behaviours that end as soon as they start may replace one another this many times in a row. */
export const MAX_NESTED_STARTS = 256;
/** A mascot that left the screen comes back this far above it. */
export const REENTRY_HEIGHT = 256;
/**
 * A mascot standing in the work area but drawn above it (a wall picture, which stands on its
 * anchor, held at the top corner) comes back from above once that has lasted this many ticks.
 */
export const DRAWN_ABOVE_TICKS = 25;

/**
 * Whether the mascot's anchor is in the work area while no more than a sliver (an eighth) of its
 * picture reaches below the area's top. One falling in from above has its anchor above the top.
 */
function drawnAbove(engine, mascot, b) {
  const area = engine.world.workArea;
  return b.h > 0 && mascot.anchor.y >= area.top && mascot.anchor.y <= area.bottom && b.y + b.h - area.top < b.h / 8;
}

function randomBetween(engine, from, to) {
  return to > from ? from + Math.floor(engine.random() * (to - from)) : from;
}

/** Puts the mascot at a random x above the screen and lets it fall. */
function dropFromAbove(engine, mascot) {
  const screen = engine.world.screen;
  mascot.drawnAbove = 0;
  mascot.anchor.set(randomBetween(engine, screen.left, screen.right), screen.top - REENTRY_HEIGHT);
  setBehavior(engine, mascot, mascot.character.names.Fall);
}

/** Starts a behaviour with the action it names; when that cannot run at once, the next one. */
function start(engine, mascot, behaviorName, actionName, params) {
  if (++mascot.nested > MAX_NESTED_STARTS) {
    mascot.nested = 0;
    throw new MascotError('every behavior ends as soon as it starts');
  }
  try {
    const action = buildAction(engine, mascot, actionName, params);
    mascot.behavior = { name: behaviorName, action, view: behaviorView(behaviorName) };
    action.start();
    if (!action.isRunning()) chooseNext(engine, mascot, behaviorName);
  } finally {
    if (mascot.nested > 0) mascot.nested--;
  }
}

/** Sets the behaviour defined under `name` (in the character's language). */
export function setBehavior(engine, mascot, name) {
  const def = mascot.character.behaviors.get(name);
  if (def === undefined) throw new MascotError(`there is no behavior "${name}"`);
  start(engine, mascot, def.name, def.action, def.params);
}

/** The variables behaviour conditions run in: the character's constants and `mascot`. */
function conditionScope(engine, mascot) {
  const config = mascot.character.config;
  let scope = mascot.conditionScope;
  if (scope === null || scope.config !== config) {
    const vars = new Variables(engine.host, mascot.own);
    for (const [key, text] of config.constants) vars.put(key, text);
    vars.put('mascot', mascot.view);
    scope = mascot.conditionScope = { config, vars, entries: new Map() };
  }
  scope.vars.resetStart();
  return scope;
}

/** Whether all of an entry's conditions hold; a failing or non-boolean one leaves the entry out. */
function holds(engine, scope, def) {
  for (const text of def.conditions) {
    let entry = scope.entries.get(text);
    if (entry === undefined) {
      const read = readText(text);
      entry = read.script ? new Entry(read, `behavior "${def.name}" condition`) : { constant: read.value };
      scope.entries.set(text, entry);
    }
    let value;
    try {
      value = entry instanceof Entry ? scope.vars.evaluate(entry) : entry.constant;
    } catch (error) {
      if (!isScriptError(error)) engine.host.fail(text, entry.place, error);
      return false;
    }
    if (typeof value !== 'boolean') {
      engine.host.fail(text, entry.place, new Error(`the condition is ${describe(value)}, not true or false`));
      return false;
    }
    if (!value) return false;
  }
  return true;
}

/** Draws the behaviour after the one named `after` (null for a new mascot) and starts it. */
export function chooseNext(engine, mascot, after) {
  const character = mascot.character;
  const scope = conditionScope(engine, mascot);
  let candidates = [];
  let total = 0;
  for (const def of character.config.behaviors) {
    engine.step();
    if (def.frequency !== 0 && holds(engine, scope, def)) {
      candidates.push(def);
      total += def.frequency;
    }
  }
  const last = after === null ? undefined : character.behaviors.get(after);
  if (last !== undefined) {
    if (!last.additive) {
      candidates = [];
      total = 0;
    }
    for (const entry of last.next) {
      engine.step();
      if (entry.frequency !== 0 && character.behaviors.has(entry.name) && holds(engine, scope, entry)) {
        candidates.push(entry);
        total += entry.frequency;
      }
    }
  }
  if (total === 0) {
    dropFromAbove(engine, mascot);
    return;
  }
  let r = engine.random() * total;
  for (const def of candidates) {
    r -= def.frequency;
    if (r < 0) {
      start(engine, mascot, def.name, def.action, def.params);
      return;
    }
  }
  throw new MascotError('no behavior could be chosen (negative frequencies?)');
}

/** The first hotspot holding a point relative to the mascot's shown rectangle. */
function hotspotAt(mascot, x, y) {
  for (const h of mascot.hotspots) {
    if (h.contains(x, y, mascot.lookRight, mascot.shown.w)) return h;
  }
  return null;
}

/** One tick of the mascot's behaviour. */
export function advance(engine, mascot) {
  const behavior = mascot.behavior;
  const action = behavior.action;
  try {
    if (action.isRunning()) action.next();
    if (mascot.cursorPosition !== null) {
      const h = hotspotAt(mascot, mascot.cursorPosition.x, mascot.cursorPosition.y);
      if (h === null) {
        mascot.cursorPosition = null;
      } else if (h.behavior !== null && mascot.character.behaviors.has(h.behavior)) {
        // Held over the hotspot: its behaviour stays, and starts again when it ends.
        if (mascot.behavior.name !== h.behavior || !mascot.behavior.action.isRunning()) setBehavior(engine, mascot, h.behavior);
        return;
      }
    }
    if (mascot.behavior !== behavior || mascot.disposed) return;
    if (action.isRunning()) {
      const b = mascot.bounds();
      const screen = engine.world.screen;
      mascot.drawnAbove = drawnAbove(engine, mascot, b) ? mascot.drawnAbove + 1 : 0;
      if (b.x + b.w <= screen.left || b.x >= screen.right || b.y >= screen.bottom || mascot.drawnAbove > DRAWN_ABOVE_TICKS) {
        dropFromAbove(engine, mascot);
      }
    } else {
      chooseNext(engine, mascot, behavior.name);
    }
  } catch (error) {
    if (error !== LOST_GROUND) throw error;
    mascot.cursorPosition = null;
    mascot.dragging = false;
    setBehavior(engine, mascot, mascot.character.names.Fall);
  }
}

/** A press at the cursor (page pixels) on the mascot. */
export function press(engine, mascot, cursorX, cursorY) {
  if (mascot.behavior === null) return;
  const x = Math.round(cursorX) - mascot.shown.x;
  const y = Math.round(cursorY) - mascot.shown.y;
  for (const h of mascot.hotspots) {
    if (h.behavior !== null && mascot.character.behaviors.has(h.behavior) && h.contains(x, y, mascot.lookRight, mascot.shown.w)) {
      mascot.cursorPosition = new Point(x, y);
      setBehavior(engine, mascot, h.behavior);
      return;
    }
  }
  if (!mascot.behavior.action.isDraggable()) return;
  setBehavior(engine, mascot, mascot.character.names.Dragged);
}

/** The end of a press: a dragged mascot is thrown. */
export function release(engine, mascot) {
  if (mascot.behavior === null) return;
  if (mascot.cursorPosition !== null) mascot.cursorPosition = null;
  if (mascot.dragging) {
    mascot.dragging = false;
    setBehavior(engine, mascot, mascot.character.names.Thrown);
  }
}
