import { Worker } from 'node:worker_threads';
import { describe, expect, it } from 'vitest';
import { buildConfiguration } from './config.js';
import { createManager } from './manager.js';
import { seededRandom } from './seededRandom.js';
import { simulate } from './testdata/simulation.js';
import { opaqueBox } from './testdata/pngBox.js';
import { ACTION_CLASS_PREFIX } from './vocabulary.js';
import { createWorker } from './worker.js';

// The built-in character: 46 pictures of 128 x 128 and the default XML.
const BUILTIN = 'shimeji:builtin';
const PICTURES = Object.fromEntries(Array.from({ length: 46 }, (_, i) => [`/shime${i + 1}.png`, { w: 128, h: 128 }]));
const FLOOR = 720;

function builtin(behaviorsXml = null) {
  const config = buildConfiguration({ id: BUILTIN, behaviorsXml, images: PICTURES });
  expect(config.problems).toEqual([]);
  return config;
}

function sim(configs = [builtin()], seed = 11) {
  return simulate(configs, seed);
}

const here = (name) => new URL(name, import.meta.url);
const image = (frame) => Number(/shime(\d+)\.png$/.exec(frame.image)[1]);

describe('the built-in character', () => {
  it('spawns above the screen, falls, and lands with its anchor on the floor', () => {
    const s = sim();
    const id = s.m.spawn(BUILTIN);
    expect(s.m.inspect(id)).toMatchObject({ behavior: 'Fall', y: -256 });
    s.until(() => s.m.inspect(id).y === FLOOR, 200);
    const f = s.frame(id);
    expect(f.y + f.h).toBe(FLOOR);
    expect(f.x + 64).toBe(s.m.inspect(id).x);
    // It bounces, then goes on to something that keeps it on the floor.
    s.until(() => s.m.inspect(id).behavior !== 'Fall', 50);
    expect(s.m.inspect(id).y).toBe(FLOOR);
  });

  // Where each picture shows anything, so that a check can tell a pixel beyond the screen.
  const boxes = new Map(Array.from({ length: 46 }, (_, i) => [i + 1, opaqueBox(here(`../../../../shimeji/shime${i + 1}.png`)).box]));
  const onScreen = (f) => {
    const b = boxes.get(image(f));
    const x = f.x + (f.mirror ? f.w - b.x - b.w : b.x);
    const y = f.y + b.y;
    return x >= 0 && y >= 0 && x + b.w <= 1280 && y + b.h <= FLOOR;
  };

  it.each([
    ['Left', 0, 48],
    ['Right', 1280, 1280 - 48],
  ])('climbs the %s wall up to the ceiling and along it, never beyond the screen', (side, wallX, cornerX) => {
    const behaviors = `<Mascot><BehaviorList>
      <Behavior Name="Fall" Frequency="0" /><Behavior Name="Dragged" Frequency="0" /><Behavior Name="Thrown" Frequency="0" />
      <Behavior Name="GrabWorkAreaBottom${side}Wall" Frequency="1" Condition="#{mascot.environment.floor.isOn(mascot.anchor)}">
        <NextBehaviorList><BehaviorReference Name="ClimbAlongWall" Frequency="1" /></NextBehaviorList>
      </Behavior>
      <Behavior Name="ClimbAlongWall" Frequency="0">
        <NextBehaviorList><BehaviorReference Name="ClimbAlongCeiling" Frequency="1" /></NextBehaviorList>
      </Behavior>
      <Behavior Name="ClimbAlongCeiling" Frequency="0">
        <NextBehaviorList><BehaviorReference Name="HoldOntoCeiling" Frequency="1" /></NextBehaviorList>
      </Behavior>
      <Behavior Name="HoldOntoCeiling" Frequency="0" />
    </BehaviorList></Mascot>`;
    const s = sim([builtin(behaviors)]);
    const id = s.m.spawn(BUILTIN);
    const seen = [];
    s.until(() => {
      const f = s.frame(id);
      seen.push({ ...s.m.inspect(id), image: image(f), mirror: f.mirror, shown: onScreen(f) });
      return seen.at(-1).behavior === 'HoldOntoCeiling';
    }, 4000);
    const during = (name) => seen.filter((st) => st.behavior === name);
    const wall = during('ClimbAlongWall');
    const ceiling = during('ClimbAlongCeiling');
    const climbing = wall.filter((st) => [12, 13, 14].includes(st.image));
    const hanging = seen.filter((st) => [23, 24, 25].includes(st.image));
    expect(climbing.length).toBeGreaterThan(500);
    expect(ceiling.length).toBeGreaterThan(10);
    expect(climbing.filter((st) => !(st.x === wallX && st.lookRight === (side === "Right") && st.mirror === st.lookRight))).toEqual([]);
    expect(wall[0].y).toBe(FLOOR);
    expect(wall.every((st, i) => i === 0 || st.y <= wall[i - 1].y)).toBe(true);
    // It lets go of the wall a little way in from the corner, so that it hangs wholly on the screen.
    expect(wall.at(-1)).toMatchObject({ x: cornerX, y: 0, image: 23 });
    expect(ceiling.every((st) => st.y === 0)).toBe(true);
    expect(Math.abs(ceiling.at(-1).x - wallX)).toBeGreaterThan(64);
    expect(new Set(ceiling.map((st) => st.image))).toEqual(new Set([23, 24, 25]));
    // Hanging both ways: towards the corner, then away from it along the ceiling.
    expect(new Set(hanging.map((st) => st.lookRight))).toEqual(new Set([true, false]));
    expect(seen.at(-1)).toMatchObject({ behavior: 'HoldOntoCeiling', y: 0 });
    expect([...climbing, ...hanging].filter((st) => !st.shown)).toEqual([]);
  });

  it('is dragged while pressed, resists after about 250 still ticks, and is thrown with the cursor\'s last movement', () => {
    const s = sim();
    const id = s.m.spawn(BUILTIN);
    s.until(() => s.m.inspect(id).behavior !== 'Fall', 300);
    const f = s.frame(id);
    let [x, y] = [f.x + 64, f.y + 30];
    s.cursor(x, y);
    s.m.press(id);
    expect(s.m.inspect(id).behavior).toBe('Dragged');
    // Lifted high, held by the scruff 120 px above its feet.
    s.cursor(x, (y = 200));
    s.run(1);
    expect(s.m.inspect(id)).toMatchObject({ x, y: 320 });
    // Held still it hangs with the smallest swing one way (5); resisting, it wriggles to the other (6).
    const resisting = () => image(s.frame(id)) === 6;
    // A move of 5 px or more starts the count again.
    expect(s.run(200, resisting)).not.toContain(true);
    s.cursor((x += 10), y);
    const after = s.until(resisting, 400);
    expect(after).toBeGreaterThanOrEqual(250);
    expect(after).toBeLessThan(300);
    expect(s.m.inspect(id)).toMatchObject({ behavior: 'Dragged', dragging: true });

    // Moving the cursor makes it follow; then a quick move to the right and a release throw it.
    for (let i = 0; i < 4; i++) {
      s.cursor((x += 40), y);
      s.run(1);
    }
    expect(s.m.inspect(id).x).toBe(x);
    s.m.release();
    expect(s.m.inspect(id)).toMatchObject({ behavior: 'Thrown', dragging: false });
    const xs = s.run(5, () => s.m.inspect(id).x);
    expect(xs[0]).toBeGreaterThan(x + 10);
    expect(xs[4] - xs[3]).toBeGreaterThan(10);
    expect(s.m.inspect(id).lookRight).toBe(true);
  });

  it('repeats a seeded run exactly', () => {
    const run = () => {
      const s = sim(undefined, 1234);
      for (let i = 0; i < 3; i++) s.m.spawn(BUILTIN);
      return s.run(3000, () => JSON.stringify(s.m.frames())).filter((_, i) => i % 50 === 0);
    };
    expect(run()).toEqual(run());
  });

  it('takes mascots out: a removed one leaves the frames at once, an unknown character is refused', () => {
    const s = sim();
    const a = s.m.spawn(BUILTIN);
    const b = s.m.spawn(BUILTIN);
    s.run(2);
    s.m.remove(a);
    expect(s.m.frames().map((f) => f.id)).toEqual([b]);
    s.run(1);
    expect(s.m.inspect(a)).toBeNull();
    expect(() => s.m.spawn('shimeji:nope')).toThrow('no character "shimeji:nope" in this world');
  });
});

