import { describe, expect, it } from 'vitest';
import { MascotEnvironment, NULL_BORDER, World } from './environment.js';
import { Point } from './views.js';

function world(workArea, screens = [], cursor = { x: 0, y: 0 }) {
  const w = new World();
  w.update({ workArea, screens, cursor });
  return w;
}

const AREA = { left: 0, top: 0, right: 1280, bottom: 720 };

describe('areas as scripts read them', () => {
  it('offers every side, size, move and border by property and by getter', () => {
    const w = world(AREA);
    w.update({ workArea: { left: 10, top: 20, right: 1270.4, bottom: 700.6 }, screens: [], cursor: { x: 0, y: 0 } });
    const a = w.workArea;
    const expected = { left: 10, top: 20, right: 1270, bottom: 701, width: 1260, height: 681, dleft: 10, dtop: 20, dright: -10, dbottom: -19 };
    for (const [name, value] of Object.entries(expected)) {
      expect(a[name], name).toBe(value);
      expect(a[`get${name[0].toUpperCase()}${name.slice(1)}`](), name).toBe(value);
    }
    expect(a.visible).toBe(true);
    expect(a.isVisible()).toBe(true);
    for (const side of ['left', 'top', 'right', 'bottom']) {
      expect(a[`${side}Border`]).toBe(a[`get${side[0].toUpperCase()}${side.slice(1)}Border`]());
    }
    expect([a.contains(10, 20), a.contains(1270, 701), a.contains(9, 20), a.contains(10, 702)]).toEqual([true, true, false, false]);
  });

  it('cannot be moved or resized by a script', () => {
    const a = world(AREA).workArea;
    expect(() => { 'use strict'; a.left = 5; }).toThrow(TypeError);
    expect(a.set).toBeUndefined();
    expect(a.previous).toBeUndefined();
    expect(Object.isFrozen(Object.getPrototypeOf(a))).toBe(true);
  });

  it('has no active window: invisible, empty, and none of its borders is on any point', () => {
    const w = world(AREA);
    const env = new MascotEnvironment(w, { anchor: new Point(0, 0), lookRight: false });
    expect(env.activeIE.visible).toBe(false);
    expect(env.activeIE.bottomBorder.isOn(new Point(0, 0))).toBe(false);
    expect(env.activeIETitle).toBeNull();
    expect(env.getActiveIETitle()).toBeNull();
  });
});

describe('borders', () => {
  it('are on a point of their side, edges included, and the null border on none', () => {
    const a = world(AREA).workArea;
    const cases = [
      [a.bottomBorder, 0, 720, true], [a.bottomBorder, 1280, 720, true], [a.bottomBorder, 1281, 720, false], [a.bottomBorder, 5, 719, false],
      [a.leftBorder, 0, 0, true], [a.leftBorder, 0, 721, false], [a.rightBorder, 1280, 300, true], [a.topBorder, 640, 0, true],
      [NULL_BORDER, 0, 720, false],
    ];
    for (const [border, x, y, on] of cases) expect(border.isOn({ x, y }), `${border} ${x},${y}`).toBe(on);
    expect(NULL_BORDER.move(new Point(3, 4)).equals(new Point(3, 4))).toBe(true);
  });

  it('carry a point along when the area moves or is resized by less than 80 px', () => {
    const w = world(AREA);
    w.update({ workArea: { left: 0, top: 0, right: 1230, bottom: 700 }, screens: [], cursor: { x: 0, y: 0 } });
    // x scales with the width, y follows the bottom; on a wall the other way round.
    expect(w.workArea.bottomBorder.move(new Point(640, 720)).toString()).toBe('Point[x=615,y=700]');
    expect(w.workArea.rightBorder.move(new Point(1280, 360)).toString()).toBe('Point[x=1230,y=350]');
  });

  it('ignore a change that would throw the point 80 px or more, or drop it more than 20 px', () => {
    const w = world(AREA);
    w.update({ workArea: { left: 0, top: 0, right: 1000, bottom: 720 }, screens: [], cursor: { x: 0, y: 0 } });
    const p = new Point(1200, 720);
    expect(w.workArea.bottomBorder.move(p)).toBe(p);
    w.update({ workArea: { left: 0, top: 0, right: 1000, bottom: 750 }, screens: [], cursor: { x: 0, y: 0 } });
    const q = new Point(10, 720);
    expect(w.workArea.bottomBorder.move(q)).toBe(q);
    // Up by as much as 79 px is followed.
    w.update({ workArea: { left: 0, top: 0, right: 1000, bottom: 680 }, screens: [], cursor: { x: 0, y: 0 } });
    expect(w.workArea.bottomBorder.move(new Point(10, 750)).y).toBe(680);
  });

  it.each([
    ['20 px down', 740, 740],
    ['21 px down', 741, 720],
    ['80 px up', 640, 640],
    ['81 px up', 639, 720],
  ])('take a floor point along when the bottom moves %s, or keep it', (_, bottom, y) => {
    const w = world(AREA);
    w.update({ workArea: { ...AREA, bottom }, screens: [], cursor: { x: 0, y: 0 } });
    expect(w.workArea.bottomBorder.move(new Point(10, 720)).y).toBe(y);
  });

  it('keep the point of an area that had no size before', () => {
    const w = new World();
    w.update({ workArea: AREA, screens: [], cursor: { x: 0, y: 0 } });
    const p = new Point(5, 720);
    expect(w.workArea.bottomBorder.move(p)).toBe(p);
  });
});

