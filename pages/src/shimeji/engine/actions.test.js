import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { buildConfiguration } from './config.js';
import { MAX_LIVING } from './manager.js';
import { simulate } from './testdata/simulation.js';

// Small packs of our own: a 100 x 100 picture with its anchor at the bottom centre.
const P = 'com.group_finity.mascot.action.';
const IMAGES = { '/a.png': { w: 100, h: 100 }, '/b.png': { w: 100, h: 100 } };
const pose = (image = '/a.png', velocity = '0,0', duration = 1) => `<Pose Image="${image}" ImageAnchor="50,100" Velocity="${velocity}" Duration="${duration}" />`;
const BASE_ACTIONS = `
  <Action Name="Falling" Type="Embedded" Class="${P}Fall"><Animation>${pose()}</Animation></Action>
  <Action Name="Held" Type="Embedded" Class="${P}Dragged"><Animation>${pose()}</Animation></Action>
  <Action Name="Flying" Type="Embedded" Class="${P}Fall" InitialVX="\${mascot.environment.cursor.dx}" InitialVY="\${mascot.environment.cursor.dy}"><Animation>${pose()}</Animation></Action>
  <Action Name="Stand" Type="Stay" BorderType="Floor"><Animation>${pose()}</Animation></Action>
  <Action Name="Goto" Type="Embedded" Class="${P}Offset" />
  <Action Name="Walk3" Type="Move" BorderType="Floor"><Animation>${pose('/a.png', '-3,0', 4)}</Animation></Action>`;
const BASE_BEHAVIORS = `
  <Behavior Name="Fall" Action="Falling" Frequency="0" />
  <Behavior Name="Dragged" Action="Held" Frequency="0" />
  <Behavior Name="Thrown" Action="Flying" Frequency="0" />`;
// Chosen only at the spawn point: go to (x, y), then run the action under test.
const TEST = '<Behavior Name="Test" Frequency="1" Condition="${mascot.anchor.y &lt; -1000}" />';
const REST = '<Behavior Name="Rest" Action="Stand" Frequency="1" Condition="#{mascot.environment.floor.isOn(mascot.anchor)}" />';

/** A pack whose "Test" action goes to (x, y) and then runs `body` (action elements). */
function pack({ at = [400, 720], body = '', actions = '', behaviors = REST, id = 'shimeji:0000000000000001:1', problems = [] } = {}) {
  const test = `<Action Name="Test" Type="Sequence">
    <ActionReference Name="Goto" X="\${${at[0]} - mascot.anchor.x}" Y="\${${at[1]} - mascot.anchor.y}" />${body}</Action>`;
  const config = buildConfiguration({
    id,
    actionsXml: `<Mascot><ActionList>${BASE_ACTIONS}${test}${actions}</ActionList></Mascot>`,
    behaviorsXml: `<Mascot><BehaviorList>${BASE_BEHAVIORS}${TEST}${behaviors}</BehaviorList></Mascot>`,
    images: IMAGES,
  });
  expect(config.problems).toEqual(problems);
  return config;
}

function sim(configs, { seed = 7 } = {}) {
  return simulate(configs, seed);
}