describe('pictures around their anchors', () => {
  // Pictures anchored at an edge: a wall picture at its left edge (the side that holds the wall),
  // a ceiling picture at its top edge; each also with a picture of its own for the right side.
  const images = {
    '/stand.png': { w: 40, h: 40 },
    '/wall.png': { w: 40, h: 60 },
    '/wall-right.png': { w: 36, h: 60 },
    '/ceiling.png': { w: 60, h: 40 },
    '/ceiling-right.png': { w: 50, h: 40 },
  };
  const hold = (name, border, attributes) =>
    `<Action Name="${name}" Type="Stay" BorderType="${border}"><Animation><Pose ${attributes} Velocity="0,0" Duration="1" /></Animation></Action>`;
  const embedded = (name, type, attributes = '') =>
    `<Action Name="${name}" Type="Embedded" Class="${ACTION_CLASS_PREFIX}${type}" ${attributes}>
      <Animation><Pose Image="/stand.png" ImageAnchor="20,40" Velocity="0,0" Duration="1" /></Animation></Action>`;
  // Lands on the floor, jumps to (x, y), turns as asked and holds on there.
  const character = (x, y, lookRight, holdName) =>
    buildConfiguration({
      id: 'edge',
      images,
      actionsXml: `<Mascot><ActionList>
        ${embedded('Falling', 'Fall')}${embedded('Jumping', 'Jump', 'VelocityParam="50"')}
        <Action Name="Look" Type="Embedded" Class="${ACTION_CLASS_PREFIX}Look" />
        <Action Name="Fall" Type="Sequence"><ActionReference Name="Falling" /></Action>
        <Action Name="Dragged" Type="Sequence"><ActionReference Name="Falling" /></Action>
        <Action Name="Thrown" Type="Sequence"><ActionReference Name="Falling" /></Action>
        ${hold('Wall', 'Wall', 'Image="/wall.png" ImageAnchor="0,30"')}
        ${hold('WallWithRight', 'Wall', 'Image="/wall.png" ImageRight="/wall-right.png" ImageAnchor="0,30"')}
        ${hold('Ceiling', 'Ceiling', 'Image="/ceiling.png" ImageAnchor="20,0"')}
        ${hold('CeilingWithRight', 'Ceiling', 'Image="/ceiling.png" ImageRight="/ceiling-right.png" ImageAnchor="20,0"')}
        <Action Name="Go" Type="Sequence">
          <ActionReference Name="Jumping" TargetX="${x}" TargetY="${y}" />
          <ActionReference Name="Look" LookRight="${lookRight}" />
          <ActionReference Name="${holdName}" />
        </Action>
      </ActionList></Mascot>`,
      behaviorsXml: `<Mascot><BehaviorList>
        <Behavior Name="Fall" Frequency="0" /><Behavior Name="Dragged" Frequency="0" /><Behavior Name="Thrown" Frequency="0" />
        <Behavior Name="Go" Frequency="1" Condition="#{mascot.environment.floor.isOn(mascot.anchor)}" />
      </BehaviorList></Mascot>`,
    });

  // The picture's rectangle is the anchor minus its centre: the anchor as given on the left, and
  // on the right the right picture's width minus the anchor's x, or the left picture mirrored.
  it.each([
    ['the left wall, facing left', 0, 300, false, 'Wall', { image: 'c/wall.png', x: 0, y: 270, w: 40, h: 60, mirror: false }],
    ['the left wall, facing left, with a right picture', 0, 300, false, 'WallWithRight', { image: 'c/wall.png', x: 0, y: 270, w: 40, h: 60, mirror: false }],
    ['the right wall, facing right', 1280, 300, true, 'Wall', { image: 'c/wall.png', x: 1240, y: 270, w: 40, h: 60, mirror: true }],
    ['the right wall, facing right, with a right picture', 1280, 300, true, 'WallWithRight', { image: 'c/wall-right.png', x: 1244, y: 270, w: 36, h: 60, mirror: false }],
    ['the ceiling, facing left', 600, 0, false, 'Ceiling', { image: 'c/ceiling.png', x: 580, y: 0, w: 60, h: 40, mirror: false }],
    ['the ceiling, facing right', 600, 0, true, 'Ceiling', { image: 'c/ceiling.png', x: 560, y: 0, w: 60, h: 40, mirror: true }],
    ['the ceiling, facing left, with a right picture', 600, 0, false, 'CeilingWithRight', { image: 'c/ceiling.png', x: 580, y: 0, w: 60, h: 40, mirror: false }],
    ['the ceiling, facing right, with a right picture', 600, 0, true, 'CeilingWithRight', { image: 'c/ceiling-right.png', x: 570, y: 0, w: 50, h: 40, mirror: false }],
  ])('on %s', (_, x, y, lookRight, holdName, frame) => {
    const s = simulate([character(x, y, lookRight, holdName)], 5);
    const id = s.m.spawn('edge');
    s.until(() => s.frame(id)?.image === frame.image && s.m.inspect(id).x === x && s.m.inspect(id).y === y, 400);
    // It holds on: the border it took is under its anchor, tick after tick.
    s.run(20);
    expect(s.m.inspect(id)).toMatchObject({ behavior: 'Go', x, y, lookRight });
    expect(s.frame(id)).toMatchObject(frame);
    expect(s.problems()).toEqual([]);
  });
});