describe('the world', () => {
  it('takes the work area as the only screen when none is given, and the union of several', () => {
    const w = world(AREA);
    expect(w.screens).toHaveLength(1);
    expect(w.screen.right).toBe(1280);
    w.update({ workArea: AREA, screens: [AREA, { left: 1280, top: -100, right: 2000, bottom: 600 }], cursor: { x: 0, y: 0 } });
    expect([w.screen.left, w.screen.top, w.screen.right, w.screen.bottom]).toEqual([0, -100, 2000, 720]);
  });

  it('smooths the cursor movement over the updates', () => {
    // From (-1, -1) with no movement: each update halves the last movement and adds half the new.
    const w = world(AREA, [], { x: 100, y: 100 });
    const c = w.cursor;
    expect([c.dx, c.dy]).toEqual([50, 50]);
    w.update({ workArea: AREA, screens: [], cursor: { x: 140.6, y: 100 } });
    expect([c.x, c.dx, c.dy]).toEqual([141, 45, 25]);
    w.update({ workArea: AREA, screens: [], cursor: { x: 141, y: 90 } });
    expect([c.x, c.y, c.dx, c.dy, c.getDx(), c.getDy()]).toEqual([141, 90, 22, 7, 22, 7]);
  });

  it('takes non-numbers from the page as 0 rather than failing', () => {
    const w = world({ left: 'x', top: null, right: Infinity, bottom: 720 });
    expect([w.workArea.left, w.workArea.top, w.workArea.right]).toEqual([0, 0, 0]);
  });
});

describe('a mascot\'s view', () => {
  it('finds floor, ceiling and the wall it faces on its work area', () => {
    const w = world(AREA);
    const mascot = { anchor: new Point(400, 720), lookRight: false };
    const env = new MascotEnvironment(w, mascot);
    expect(env.floor).toBe(w.workArea.bottomBorder);
    expect(env.getFloor(true)).toBe(w.workArea.bottomBorder);
    expect(env.ceiling).toBe(NULL_BORDER);
    mascot.anchor.set(0, 300);
    expect(env.wall).toBe(w.workArea.leftBorder);
    mascot.lookRight = true;
    expect(env.wall).toBe(NULL_BORDER);
    mascot.anchor.set(700, 0);
    expect(env.getCeiling()).toBe(w.workArea.topBorder);
  });

  it('takes a seam between two stacked screens as a floor, but not strictly', () => {
    const upper = { left: 0, top: 0, right: 1280, bottom: 720 };
    const lower = { left: 0, top: 720, right: 1280, bottom: 1440 };
    const w = world(upper, [upper, lower]);
    const env = new MascotEnvironment(w, { anchor: new Point(100, 720), lookRight: false });
    expect(env.getFloor(false)).toBe(w.workArea.bottomBorder);
    expect(env.getFloor(true)).toBe(NULL_BORDER);
  });

  it('keeps the area it was found in while that area still holds the anchor', () => {
    const left = { left: 0, top: 0, right: 1280, bottom: 720 };
    const right = { left: 1280, top: 0, right: 2560, bottom: 720 };
    const w = world(left, [left, right]);
    const mascot = { anchor: new Point(2000, 100), lookRight: false };
    const env = new MascotEnvironment(w, mascot);
    expect(env.workArea).toBe(w.screens[1]);
    mascot.anchor.set(1280, 100);
    // On the shared edge it stays in the screen it was in.
    expect(env.workArea).toBe(w.screens[1]);
    mascot.anchor.set(100, 100);
    expect(env.workArea).toBe(w.workArea);
    mascot.anchor.set(5000, 100);
    expect(env.workArea).toBe(w.workArea);
  });

  it('lists the screens and gives the cursor', () => {
    const w = world(AREA, [], { x: 12, y: 34 });
    const env = new MascotEnvironment(w, { anchor: new Point(), lookRight: false });
    expect(env.complexScreen.size()).toBe(1);
    expect(env.getComplexScreen().get(0)).toBe(w.screens[0]);
    expect([env.cursor.x, env.cursor.getY()]).toEqual([12, 34]);
    expect(env.screen).toBe(w.screen);
    expect(() => { env.moveActiveIE(new Point()); env.minimizeActiveIE(); env.restoreIE(); env.refreshWorkArea(); }).not.toThrow();
  });
});
