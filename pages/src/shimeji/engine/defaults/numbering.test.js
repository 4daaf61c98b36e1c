// A fan-made pack of pictures alone (img/<Character>/shime1.png ... shime46.png, no XML) is played
// with the built-in actions and behaviours, so they must show each picture for the pose its number
// stands for in the numbering such sets share. Here every picture is known by its number alone
// (the engine draws a picture by its key), and the engine is watched at work.
import { describe, expect, it } from 'vitest';
import { buildConfiguration } from '../config.js';
import { createManager } from '../manager.js';
import { seededRandom } from '../seededRandom.js';

const PACK = 'shimeji:00000000000000f4:0';
const pictures = Object.fromEntries(Array.from({ length: 46 }, (_, n) => [`/shime${n + 1}.png`, { w: 128, h: 128 }]));

const ROWS = {
  stand: [1],
  walk: [1, 2, 3],
  held: [5, 6, 7, 8, 9, 10],
  wall: [12, 13, 14],
  ceiling: [23, 24, 25],
  sitting: [11, 15, 16, 17, 26, 27, 28, 29, 30],
  crawling: [20, 21],
};

function world(workArea, seed) {
  const config = buildConfiguration({ id: PACK, actionsXml: null, behaviorsXml: null, images: pictures });
  expect(config.problems).toEqual([]);
  const m = createManager({ random: seededRandom(seed), report: () => {} });
  m.register(config, PACK, ['Fan']);
  let cursor = { x: -1, y: -1 };
  const env = () => m.setEnvironment({ workArea, screens: [], cursor });
  env();
  return {
    m,
    cursor(x, y) {
      cursor = { x, y };
      env();
    },
    /** Every shown mascot after one tick: its state and the number of its picture. */
    tick() {
      m.tick();
      return m.frames().map((f) => ({ ...m.inspect(f.id), id: f.id, frame: Number(/\/shime(\d+)\.png$/.exec(f.image)[1]) }));
    },
  };
}

const seenIn = (list) => [...new Set(list.map((s) => s.frame))].sort((a, b) => a - b);

describe('a pack of pictures alone, played with the built-in actions', () => {
  it('clings to the walls with 12-14, hangs from the ceiling with 23-25, sits and crawls with their pictures', () => {
    // A small work area, so that a few characters left to themselves soon reach its sides and top.
    const area = { left: 0, top: 0, right: 500, bottom: 400 };
    const w = world(area, 3);
    for (let i = 0; i < 4; i++) w.m.spawn(PACK);
    const place = (s) => {
      if (s.y === area.top && s.x > area.left && s.x < area.right) return 'ceiling';
      const facing = s.lookRight ? area.right : area.left;
      if (s.x === facing && s.y > area.top && s.y < area.bottom) return 'wall';
      if (s.y === area.bottom && s.x > area.left && s.x < area.right) return 'floor';
      return 'elsewhere';
    };
    const on = { wall: [], ceiling: [], floor: [] };
    const during = { SitDown: [], CrawlAlongWorkAreaFloor: [], WalkAlongWorkAreaFloor: [], StandUp: [] };
    let last = new Map();
    for (let t = 0; t < 12000; t++) {
      const now = new Map();
      for (const s of w.tick()) {
        s.place = place(s);
        now.set(s.id, s);
        // A jump or a fall may end on a border with the picture it flew with, and a behaviour
        // starts with the picture of the one before, for the one tick in which they change.
        const before = last.get(s.id);
        if (before?.place !== s.place || before?.behavior !== s.behavior) continue;
        if (s.place in on) on[s.place].push(s);
        if (s.behavior in during && s.place === 'floor') during[s.behavior].push(s);
      }
      last = now;
      // They multiply; a few are enough to watch.
      for (const id of [...now.keys()].slice(6)) w.m.remove(id);
    }

    expect(seenIn(on.wall)).toEqual(ROWS.wall);
    expect(seenIn(on.ceiling)).toEqual(ROWS.ceiling);
    // Walking and running on the floor show walking pictures, never the wall's or the ceiling's.
    expect(seenIn(on.floor).filter((n) => ROWS.wall.includes(n) || ROWS.ceiling.includes(n))).toEqual([]);
    expect(seenIn(during.WalkAlongWorkAreaFloor)).toEqual(ROWS.walk);
    expect(seenIn(during.StandUp)).toEqual(ROWS.stand);
    expect(seenIn(during.SitDown)).toContain(11);
    expect(seenIn(during.SitDown).filter((n) => !ROWS.sitting.includes(n))).toEqual([]);
    expect(seenIn(during.CrawlAlongWorkAreaFloor)).toEqual(ROWS.crawling);
  }, 60000);

  it('hangs from the pointer with 5-10 while held, swinging and resisting', () => {
    const w = world({ left: 0, top: 0, right: 1280, bottom: 720 }, 7);
    const id = w.m.spawn(PACK);
    let states = [];
    for (let t = 0; t < 400 && !(states[0]?.y === 720 && states[0].behavior !== 'Fall'); t++) states = w.tick();
    expect(states[0]).toMatchObject({ id, y: 720 });

    let x = states[0].x;
    w.cursor(x, 600);
    w.m.press(id);
    const held = [];
    const hold = (ticks, step = 0) => {
      for (let t = 0; t < ticks; t++) {
        w.cursor((x += step), 300);
        held.push(...w.tick().filter((s) => s.id === id));
      }
    };
    // Still, then slow and fast both ways, then still until it has resisted and slipped away.
    hold(20);
    hold(30, 3);
    hold(30, -3);
    hold(15, 12);
    hold(15, -12);
    hold(400);
    const dragged = held.filter((s) => s.behavior === 'Dragged');
    expect(held.at(-1).behavior).not.toBe('Dragged');
    expect(seenIn(dragged)).toEqual(ROWS.held);
  });
});