describe('which character runs', () => {
  const other = () => ({ ...builtin(), id: 'shimeji:00000000000000aa:1' });

  it('is made known before a character loads or runs, once per switch and character a tick', () => {
    const s = sim([builtin(), other()]);
    expect(s.reports).toEqual([{ type: 'running', character: BUILTIN }, { type: 'running', character: 'shimeji:00000000000000aa:1' }]);
    for (let i = 0; i < 3; i++) {
      s.m.spawn(BUILTIN);
      s.m.spawn('shimeji:00000000000000aa:1');
    }
    s.reports.length = 0;
    s.run(100);
    const running = s.reports.filter((r) => r.type === 'running');
    expect(running.length).toBeLessThanOrEqual(200);
    expect(running.length).toBeGreaterThanOrEqual(199);
    expect(s.m.running).toBe('shimeji:00000000000000aa:1');

    const one = sim();
    one.m.spawn(BUILTIN);
    one.m.spawn(BUILTIN);
    one.run(100);
    expect(one.reports.filter((r) => r.type === 'running')).toHaveLength(1);
  });

  it('names the character whose script hangs the worker', async () => {
    // The hanging script cannot be stopped from inside; the page's watchdog ends the worker and
    // reads the last "running" message it was sent.
    const hang = buildConfiguration({
      id: 'shimeji:00000000000000bb:1',
      images: { '/a.png': { w: 10, h: 10 } },
      actionsXml: `<Mascot><ActionList>
        <Action Name="Falling" Type="Embedded" Class="com.group_finity.mascot.action.Fall"><Animation><Pose Image="/a.png" ImageAnchor="5,10" Velocity="0,0" Duration="1" /></Animation></Action>
        <Action Name="Stand" Type="Stay" Condition="#{if (mascot.time > 5) { while (true) {} } true}"><Animation><Pose Image="/a.png" ImageAnchor="5,10" Velocity="0,0" Duration="1" /></Animation></Action>
      </ActionList></Mascot>`,
      behaviorsXml: `<Mascot><BehaviorList><Behavior Name="Fall" Action="Falling" Frequency="0" /><Behavior Name="Dragged" Action="Stand" Frequency="0" />
        <Behavior Name="Thrown" Action="Falling" Frequency="0" /><Behavior Name="Stand" Frequency="1" /></BehaviorList></Mascot>`,
    });
    expect(hang.problems).toEqual([]);
    const url = new URL('./manager.js', import.meta.url).href;
    const source = `
      import { parentPort, workerData } from 'node:worker_threads';
      import { createManager } from ${JSON.stringify(url)};
      let n = 0;
      const m = createManager({ random: () => (n = (n * 9301 + 49297) % 233280) / 233280, report: (r) => parentPort.postMessage(r) });
      for (const c of workerData) m.register(c, c.id, []);
      m.spawn(workerData[0].id);
      m.spawn(workerData[1].id);
      for (let tick = 0; ; tick++) {
        m.tick();
        parentPort.postMessage({ type: 'frame', tick });
      }`;
    const messages = [];
    const worker = new Worker(new URL(`data:text/javascript,${encodeURIComponent(source)}`), { type: 'module', workerData: [builtin(), hang] });
    const errors = [];
    worker.on('message', (m) => messages.push(m));
    worker.on('error', (e) => errors.push(e));
    // Started, then silent for a while: hung.
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    for (let i = 0; i < 100 && messages.length === 0 && errors.length === 0; i++) await sleep(100);
    let count = -1;
    while (count !== messages.length) {
      count = messages.length;
      await sleep(500);
    }
    await worker.terminate();
    expect(errors).toEqual([]);
    const frames = messages.filter((m) => m.type === 'frame');
    expect(frames.length).toBeGreaterThan(3);
    expect(messages.filter((m) => m.type === 'running').at(-1)).toEqual({ type: 'running', character: 'shimeji:00000000000000bb:1' });
  }, 20000);
});