describe('moving', () => {
  it.each([
    ['right, passing the target on the last step', 411, [403, 406, 409, 411], true],
    ['left, passing the target on the last step', 389, [397, 394, 391, 389], false],
    ['right, landing on it', 409, [403, 406, 409], true],
  ])('walks %s and stops exactly on it', (_, target, path, lookRight) => {
    const s = sim([pack({ body: `<ActionReference Name="Walk3" TargetX="${target}" />` })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    const xs = s.run(path.length + 3, () => s.m.inspect(id).x);
    expect(xs).toEqual([...path, target, target, target]);
    expect(s.m.inspect(id)).toMatchObject({ behavior: 'Rest', x: target, y: 720, lookRight });
  });

  it('keeps a ${} value through the action and computes a #{} value every tick', () => {
    const once = sim([pack({ body: '<ActionReference Name="Walk3" Duration="100" TargetX="${mascot.anchor.x - 30}" />' })]);
    const a = once.m.spawn('shimeji:0000000000000001:1');
    once.run(100);
    expect(once.m.inspect(a)).toMatchObject({ behavior: 'Rest', x: 370 });
    const each = sim([pack({ body: '<ActionReference Name="Walk3" Duration="100" TargetX="#{mascot.anchor.x - 30}" />' })]);
    const b = each.m.spawn('shimeji:0000000000000001:1');
    each.run(100);
    expect(each.m.inspect(b)).toMatchObject({ behavior: 'Test', x: 100 });
    each.run(1);
    expect(each.m.inspect(b)).toMatchObject({ behavior: 'Rest', x: 100 });
  });

  it('turns with a turning animation first, and a MoveWithTurn uses its last animation to turn', () => {
    const turning = `<Action Name="TurnWalk" Type="Move" BorderType="Floor">
      <Animation IsTurn="true">${pose('/b.png', '0,0', 3)}</Animation>
      <Animation>${pose('/a.png', '-3,0', 1)}</Animation></Action>
      <Action Name="TurnWalk2" Type="Embedded" Class="${P}MoveWithTurn" BorderType="Floor">
      <Animation>${pose('/a.png', '-3,0', 1)}</Animation>
      <Animation>${pose('/b.png', '0,0', 3)}</Animation></Action>`;
    for (const name of ['TurnWalk', 'TurnWalk2']) {
      // Facing left, walking to the right: three ticks of turning, then steps.
      const s = sim([pack({ actions: turning, body: `<Action Type="Embedded" Class="${P}Look" LookRight="false" /><ActionReference Name="${name}" TargetX="409" />` })]);
      const id = s.m.spawn('shimeji:0000000000000001:1');
      const seen = s.run(6, () => [s.m.inspect(id).x, s.m.frames()[0].image]);
      expect(seen).toEqual([[400, 'c/b.png'], [400, 'c/b.png'], [400, 'c/b.png'], [403, 'c/a.png'], [406, 'c/a.png'], [409, 'c/a.png']]);
    }
  });

  it('lands from a fall on the floor exactly, and from a jump on its target', () => {
    const fall = sim([pack({ at: [300, 600], body: `<Action Type="Embedded" Class="${P}Fall" InitialVY="50"><Animation>${pose()}</Animation></Action>` })]);
    const a = fall.m.spawn('shimeji:0000000000000001:1');
    expect(fall.run(4, () => fall.m.inspect(a).y)).toEqual([647, 691, 720, 720]);
    expect(fall.m.inspect(a).behavior).toBe('Rest');

    const jump = sim([pack({ at: [300, 720], body: `<Action Type="Embedded" Class="${P}Jump" TargetX="310" TargetY="720"><Animation>${pose()}</Animation></Action>` })]);
    const b = jump.m.spawn('shimeji:0000000000000001:1');
    jump.run(1);
    expect(jump.m.inspect(b)).toMatchObject({ x: 310, y: 720, behavior: 'Rest' });
  });

  it('lands a fall of any speed within one tick: Gravity="Infinity" is taken as a bounded speed', () => {
    const s = sim([pack({ at: [300, 100], body: `<Action Type="Embedded" Class="${P}Fall" Gravity="Infinity"><Animation>${pose()}</Animation></Action>` })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    s.run(1);
    expect(s.m.inspect(id)).toMatchObject({ y: 720, behavior: 'Rest' });
    expect(s.problems()).toEqual([]);
  });

  it.each([
    ['left', 37, 'the floor', 0, true],
    ['right', 37, 'the floor', 0, true],
    ['left', -120, 'near the top', 10, true],
    ['right', -120, 'near the top', 10, true],
    // Packs whose climb is drawn only upwards, caught on the wall above their target (a fall or
    // a throw ends there): they climb down to it rather than off the wall into the corner.
    ['left', 37, 'just below the top, drawn only climbing up,', 1, false],
    ['right', 37, 'just below the top, drawn only climbing up,', 1, false],
    ['left', -120, 'near the top, drawn only climbing up,', 20, false],
    ['right', -120, 'near the top, drawn only climbing up,', 63, false],
  ])('climbs the %s wall of a work area whose top is %i from %s up to the ceiling and along it', (side, top, _, fromTop, drawnDown) => {
    // A pack's climb: a wall picture stands on its anchor, a ceiling picture hangs 30 px below
    // its anchor. It climbs to 64 px below the top, moves its anchor 64 px up onto the ceiling,
    // turns round and climbs along the ceiling away from the wall.
    const bottom = top + 700;
    const wallX = side === 'left' ? 0 : 1280;
    const climb = `<Action Name="ClimbWall" Type="Move" BorderType="Wall">
        <Animation Condition="#{TargetY &lt; mascot.anchor.y || ${!drawnDown}}">${pose('/a.png', '0,-2', 2)}</Animation>
        <Animation>${pose('/a.png', '0,2', 2)}</Animation></Action>
      <Action Name="ClimbCeiling" Type="Move" BorderType="Ceiling"><Animation><Pose Image="/b.png" ImageAnchor="50,30" Velocity="-2,0" Duration="2" /></Animation></Action>
      <Action Name="Hang" Type="Stay" BorderType="Ceiling"><Animation><Pose Image="/b.png" ImageAnchor="50,30" Velocity="0,0" Duration="1" /></Animation></Action>
      <Action Name="ClimbAlongWall" Type="Sequence">
        <ActionReference Name="ClimbWall" TargetY="\${mascot.environment.workArea.top + 64}" />
        <ActionReference Name="Goto" Y="-64" />
        <Action Type="Embedded" Class="${P}Look" />
        <ActionReference Name="ClimbCeiling" TargetX="\${mascot.lookRight ? mascot.environment.workArea.left + 300 : mascot.environment.workArea.right - 300}" />
      </Action>`;
    const s = sim([pack({
      at: [wallX, fromTop ? top + fromTop : bottom],
      body: `<Action Type="Embedded" Class="${P}Look" LookRight="${side === 'right'}" /><ActionReference Name="ClimbAlongWall" />`,
      actions: climb,
      behaviors: '<Behavior Name="Hold" Action="Hang" Frequency="1" Condition="#{mascot.environment.ceiling.isOn(mascot.anchor)}" />',
    })]);
    s.m.setEnvironment({ workArea: { left: 0, top, right: 1280, bottom }, screens: [], cursor: { x: 0, y: 0 } });
    const id = s.m.spawn('shimeji:0000000000000001:1');
    const seen = [];
    s.until(() => {
      const f = s.frame(id);
      seen.push({ ...s.m.inspect(id), above: f.y + f.h <= top });
      return seen.at(-1).behavior === 'Hold';
    }, 2000);
    const onCeiling = seen.filter((st) => st.y === top);
    expect(onCeiling.length).toBeGreaterThan(100);
    expect(seen.at(-1)).toMatchObject({ x: side === 'left' ? 300 : 980, y: top, lookRight: side === 'left' });
    // Only in the tick of its step onto the ceiling does it still show the wall's picture.
    expect(seen.filter((st) => st.above).length).toBeLessThanOrEqual(1);
    expect(s.problems()).toEqual([]);
  });

  it('comes back from off the screen at a random x 256 px above it, and falls', () => {
    const away = `<Action Type="Move" TargetX="-500"><Animation>${pose('/a.png', '-8,0', 1)}</Animation></Action>`;
    const s = sim([pack({ at: [100, 300], body: away })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    const seen = s.run(30, () => s.m.inspect(id));
    const back = seen.findIndex((st) => st.behavior === 'Fall');
    // Wholly left of the screen once the anchor is 50 px past its left side.
    expect(seen[back - 1].x).toBeGreaterThan(-50);
    expect(seen[back].y).toBe(-256);
    expect(seen[back].x).toBeGreaterThanOrEqual(0);
    expect(seen[back].x).toBeLessThan(1280);
    expect(seen[back + 1].y).toBeGreaterThan(-256);
  });
});

describe('types', () => {
  it('plays an unsupported class in its place, reporting it once, and ends a scanning one at once', () => {
    const body = `<Action Type="Embedded" Class="${P}ScanMove"><Animation>${pose('/b.png')}</Animation></Action>
      <Action Type="Embedded" Class="${P}ThrowIE"><Animation>${pose('/b.png', '0,0', 3)}</Animation></Action>
      <Action Type="Embedded" Class="org.example.Dance" />`;
    const s = sim([pack({ body })]);
    s.m.spawn('shimeji:0000000000000001:1');
    s.m.spawn('shimeji:0000000000000001:1');
    // Three ticks of the animation; the tick that ends it still shows it.
    const images = s.run(5, () => s.m.frames().map((f) => f.image));
    expect(images).toEqual([...Array(4).fill(['c/b.png', 'c/b.png']), ['c/a.png', 'c/a.png']]);
    expect(s.problems()).toEqual(['unknown_action: ScanMove', 'unknown_action: ThrowIE', 'unknown_action: Dance']);
  });

  it('runs the instant types at start: Look, Offset, Mute', () => {
    const body = `<Action Type="Embedded" Class="${P}Look" LookRight="true" />
      <Action Type="Embedded" Class="${P}Offset" X="5" Y="-7" />
      <Action Type="Embedded" Class="${P}Mute" Sound="/purr.wav" />
      <Action Type="Embedded" Class="${P}Mute" />
      <ActionReference Name="Stand" Duration="2" />`;
    const s = sim([pack({ body })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    expect(s.m.inspect(id)).toMatchObject({ x: 405, y: 713, lookRight: true });
    expect(s.reports.filter((r) => r.type === 'mute')).toEqual([
      { type: 'mute', character: 'shimeji:0000000000000001:1', sound: '/purr.wav' },
      { type: 'mute', character: 'shimeji:0000000000000001:1', sound: null },
    ]);
  });

  it('turns for the length of its animation, and not at all when it already faces that way', () => {
    const body = `<Action Type="Embedded" Class="${P}Look" LookRight="false" />
      <Action Type="Embedded" Class="${P}Turn" LookRight="true"><Animation>${pose('/b.png', '0,0', 3)}</Animation></Action>
      <Action Type="Embedded" Class="${P}Turn" LookRight="true"><Animation>${pose('/b.png', '0,0', 3)}</Animation></Action>`;
    const s = sim([pack({ body })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    const seen = s.run(5, () => [s.m.inspect(id).behavior, s.m.inspect(id).lookRight]);
    expect(seen).toEqual([['Test', true], ['Test', true], ['Test', true], ['Rest', true], ['Rest', true]]);
  });

  it('ends a Stay by its Duration inside a sequence, and a Select runs the first child that can', () => {
    const body = `<Action Type="Select">
        <ActionReference Name="Stand" Condition="false" />
        <ActionReference Name="Walk3" TargetX="300" Duration="4" />
        <ActionReference Name="Stand" />
      </Action>
      <ActionReference Name="Stand" Duration="100" />`;
    const s = sim([pack({ body })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    const seen = s.run(106, () => s.m.inspect(id));
    expect(seen.slice(0, 5).map((st) => st.x)).toEqual([397, 394, 391, 388, 388]);
    expect(seen[103].behavior).toBe('Test');
    expect(seen[104].behavior).toBe('Rest');
  });

  it('breeds, and destroys itself at the end of its animation', () => {
    const body = `<Action Type="Embedded" Class="${P}Breed" BornX="30" BornY="0" BornBehavior="Rest"><Animation>${pose('/a.png', '0,0', 3)}</Animation></Action>
      <Action Type="Embedded" Class="${P}SelfDestruct"><Animation>${pose('/b.png', '0,0', 2)}</Animation></Action>`;
    const s = sim([pack({ body })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    const lookRight = s.m.inspect(id).lookRight;
    const seen = s.run(6, () => s.m.frames().map((f) => [f.id, f.x + 50]));
    expect(seen[2]).toEqual([[id, 400]]);
    expect(seen[3]).toEqual([[id, 400], [id + 1, lookRight ? 370 : 430]]);
    expect(seen[5]).toEqual([[id + 1, lookRight ? 370 : 430]]);
  });
});

describe('the mouse', () => {
  it('starts a hotspot\'s behaviour and keeps it while held, and drags from anywhere else', () => {
    const hotspot = '<Hotspot Shape="Rectangle" Origin="0,0" Size="50,50" Behavior="Poked" />';
    const actions = `<Action Name="Poke" Type="Stay" Duration="5"><Animation>${pose('/b.png')}${hotspot}</Animation></Action>
      <Action Name="Pokable" Type="Stay" BorderType="Floor"><Animation>${pose()}${hotspot}</Animation></Action>`;
    const behaviors = `${REST}<Behavior Name="Poked" Action="Poke" Frequency="0" />`;
    const s = sim([pack({ actions, behaviors, body: '<ActionReference Name="Pokable" />' })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    s.run(2);
    const f = s.m.frames()[0];
    // A mascot facing right mirrors the hotspot: the left half of the picture is then at its right.
    const inside = s.m.inspect(id).lookRight ? [f.x + 75, f.y + 10] : [f.x + 10, f.y + 10];
    s.cursor(...inside);
    s.m.press(id);
    expect(s.m.inspect(id).behavior).toBe('Poked');
    s.run(12);
    expect(s.m.inspect(id).behavior).toBe('Poked');
    s.m.release();
    s.run(6);
    expect(s.m.inspect(id).behavior).toBe('Rest');

    s.cursor(f.x + 50, f.y + 90);
    s.m.press(id);
    expect(s.m.inspect(id).behavior).toBe('Dragged');
  });

  it('does nothing on a press while the action is not draggable', () => {
    const s = sim([pack({ body: '<ActionReference Name="Stand" Draggable="false" />' })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    s.run(2);
    s.m.press(id);
    expect(s.m.inspect(id).behavior).toBe('Test');
  });
});

describe('a pack that misbehaves stops only its own mascot, within a bounded number of steps', () => {
  const healthy = () => pack({ id: 'shimeji:00000000000000ff:1', body: '<ActionReference Name="Stand" />' });

  function hostile(config) {
    const s = sim([config, healthy()]);
    const good = s.m.spawn('shimeji:00000000000000ff:1');
    const bad = s.m.spawn(config.id);
    s.run(5);
    expect(s.m.inspect(good)).toMatchObject({ behavior: 'Test', disposed: false });
    expect(s.m.frames().map((f) => f.id)).toEqual([good]);
    expect(s.m.inspect(bad)).toBeNull();
    return s.problems();
  }

  it.each([
    ['a parameter of the wrong kind', '<ActionReference Name="Stand" Duration="${\'abc\'}" />', 'bad_expression: Duration is the text "abc", not a number'],
    ['a condition that is not true or false', '<ActionReference Name="Stand" Condition="${null}" />', 'bad_expression: Condition is null, not true or false'],
    ['an unknown type', '<Action Type="Dance" />', 'bad_expression: action "(inline)" has an unknown type "Dance"'],
    ['a looping sequence none of whose children runs', '<Action Type="Sequence" Loop="true"><ActionReference Name="Stand" Condition="false" /></Action>', 'bad_expression: action "(inline)": none of its actions runs'],
    ['an action that refers to itself', '<ActionReference Name="Again" />', 'bad_expression: action "Again" refers to itself'],
    ['a script calling postMessage', '<ActionReference Name="Stand" Duration="${postMessage({type: \'frame\', frames: []}), 5}" />', 'bad_expression: ${postMessage({type: \'frame\', frames: []}), 5}'],
    ['a script assigning Math.random', '<ActionReference Name="Stand" Duration="${Math.random = function () { return 0; }, 5}" />', 'bad_expression: ${Math.random = function () { return 0; }, 5}'],
    ['a variable that reads itself', '<ActionReference Name="Stand" Duration="${Duration + 1}" />', 'bad_expression: ${Duration + 1}'],
  ])('%s', (_, body, problem) => {
    const actions = '<Action Name="Again" Type="Sequence"><ActionReference Name="Again" /></Action>';
    expect(hostile(pack({ body, actions }))).toEqual([problem]);
  });

  it('an action tree 60 levels deep with two references per level', () => {
    let actions = '<Action Name="L60" Type="Stay"><Animation><Pose Image="/a.png" ImageAnchor="50,100" Velocity="0,0" Duration="1" /></Animation></Action>';
    for (let i = 59; i >= 0; i--) actions += `<Action Name="L${i}" Type="Sequence"><ActionReference Name="L${i + 1}" /><ActionReference Name="L${i + 1}" /></Action>`;
    expect(hostile(pack({ body: '<ActionReference Name="L0" />', actions }))).toEqual(['bad_expression: action "Test" builds more than 1000 actions']);
  });

  it('a chain of sequences 60 levels deep, each with one child', () => {
    let actions = '<Action Name="C60" Type="Stay" Duration="3"><Animation><Pose Image="/a.png" ImageAnchor="50,100" Velocity="0,0" Duration="1" /></Animation></Action>';
    for (let i = 59; i >= 0; i--) actions += `<Action Name="C${i}" Type="Sequence"><ActionReference Name="C${i + 1}" /></Action>`;
    const s = sim([pack({ body: '<ActionReference Name="C0" />', actions })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    expect(s.run(4, () => s.m.inspect(id).behavior)).toEqual(['Test', 'Test', 'Test', 'Rest']);
  });

  it('behaviours that end as soon as they start, 257 times in a row', () => {
    const behaviors = '<Behavior Name="Stuck" Action="Walk3" TargetX="${mascot.anchor.x}" Frequency="1" Condition="${mascot.anchor.y == 720}" />';
    expect(hostile(pack({ behaviors }))).toEqual(['bad_expression: every behavior ends as soon as it starts']);
  });

  it('a huge BornCount: breeding stops at 100 living mascots', () => {
    const body = `<Action Type="Embedded" Class="${P}Breed" BornCount="2147483647" BornBehavior="Rest"><Animation>${pose('/a.png', '0,0', 2)}</Animation></Action>`;
    const s = sim([pack({ body })]);
    s.m.spawn('shimeji:0000000000000001:1');
    s.m.spawn('shimeji:0000000000000001:1');
    s.run(3);
    expect(s.m.frames()).toHaveLength(MAX_LIVING);
    // Spawning from the page is not limited.
    s.m.spawn('shimeji:0000000000000001:1');
    s.run(1);
    expect(s.m.frames()).toHaveLength(MAX_LIVING + 1);
  });

  it('children whose first behaviours build and end large actions again and again', () => {
    // Each start of "Heavy" builds 900 actions that cannot run; a parent and the children it makes
    // in one tick share one budget.
    let actions = '<Action Name="H" Type="Stay"><Animation><Pose Image="/a.png" ImageAnchor="50,100" Velocity="0,0" Duration="1" /></Animation></Action>';
    actions += `<Action Name="Heavy" Type="Sequence" Condition="false">${'<ActionReference Name="H" />'.repeat(899)}</Action>`;
    const body = `<Action Type="Embedded" Class="${P}Breed" BornCount="1000" BornBehavior="Heavy"><Animation>${pose('/a.png', '0,0', 1)}</Animation></Action>`;
    const behaviors = '<Behavior Name="Heavy" Frequency="1" Condition="#{mascot.anchor.y == 720}" />';
    const problems = hostile(pack({ body, actions, behaviors }));
    // The first child spends the tick's budget and stops; its parent, which made it, follows.
    expect(problems).toEqual(['bad_expression: action "Heavy": too many actions at once']);
  });

  it('conditions nested 250 deep', () => {
    let behaviors = '<Behavior Name="Deep" Action="Stand" Frequency="1" />';
    for (let i = 0; i < 250; i++) behaviors = `<Condition Condition="#{mascot.anchor.y == 720}">${behaviors}</Condition>`;
    const s = sim([pack({ behaviors })]);
    const id = s.m.spawn('shimeji:0000000000000001:1');
    s.run(2);
    expect(s.m.inspect(id).behavior).toBe('Deep');
  });
});

describe('breeding across packs', () => {
  it('finds a BornMascot folder in the parent\'s own pack first', () => {
    const body = `<Action Type="Embedded" Class="${P}Breed" BornMascot="Cat" BornBehavior="Rest"><Animation>${pose('/a.png', '0,0', 2)}</Animation></Action>`;
    const parent = pack({ id: 'shimeji:000000000000000a:1', body });
    const ownCat = { ...pack({ id: 'shimeji:000000000000000a:2' }), names: ['Cat'] };
    const otherCat = { ...pack({ id: 'shimeji:000000000000000b:1' }), names: ['Cat'] };
    for (const order of [[parent, ownCat, otherCat], [parent, otherCat, ownCat]]) {
      const s = sim(order);
      s.m.spawn('shimeji:000000000000000a:1');
      s.run(3);
      expect(s.m.frames().map((f) => f.character)).toEqual(['shimeji:000000000000000a:1', 'shimeji:000000000000000a:2']);
    }
    // Without a sibling of that name, another pack's folder or a character id still serves.
    const s = sim([parent, otherCat]);
    s.m.spawn('shimeji:000000000000000a:1');
    s.run(3);
    expect(s.m.frames().map((f) => f.character)).toEqual(['shimeji:000000000000000a:1', 'shimeji:000000000000000b:1']);
  });
});

describe('languages', () => {
  it('runs a Japanese pack exactly as its English twin', () => {
    const images = Object.fromEntries(['stand', 'walk', 'walk-right', 'fall'].map((n) => [`/img/${n}.png`, { w: 128, h: 128 }]));
    const run = (lang) => {
      const read = (kind) => readFileSync(new URL(`./testdata/pack-${lang}-${kind}.xml`, import.meta.url), 'utf8');
      const config = buildConfiguration({ id: `shimeji:000000000000000${lang === 'en' ? 1 : 2}:1`, actionsXml: read('actions'), behaviorsXml: read('behaviors'), images });
      expect(config.problems).toEqual([]);
      const s = sim([config]);
      for (let i = 0; i < 2; i++) s.m.spawn(config.id);
      return s.run(400, () => JSON.stringify(s.m.frames().map(({ character, ...f }) => f)));
    };
    const en = run('en');
    expect(run('ja')).toEqual(en);
    // They land, then stroll (the walking picture and its sound).
    expect(en.some((f) => f.includes('"image":"c/img/walk'))).toBe(true);
    expect(en.some((f) => f.includes('"sound":"/step.wav","volume":-5'))).toBe(true);
  });
});

describe('a climber whose way back along the ceiling is NaN', () => {
  // A pack of our own in the shape of real ones: 128 x 128 pictures, standing and wall pictures on
  // their feet, ceiling pictures hanging 80 px below their anchor. It walks to the right wall,
  // climbs it, turns onto the ceiling and crosses it leftwards towards
  // `workArea.right-Math.random*100` (a typo: NaN), where it holds on, climbs and drops as packs do.
  const PICTURES = { '/stand.png': { w: 128, h: 128 }, '/wall.png': { w: 128, h: 128 }, '/ceiling.png': { w: 128, h: 128 } };
  const at = (image, anchor, velocity = '0,0', duration = 4) =>
    `<Animation><Pose Image="/${image}.png" ImageAnchor="${anchor}" Velocity="${velocity}" Duration="${duration}" /></Animation>`;
  const stand = (velocity) => at('stand', '64,128', velocity);
  const wall = (velocity) => at('wall', '64,128', velocity);
  const ceiling = (velocity) => at('ceiling', '64,48', velocity);
  const WA = 'mascot.environment.workArea';
  const CLIMBER = {
    id: 'shimeji:00000000000000ee:1',
    images: PICTURES,
    actionsXml: `<Mascot><ActionList>
      <Action Name="Falling" Type="Embedded" Class="${P}Fall">${stand()}</Action>
      <Action Name="Held" Type="Embedded" Class="${P}Dragged">${stand()}</Action>
      <Action Name="Stand" Type="Stay" BorderType="Floor">${stand()}</Action>
      <Action Name="Walk" Type="Move" BorderType="Floor">${stand('-4,0')}</Action>
      <Action Name="GrabWall" Type="Stay" BorderType="Wall">${wall()}</Action>
      <Action Name="ClimbWall" Type="Move" BorderType="Wall">${wall('0,-4')}</Action>
      <Action Name="GrabCeiling" Type="Stay" BorderType="Ceiling">${ceiling()}</Action>
      <Action Name="ClimbCeiling" Type="Move" BorderType="Ceiling">${ceiling('-4,0')}</Action>
      <Action Name="Offset" Type="Embedded" Class="${P}Offset" />
      <Action Name="Look" Type="Embedded" Class="${P}Look" />
      <Action Name="StandUp" Type="Sequence"><ActionReference Name="Stand" Duration="\${50 + Math.random() * 50}" /></Action>
      <Action Name="WalkToTheRightWall" Type="Sequence"><ActionReference Name="Walk" TargetX="\${${WA}.right}" /></Action>
      <Action Name="HoldOntoWall" Type="Sequence"><ActionReference Name="GrabWall" Duration="\${100 + Math.random() * 100}" /></Action>
      <Action Name="ClimbAlongWall" Type="Sequence">
        <ActionReference Name="GrabWall" Duration="10" />
        <ActionReference Name="ClimbWall" TargetY="\${${WA}.top + 64}" />
        <ActionReference Name="Offset" Y="-64" />
        <ActionReference Name="Look" />
        <ActionReference Name="GrabCeiling" Duration="10" />
        <ActionReference Name="ClimbCeiling" TargetX="\${mascot.lookRight ? ${WA}.left + Math.random() * 100 : ${WA}.right-Math.random*100}" />
      </Action>
      <Action Name="HoldOntoCeiling" Type="Sequence"><ActionReference Name="GrabCeiling" Duration="\${100 + Math.random() * 100}" /></Action>
      <Action Name="ClimbAlongCeiling" Type="Sequence">
        <ActionReference Name="GrabCeiling" Duration="10" />
        <ActionReference Name="ClimbCeiling" TargetX="\${mascot.lookRight ? ${WA}.left + Math.random() * 100 : ${WA}.right-Math.random*100}" />
      </Action>
      <Action Name="FallFromCeiling" Type="Sequence"><ActionReference Name="Offset" Y="1" /><ActionReference Name="Falling" /></Action>
    </ActionList></Mascot>`,
    behaviorsXml: `<Mascot><BehaviorList>
      <Behavior Name="Fall" Action="Falling" Frequency="0" />
      <Behavior Name="Dragged" Action="Held" Frequency="0" />
      <Behavior Name="Thrown" Action="Falling" Frequency="0" />
      <Condition Condition="#{mascot.environment.floor.isOn(mascot.anchor)}">
        <Behavior Name="StandUp" Frequency="50" />
        <Behavior Name="WalkToTheRightWall" Frequency="100" />
      </Condition>
      <Condition Condition="#{mascot.environment.wall.isOn(mascot.anchor)}">
        <Behavior Name="HoldOntoWall" Frequency="100" />
        <Behavior Name="ClimbAlongWall" Frequency="100" />
      </Condition>
      <Condition Condition="#{mascot.environment.ceiling.isOn(mascot.anchor)}">
        <Behavior Name="HoldOntoCeiling" Frequency="100" />
        <Behavior Name="ClimbAlongCeiling" Frequency="100" />
        <Behavior Name="FallFromCeiling" Frequency="10" />
      </Condition>
    </BehaviorList></Mascot>`,
  };

  it('reads a number parameter whose script gives NaN as 0, as whole numbers read it', () => {
    const NAN = '${Math.random*100}';
    const walk = sim([pack({ body: `<ActionReference Name="Walk3" TargetX="${NAN}" />` })]);
    const a = walk.m.spawn('shimeji:0000000000000001:1');
    walk.until(() => walk.m.inspect(a).behavior === 'Rest', 200);
    expect(walk.m.inspect(a)).toMatchObject({ x: 0, y: 720 });

    // Held with the cursor at x 0: its feet trail the cursor from OffsetX, and are at 0.
    const config = buildConfiguration({
      id: 'shimeji:00000000000000ef:1',
      images: IMAGES,
      actionsXml: `<Mascot><ActionList>
        <Action Name="Falling" Type="Embedded" Class="${P}Fall"><Animation>${pose()}</Animation></Action>
        <Action Name="Held" Type="Embedded" Class="${P}Dragged" OffsetX="${NAN}">
          <Animation Condition="#{FootX === 0}">${pose('/b.png')}</Animation><Animation>${pose()}</Animation></Action>
        <Action Name="Flying" Type="Embedded" Class="${P}Fall"><Animation>${pose()}</Animation></Action>
        <Action Name="Stand" Type="Stay" BorderType="Floor"><Animation>${pose()}</Animation></Action></ActionList></Mascot>`,
      behaviorsXml: `<Mascot><BehaviorList>${BASE_BEHAVIORS}<Behavior Name="Rest" Action="Stand" Frequency="1" /></BehaviorList></Mascot>`,
    });
    expect(config.problems).toEqual([]);
    const held = sim([config]);
    const b = held.m.spawn(config.id);
    held.run(40);
    held.cursor(0, 300);
    held.m.press(b);
    held.run(2);
    expect(held.m.inspect(b).behavior).toBe('Dragged');
    expect(held.frame(b).image).toBe('c/b.png');
    expect(held.problems()).toEqual([]);
  });

  it.each([[0], [37], [-120]])('is never left drawn outside a work area whose top is %i', (top) => {
    const config = buildConfiguration(CLIMBER);
    expect(config.problems).toEqual([]);
    for (const seed of [1, 2, 3, 4]) {
      const s = simulate([config], seed);
      s.m.setEnvironment({ workArea: { left: 0, top, right: 1280, bottom: top + 700 }, screens: [], cursor: { x: 0, y: 0 } });
      const id = s.m.spawn(config.id);
      let outside = 0;
      let longest = 0;
      let cornered = 0;
      // Five minutes.
      s.run(7500, () => {
        const f = s.frame(id);
        const st = s.m.inspect(id);
        if (st.x <= 0 && st.y === top) cornered += 1;
        // Drawn with no more than a sliver of it in the work area.
        const inside = Math.min(f.y + f.h, top + 700) - Math.max(f.y, top);
        outside = inside < f.h / 8 || f.x + f.w <= 0 || f.x >= 1280 ? outside + 1 : 0;
        longest = Math.max(longest, outside);
      });
      // It did reach the corner the NaN leads to, and was never out of sight for more than two
      // seconds, its fall back in from above included.
      expect(cornered).toBeGreaterThan(0);
      expect(longest, `seed ${seed}`).toBeLessThanOrEqual(50);
      expect(s.problems()).toEqual([]);
    }
  });
});