describe('telling the page it is alive', () => {
  // A slow engine: every reading of the clock finds it 2 ms later, every random number 100 ms.
  function slow(actionsXml) {
    let time = 0;
    const reports = [];
    const m = createManager({
      random: () => {
        time += 100;
        return 0.5;
      },
      report: (r) => reports.push({ ...r, at: time }),
      now: () => (time += 2),
    });
    const pose = '<Animation><Pose Image="/a.png" ImageAnchor="5,10" Velocity="0,0" Duration="1" /></Animation>';
    const config = buildConfiguration({
      id: 'shimeji:00000000000000cc:1',
      images: { '/a.png': { w: 10, h: 10 } },
      actionsXml: `<Mascot><ActionList>
        <Action Name="Falling" Type="Embedded" Class="com.group_finity.mascot.action.Fall">${pose}</Action>
        <Action Name="Still" Type="Stay">${pose}</Action>
        ${actionsXml}
      </ActionList></Mascot>`,
      behaviorsXml: `<Mascot><BehaviorList><Behavior Name="Fall" Action="Falling" Frequency="0" /><Behavior Name="Dragged" Action="Still" Frequency="0" />
        <Behavior Name="Thrown" Action="Falling" Frequency="0" /><Behavior Name="Stand" Action="Big" Frequency="1" /></BehaviorList></Mascot>`,
    });
    expect(config.problems).toEqual([]);
    m.register(config, config.id, []);
    return { m, id: config.id, reports, alive: () => reports.filter((r) => r.type === 'alive'), time: () => time };
  }

  it('says so now and then while it builds a large action, and only after a while', () => {
    const s = slow(`<Action Name="Big" Type="Sequence">${'<ActionReference Name="Still" Duration="1" />'.repeat(900)}</Action>`);
    s.m.spawn(s.id);
    expect(s.m.inspect(1).behavior).toBe('Stand');
    // About 1.8 s of its own work: a word every 250 ms, none in its first 250 ms.
    expect(s.alive().length).toBeGreaterThanOrEqual(5);
    expect(s.alive().length).toBeLessThanOrEqual(8);
    expect(s.alive()[0].at).toBeGreaterThanOrEqual(250);
  });

  it('never says so from inside a script, whatever engine code the script calls', () => {
    // The action's duration reads Slow 500 times, and Slow is computed anew at every reading
    // (a script that gives null is not kept): 50 s inside one script.
    const s = slow(`<Action Name="Big" Type="Stay" Slow="#{Math.random(), null}"
      Duration="\${(function () { for (var i = 0; i < 500; i++) Slow; return 5; })()}">
      <Animation><Pose Image="/a.png" ImageAnchor="5,10" Velocity="0,0" Duration="1" /></Animation></Action>`);
    s.m.spawn(s.id);
    expect(s.m.inspect(1).behavior).toBe('Stand');
    expect(s.time()).toBeGreaterThan(50_000);
    expect(s.alive().length).toBeLessThanOrEqual(2);
  });

  it('never says so from code a script left for later, whatever engine code it calls', () => {
    // The script keeps its action's view where code it leaves for later (a promise's callback)
    // finds it; reading Draggable runs a script every time (one that gives undefined is not kept).
    const s = slow(`<Action Name="Big" Type="Stay" Draggable="#{Math.random(), undefined}"
      Condition="#{(Object.constructor('return this')().shimejiKept = action, true)}">
      <Animation><Pose Image="/a.png" ImageAnchor="5,10" Velocity="0,0" Duration="1" /></Animation></Action>`);
    s.m.spawn(s.id);
    s.m.tick();
    const kept = globalThis.shimejiKept;
    delete globalThis.shimejiKept;
    const before = s.alive().length;
    const from = s.time();
    // That code, after the tick: 10 s of engine code that runs the pack's script.
    for (let i = 0; i < 100; i++) {
      try {
        kept.isDraggable();
      } catch {
        // Not true or false: the engine code ends there.
      }
    }
    expect(s.time() - from).toBeGreaterThanOrEqual(10_000);
    expect(s.alive().length).toBe(before);
  });

  // Pack code the engine would run between its scripts, each reading `Slow` (100 ms a reading)
  // a hundred times: 10 s of pack code, which must never count as the engine's own work.
  const loop = 'for (var i = 0; i &lt; 100; i++) Slow;';
  const once = (code) => `Condition="#{mascot.variables.done || (mascot.variables.done = true, (function () { try { ${code} } catch (e) {} })()), true}"`;
  const stand = (attributes, more = '') => `<Action Name="Big" Type="Stay" Slow="#{Math.random(), null}" ${attributes}>
      <Animation><Pose Image="/a.png" ImageAnchor="5,10" Velocity="0,0" Duration="1" /></Animation></Action>${more}`;
  const talking = () => `({ toString: function () { ${loop} return 'x'; } })`;

  it.each([
    ['a getter on its anchor, read at the end of the tick', stand(once(`Object.defineProperty(mascot.anchor, 'x', { get: function () { ${loop} return 5; } });`))],
    ['a getter on its anchor made the old way', stand(once(`mascot.anchor.__defineGetter__('y', function () { ${loop} return 5; });`))],
    ['its own push on its affordances', stand(`Affordance="Sit" ${once(`mascot.affordances.push = function () { ${loop} };`)}`)],
    ['an affordance that turns into text by its code', stand(`Affordance="\${${talking()}}"`)],
    ['a sound to mute that turns into text by its code', `<Action Name="Big" Type="Sequence" Slow="#{Math.random(), null}">
      <Action Type="Embedded" Class="com.group_finity.mascot.action.Mute" Slow="#{Math.random(), null}" Sound="\${${talking()}}" />
      <ActionReference Name="Still" /></Action>`],
    ['a child\'s name that turns into text by its code', `<Action Name="Big" Type="Embedded" Class="com.group_finity.mascot.action.Breed" Slow="#{Math.random(), null}"
      BornMascot="\${${talking()}}" BornBehavior="Fall"><Animation><Pose Image="/a.png" ImageAnchor="5,10" Velocity="0,0" Duration="1" /></Animation></Action>`],
    ['an error it throws that looks like the engine\'s own', stand(`Bad="\${nope()}" Condition="#{(function () {
        var seen, mine;
        try { Bad; } catch (e) { seen = e; }
        var calls = 0;
        var g = (function () { return this; })();
        throw new g.Proxy({}, { getPrototypeOf: function () { if (calls++ &gt; 0) { ${loop} } return Object.getPrototypeOf(seen); } });
      })()}"`)],
  ])('never vouches for pack code the engine would run between its scripts: %s', (_, actions) => {
    const s = slow(actions);
    s.m.spawn(s.id);
    const from = s.time();
    for (let i = 0; i < 5; i++) s.m.tick();
    // The pack code ran at most within its scripts, which never say so.
    expect(s.alive().length).toBeLessThanOrEqual(1);
    expect(s.time() - from).toBeLessThan(20_000);
  });

  it('says so no more in a turn that does not end, whatever engine code runs pack code in it', () => {
    // Engine code that runs a pack's script over and over from the engine's own code, as no engine
    // code should: as the character's turn begins, Draggable is read a thousand times, a script
    // (one that gives undefined is not kept) that takes 100 ms.
    let time = 0;
    let kept = null;
    const reports = [];
    const pose = '<Animation><Pose Image="/a.png" ImageAnchor="5,10" Velocity="0,0" Duration="1" /></Animation>';
    const config = buildConfiguration({
      id: 'shimeji:00000000000000cd:1',
      images: { '/a.png': { w: 10, h: 10 } },
      actionsXml: `<Mascot><ActionList>
        <Action Name="Falling" Type="Embedded" Class="com.group_finity.mascot.action.Fall">${pose}</Action>
        <Action Name="Big" Type="Stay" Draggable="#{Math.random(), undefined}"
          Condition="#{(Object.constructor('return this')().shimejiKept = action, true)}">${pose}</Action>
      </ActionList></Mascot>`,
      behaviorsXml: `<Mascot><BehaviorList><Behavior Name="Fall" Action="Falling" Frequency="0" /><Behavior Name="Dragged" Action="Big" Frequency="0" />
        <Behavior Name="Thrown" Action="Falling" Frequency="0" /><Behavior Name="Stand" Action="Big" Frequency="1" /></BehaviorList></Mascot>`,
    });
    const m = createManager({
      random: () => {
        time += 100;
        return 0.5;
      },
      report: (r) => {
        reports.push({ ...r, at: time });
        if (r.type !== 'running' || r.character !== config.id || kept === null) return;
        const view = kept;
        kept = null;
        for (let i = 0; i < 1000; i++) {
          try {
            view.isDraggable();
          } catch {
            // Not true or false.
          }
        }
      },
      now: () => (time += 2),
    });
    m.register(builtin(), BUILTIN, []);
    m.register(config, config.id, []);
    m.spawn(BUILTIN);
    m.spawn(config.id);
    m.tick();
    kept = globalThis.shimejiKept;
    delete globalThis.shimejiKept;
    const from = time;
    const before = reports.filter((r) => r.type === 'alive').length;
    m.tick();
    // Some 100 s of it in one turn: the engine said it was alive once at most.
    expect(kept).toBe(null);
    expect(time - from).toBeGreaterThan(90_000);
    expect(reports.filter((r) => r.type === 'alive').length - before).toBeLessThanOrEqual(1);
  });
});

describe('behind the worker\'s messages', () => {
  it('loads, spawns, and sends a frame every 40 ms with the mascot falling onto the floor', () => {
    const posted = [];
    let now = 0;
    let pending = null;
    let heardDuringBuild = null;
    const worker = createWorker({
      build: (input) => {
        heardDuringBuild = posted.slice(-2);
        return buildConfiguration(input);
      },
      post: (m) => posted.push(m),
      now: () => now,
      setTimer: (fn, ms) => (pending = { at: now + ms, fn }),
      clearTimer: () => (pending = null),
      random: seededRandom(5),
      createManager,
    });
    worker.handle({ type: 'load', character: { id: BUILTIN, name: 'Shimeji', actionsXml: null, behaviorsXml: null, images: PICTURES, names: [] } });
    worker.handle({ type: 'spawn', character: BUILTIN });
    for (let i = 0; i < 100; i++) {
      const { at, fn } = pending;
      now = at;
      fn();
    }
    expect(posted.slice(0, 4)).toEqual([
      { type: 'running', character: BUILTIN },
      { type: 'busy' },
      { type: 'loaded', character: BUILTIN, problems: [] },
      { type: 'spawned', character: BUILTIN, mascot: 1 },
    ]);
    const frames = posted.filter((m) => m.type === 'frame');
    expect(frames).toHaveLength(100);
    expect(now).toBe(4000);
    expect(frames[0].frames[0]).toMatchObject({ id: 1, character: BUILTIN, w: 128, h: 128, mirror: expect.any(Boolean) });
    expect(frames[0].frames[0].y).toBeLessThan(-256);
    expect(frames.at(-1).frames[0].y + 128).toBe(FLOOR);

    // A second character: the page hears its name, and that the worker is busy with its own work,
    // before its configuration is built.
    heardDuringBuild = null;
    const other = 'shimeji:00000000000000ee:1';
    worker.handle({ type: 'load', character: { id: other, name: 'Other', actionsXml: null, behaviorsXml: null, images: PICTURES, names: [] } });
    expect(heardDuringBuild).toEqual([{ type: 'running', character: other }, { type: 'busy' }]);
    expect(posted.slice(-3)).toEqual([{ type: 'running', character: other }, { type: 'busy' }, { type: 'loaded', character: other, problems: [] }]);
    worker.stop();
  });
});

// Runs on its own, from its source text, in this realm and in a hardened one.
function scenario(createManager, configs, seed) {
  let state = seed >>> 0;
  const random = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
  const out = [];
  const m = createManager({ random, report: (r) => out.push(JSON.stringify(r)) });
  for (const c of configs) m.register(c, c.id, []);
  let cursor = { x: 300, y: 200 };
  const env = () => m.setEnvironment({ workArea: { left: 0, top: 0, right: 1280, bottom: 720 }, screens: [], cursor });
  env();
  const ids = configs.flatMap((c) => [m.spawn(c.id), m.spawn(c.id)]);
  for (let t = 0; t < 2000; t++) {
    if (t === 400) m.press(ids[0]);
    if (t > 400 && t < 420) cursor = { x: cursor.x + 30, y: cursor.y };
    if (t === 420) m.release();
    env();
    m.tick();
    if (t % 25 === 0) out.push(JSON.stringify(m.frames()));
  }
  return out;
}

describe('in a hardened realm', () => {
  it('runs exactly as in an open one, views and scripts included', async () => {
    const P = 'com.group_finity.mascot.action.';
    const pose = '<Pose Image="/shime1.png" ImageAnchor="64,128" Velocity="-1,0" Duration="2" />';
    // Scripts that use every view the engine offers.
    const busy = `\${mascot.variables.put('at', mascot.anchor.getLocation()), mascot.variables.at.translate(1, 2),
      mascot.affordances.add('x'), mascot.affordances.remove('x'), mascot.hotspots.size() + mascot.bounds.getCenterX()
      + (mascot.bounds.contains(mascot.anchor) ? 1 : 0) + mascot.environment.complexScreen.get(0).getWidth()
      + mascot.environment.getFloor(true).toString().length + mascot.variables.keySet().length + mascot.count
      + mascot.manager.getCount() + (mascot.image ? mascot.image.getSize().width : 0) + String(mascot.behavior).length > 0 ? 40 : 1}`;
    const views = buildConfiguration({
      id: 'shimeji:00000000000000cc:1',
      images: PICTURES,
      actionsXml: `<Mascot><ActionList>
        <Action Name="Falling" Type="Embedded" Class="${P}Fall"><Animation>${pose}</Animation></Action>
        <Action Name="Held" Type="Embedded" Class="${P}Dragged"><Animation>${pose}</Animation></Action>
        <Action Name="Busy" Type="Sequence" Loop="true">
          <Action Type="Move" BorderType="Floor" TargetX="#{mascot.anchor.x - 20}" Duration="${busy}"><Animation>${pose}</Animation></Action>
          <Action Type="Embedded" Class="${P}Breed" BornBehavior="Busy" Condition="#{mascot.totalCount &lt; 6}"><Animation>${pose}</Animation></Action>
          <Action Type="Embedded" Class="${P}Look" />
        </Action>
      </ActionList></Mascot>`,
      behaviorsXml: `<Mascot><BehaviorList><Behavior Name="Fall" Action="Falling" Frequency="0" /><Behavior Name="Dragged" Action="Held" Frequency="0" />
        <Behavior Name="Thrown" Action="Falling" Frequency="0" />
        <Behavior Name="Busy" Frequency="1" Condition="#{mascot.environment.floor.isOn(mascot.anchor)}" /></BehaviorList></Mascot>`,
    });
    expect(views.problems).toEqual([]);
    // And errors of both kinds, made and reported the same way.
    const broken = buildConfiguration({
      id: 'shimeji:00000000000000dd:1',
      images: PICTURES,
      actionsXml: `<Mascot><ActionList><Action Name="Falling" Type="Embedded" Class="${P}Fall"><Animation>${pose}</Animation></Action>
        <Action Name="Wrong" Type="Stay" Duration="\${'x'}"><Animation>${pose}</Animation></Action>
        <Action Name="Failing" Type="Stay" Duration="\${nope()}"><Animation>${pose}</Animation></Action></ActionList></Mascot>`,
      behaviorsXml: `<Mascot><BehaviorList><Behavior Name="Fall" Action="Falling" Frequency="0" /><Behavior Name="Dragged" Action="Falling" Frequency="0" />
        <Behavior Name="Thrown" Action="Falling" Frequency="0" /><Behavior Name="Wrong" Frequency="1" Condition="#{mascot.anchor.y == 720}" />
        <Behavior Name="Failing" Frequency="1" Condition="#{mascot.anchor.y == 720}" /></BehaviorList></Mascot>`,
    });
    const configs = [builtin(), views, broken];
    const open = scenario(createManager, configs, 21);
    expect(open.filter((r) => r.includes('"problem"')).map((r) => JSON.parse(r).detail).sort()).toEqual(['${nope()}', 'Duration is the text "x", not a number']);
    expect(open.some((r) => r.includes('shimeji:00000000000000cc:1'))).toBe(true);

    const url = new URL('./manager.js', import.meta.url).href;
    const scripts = new URL('./scripts.js', import.meta.url).href;
    const source = `
      import { parentPort, workerData } from 'node:worker_threads';
      import { hardenRealm } from ${JSON.stringify(scripts)};
      import { createManager } from ${JSON.stringify(url)};
      const scenario = (0, eval)('(' + workerData.source + ')');
      hardenRealm();
      try { parentPort.postMessage({ out: scenario(createManager, workerData.configs, 21) }); }
      catch (e) { parentPort.postMessage({ error: String(e && e.stack || e) }); }`;
    const result = await new Promise((resolve, reject) => {
      const worker = new Worker(new URL(`data:text/javascript,${encodeURIComponent(source)}`), {
        type: 'module',
        workerData: { source: scenario.toString(), configs },
      });
      worker.once('message', (m) => { resolve(m); worker.terminate(); });
      worker.once('error', reject);
    });
    expect(result.error).toBeUndefined();
    expect(result.out).toEqual(open);
  }, 30000);
});
