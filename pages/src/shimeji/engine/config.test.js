import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { buildConfiguration } from './config.js';
import { decodeXml } from './decode.js';
import { defaultActionsXml, defaultBehaviorsXml } from './defaults/index.js';
import { ACTION_CLASS_PREFIX, english } from './vocabulary.js';
import { readXml } from './xml.js';

const here = (name) => new URL(name, import.meta.url);
const testdata = (name) => readFileSync(here(`testdata/${name}`));
const text = (name) => testdata(name).toString('utf8');

const builtinImages = Object.fromEntries(
  Array.from({ length: 46 }, (_, i) => [`/shime${i + 1}.png`, { w: 128, h: 128 }]),
);

// A file of the given lists around the given content.
const mascot = (body) => `<Mascot>${body}</Mascot>`;
const actions = (body) => mascot(`<ActionList>${body}</ActionList>`);
const pose = (attributes = '') => `<Pose Image="/a.png" ImageAnchor="1,2" Velocity="0,0" Duration="5" ${attributes}/>`;
const action = (name, body = `<Animation>${pose()}</Animation>`, attributes = 'Type="Stay"') =>
  `<Action Name="${name}" ${attributes}>${body}</Action>`;
const required = '<Behavior Name="Fall" Frequency="0"/><Behavior Name="Dragged" Frequency="0"/><Behavior Name="Thrown" Frequency="0"/>';
const requiredActions = action('Fall') + action('Dragged') + action('Thrown');
const behaviors = (body) => mascot(`<BehaviorList>${required}${body}</BehaviorList>`);

function build(actionsXml, behaviorsXml = behaviors(''), images = { '/a.png': { w: 10, h: 20 } }) {
  return buildConfiguration({ id: 'test', actionsXml, behaviorsXml, images });
}

describe('the built-in defaults', () => {
  const config = buildConfiguration({ id: 'shimeji:builtin', actionsXml: null, behaviorsXml: null, images: builtinImages });
  const tree = readXml(defaultActionsXml).root;

  it('load without a problem: 91 actions in two lists of 29 and 62, 57 behaviours', () => {
    expect(config.problems).toEqual([]);
    expect(config.lang).toBe('en');
    expect(config.actions.size).toBe(91);
    expect(tree.children.filter((c) => c.name === 'ActionList').map((list) => list.children.length)).toEqual([29, 62]);
    expect(config.behaviors).toHaveLength(57);
  });

  it('hold the basic actions with their types and classes', () => {
    const kinds = {
      Stay: 'Stand Sit SitAndLookUp SitAndLookAtMouse SitWithLegsUp SitWithLegsDown SitAndDangleLegs Sprawl GrabCeiling GrabWall',
      Move: 'Walk Run Dash Creep ClimbCeiling ClimbWall',
      Animate: 'SitAndSpinHeadAction Bouncing Tripping',
      'Embedded Look': 'Look',
      'Embedded Offset': 'Offset',
      'Embedded FallWithIE': 'FallWithIe',
      'Embedded WalkWithIE': 'WalkWithIe RunWithIe',
      'Embedded ThrowIE': 'ThrowIe',
      'Embedded Jump': 'Jumping',
      'Embedded Fall': 'Falling',
      'Embedded Dragged': 'Pinched',
      'Embedded Regist': 'Resisting',
    };
    const first = tree.children[0].children.map((element) => element.attributes.get('Name'));
    expect(first).toHaveLength(29);
    for (const [kind, names] of Object.entries(kinds)) {
      const [type, shortClass] = kind.split(' ');
      for (const name of names.split(' ')) {
        expect(first).toContain(name);
        const def = config.actions.get(name);
        expect([name, def.type, def.className]).toEqual([name, type, shortClass ? ACTION_CLASS_PREFIX + shortClass : null]);
      }
    }
    const move = (name) => config.actions.get(name).animations[0].poses.map((p) => p.velocity[0]);
    expect(new Set(move('Walk'))).toEqual(new Set([-2]));
    expect(config.actions.get('Walk').animations[0].poses.every((p) => p.duration === 6)).toBe(true);
    expect(new Set(move('Run'))).toEqual(new Set([-4]));
    expect(new Set(move('Dash'))).toEqual(new Set([-8]));
    expect(config.actions.get('SitAndLookAtMouse').animations).toHaveLength(2);
    expect(config.actions.get('ClimbWall').animations).toHaveLength(2);
    expect(config.actions.get('Pinched').animations).toHaveLength(7);
    expect(Object.fromEntries(config.actions.get('Falling').params)).toMatchObject({ RegistanceX: '0.05', RegistanceY: '0.1', Gravity: '2' });
    expect(config.actions.get('Jumping').params.get('VelocityParam')).toBe('20');
  });

  it('breed with the listed parameters', () => {
    const breed = (name) => {
      const def = config.actions.get(name);
      return [def.className, def.params.get('BornX'), def.params.get('BornY'), def.params.get('BornBehavior')];
    };
    expect(breed('PullUpShimeji1')).toEqual([`${ACTION_CLASS_PREFIX}Breed`, '-32', '96', 'PullUp']);
    expect(breed('Divide1')).toEqual([`${ACTION_CLASS_PREFIX}Breed`, '-16', '0', 'Divided']);
    const dragged = config.actions.get('Dragged');
    expect([dragged.params.get('Loop'), dragged.children.map((c) => c.ref)]).toEqual(['true', ['Pinched', 'Resisting']]);
  });

  it('have the listed behaviours and frequencies, each starting its own action', () => {
    const frequencies = {
      0: 'ChaseMouse SitAndFaceMouse SitAndSpinHead Fall Dragged Thrown PullUp Divided SitWhileDanglingLegs LieDown',
      10: 'CrawlAlongWorkAreaFloor CrawlAlongIECeiling',
      20: 'ThrowIEFromLeft ThrowIEFromRight WalkAndThrowIEFromRight WalkAndThrowIEFromLeft',
      50: 'SplitIntoTwo FallFromWall FallFromCeiling PullUpShimeji JumpFromLeftWall JumpFromRightWall JumpFromBottomOfIE JumpOnIELeftWall JumpOnIERightWall',
      100:
        'HoldOntoWall HoldOntoCeiling WalkAlongWorkAreaFloor RunAlongWorkAreaFloor WalkLeftAlongFloorAndSit ' +
        'WalkRightAlongFloorAndSit GrabWorkAreaBottomLeftWall GrabWorkAreaBottomRightWall WalkLeftAndSit WalkRightAndSit ' +
        'WalkAndGrabBottomLeftWall WalkAndGrabBottomRightWall ClimbHalfwayAlongWall ClimbAlongWall ClimbAlongCeiling ' +
        'WalkAlongIECeiling RunAlongIECeiling SitOnTheLeftEdgeOfIE SitOnTheRightEdgeOfIE JumpFromLeftEdgeOfIE ' +
        'JumpFromRightEdgeOfIE WalkLeftAlongIEAndSit WalkRightAlongIEAndSit WalkLeftAlongIEAndJump WalkRightAlongIEAndJump ' +
        'HoldOntoIEWall ClimbIEWall ClimbIEBottom GrabIEBottomLeftWall GrabIEBottomRightWall',
      200: 'StandUp SitDown',
    };
    const expected = Object.entries(frequencies).flatMap(([f, names]) => names.split(' ').map((n) => [n, Number(f)]));
    expect(expected).toHaveLength(57);
    const actual = config.behaviors.map((b) => [b.name, b.frequency]);
    expect(new Map(actual)).toEqual(new Map(expected));
    for (const behavior of config.behaviors) {
      expect(behavior.action).toBe(behavior.name);
      expect([behavior.name, behavior.next, behavior.additive]).toEqual([behavior.name, [], true]);
    }
    const second = tree.children[1].children.map((element) => element.attributes.get('Name'));
    expect(second).toHaveLength(62);
    expect(second.filter((n) => !new Map(actual).has(n)).sort()).toEqual(
      ['DashIeCeilingLeftEdgeFromJump', 'DashIeCeilingRightEdgeFromJump', 'Divide1', 'PullUpShimeji1', 'PullUpShimeji2'],
    );
  });

  it('limit breeding to fewer than 50 mascots and read the environment by its names', () => {
    const conditions = (name) => config.behaviors.find((b) => b.name === name).conditions;
    expect(conditions('SplitIntoTwo')).toEqual([expect.stringContaining('floor.isOn(mascot.anchor)'), '#{mascot.totalCount < 50}']);
    expect(conditions('PullUpShimeji')).toEqual([expect.stringContaining('workArea.bottomBorder.isOn'), '#{mascot.totalCount < 50}']);
    expect(conditions('FallFromWall')).toEqual(['#{mascot.environment.wall.isOn(mascot.anchor)}', '#{!mascot.environment.floor.isOn(mascot.anchor)}']);
    expect(conditions('HoldOntoCeiling')).toEqual(['#{mascot.environment.ceiling.isOn(mascot.anchor)}']);
    expect(conditions('Fall')).toEqual([]);
  });

  it('draw every pose from the 46 pictures, anchored as the pose table says', () => {
    const table = JSON.parse(readFileSync(here('../../../../shimeji/poses.json'), 'utf8')).frames;
    const anchors = new Map(table.map((row) => [`c/shime${row.frame}.png`, row.anchor]));
    const used = new Set();
    const visit = (def) => {
      for (const animation of def.animations) {
        for (const p of animation.poses) {
          const entry = config.images.get(p.image);
          expect(entry.left.key, p.image).toBe(p.image);
          expect(entry.anchor, p.image).toEqual(anchors.get(p.image));
          used.add(p.image);
        }
      }
      for (const child of def.children) if (child.inline) visit(child.inline);
    };
    for (const def of config.actions.values()) visit(def);
    expect(used.size).toBe(46);
  });
});

describe('one pack in English, in Japanese, and in Shift_JIS', () => {
  // Every name of the format in its English form, so that the three builds can be compared.
  const inEnglish = (lang, value) => {
    if (typeof value === 'string') return lang === 'ja' ? (english('ja', value) ?? value) : value;
    if (value instanceof Map) return new Map([...value].map(([k, v]) => [inEnglish(lang, k), inEnglish(lang, v)]));
    if (Array.isArray(value)) return value.map((v) => inEnglish(lang, v));
    if (value && typeof value === 'object') {
      return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, k === 'lang' ? 'any' : inEnglish(lang, v)]));
    }
    return value;
  };
  const images = {
    '/img/stand.png': { w: 128, h: 128 },
    '/img/walk.png': { w: 120, h: 128 },
    '/img/walk-right.png': { w: 124, h: 128 },
    '/img/fall.png': { w: 128, h: 128 },
  };
  const pack = (actionsXml, behaviorsXml) => buildConfiguration({ id: 'p', actionsXml, behaviorsXml, images });

  const en = pack(text('pack-en-actions.xml'), text('pack-en-behaviors.xml'));
  const ja = pack(text('pack-ja-actions.xml'), text('pack-ja-behaviors.xml'));
  const sjis = pack(decodeXml(testdata('pack-ja-actions.sjis.xml')), decodeXml(testdata('pack-ja-behaviors.sjis.xml')));

  it('builds equal configurations', () => {
    expect(en.problems).toEqual([]);
    expect([ja.lang, ja.problems]).toEqual(['ja', []]);
    expect(inEnglish('ja', ja)).toEqual(inEnglish('en', en));
    expect(sjis).toEqual(ja);
  });

  it('reads every part of the pack', () => {
    const walk = en.actions.get('Walk');
    expect(walk.animations).toEqual([
      {
        condition: '#{mascot.anchor.x > 0}',
        turn: false,
        poses: [{ image: 'c/img/walk.png|c/img/walk-right.png', velocity: [-2, 0], duration: 6, sound: '/step.wav', volume: -5 }],
        hotspots: [{ shape: 'ellipse', origin: [32, 0], size: [64, 48], behavior: 'Stroll' }],
      },
    ]);
    expect(en.images.get('c/img/walk.png|c/img/walk-right.png')).toEqual({
      left: { key: 'c/img/walk.png', w: 120, h: 128 },
      right: { key: 'c/img/walk-right.png', w: 124, h: 128 },
      anchor: [64, 128],
      leftSize: { w: 120, h: 128 },
      rightSize: { w: 124, h: 128 },
    });
    const fall = en.actions.get('Fall');
    expect(fall.children[0]).toEqual({ ref: 'Falling', params: new Map([['Name', 'Falling'], ['InitialVX', '0']]) });
    expect(fall.children[1].inline).toMatchObject({ name: null, type: 'Select', lang: 'en' });
    expect(en.constants).toEqual(new Map([['Limit', '50']]));
    expect(en.behaviors.at(-1)).toEqual({
      name: 'Stroll',
      action: 'Walk',
      frequency: 100,
      conditions: ['#{mascot.environment.floor.isOn(mascot.anchor)}', '#{mascot.totalCount < 3}'],
      params: new Map([['TargetX', '300']]),
      additive: false,
      next: [{ name: 'Stroll', action: 'Stroll', frequency: 1, conditions: [], params: new Map(), additive: true, next: [] }],
    });
  });

  it('reads each action in its own file\'s language and asks for the behaviours in the last one\'s', () => {
    const mixed = pack(text('pack-en-actions.xml'), text('pack-ja-behaviors.xml'));
    expect(mixed.problems).toEqual([]);
    expect(mixed.lang).toBe('ja');
    expect(mixed.actions.get('Walk').lang).toBe('en');
    const noThrown = pack(text('pack-en-actions.xml'), text('pack-ja-behaviors.xml').replace('投げられる', 'Thrown'));
    expect(noThrown.problems).toEqual(['there is no "投げられる" behavior, which Shimeji-ee requires']);
  });
});

describe('problems, in the order found', () => {
  it('reports the validator\'s findings in order', () => {
    const config = build(
      actions(
        action('Walk', '<ActionReference Name="Nowhere"/><Animation/>', 'Type="Sequence"') +
          action('Walk', '', 'Type="Move"') +
          '<Action Type="Stay"/>' +
          action('Stand'),
      ),
      mascot(
        '<BehaviorList><Behavior Name="Stroll" Action="Walk" Frequency="abc"/><Behavior Name="Ghost" Frequency="1"/>' +
          '<Behavior Name="Stroll" Action="Stand" Frequency="5"/></BehaviorList><Constant Value="1"/>',
      ),
    );
    expect(config.problems).toEqual([
      'action "Walk" is defined twice (the first one is used)',
      'an action has no name',
      'a Constant has no Name',
      'behavior "Stroll" has no usable Frequency ("abc"), treated as 0',
      'action "Walk" refers to action "Nowhere", which doesn\'t exist',
      'action "Walk" has an animation without poses',
      'behavior "Ghost" uses action "Ghost", which doesn\'t exist',
      'there is no "Fall" behavior, which Shimeji-ee requires',
      'there is no "Dragged" behavior, which Shimeji-ee requires',
      'there is no "Thrown" behavior, which Shimeji-ee requires',
    ]);
    expect([...config.actions.keys()]).toEqual(['Walk', 'Stand']);
    expect(config.actions.get('Walk').type).toBe('Sequence');
    // The second Stroll replaced the first at its place.
    expect(config.behaviors.map((b) => [b.name, b.action, b.frequency])).toEqual([['Stroll', 'Stand', 5], ['Ghost', 'Ghost', 1]]);
  });

  it.each([
    ['an image without an anchor', pose().replace('ImageAnchor="1,2" ', ''), 'action "A": no ImageAnchor'],
    ['a bad anchor', pose().replace('1,2', '1;2'), 'action "A": "1;2" isn\'t a pair of whole numbers'],
    ['no velocity', pose().replace('Velocity="0,0" ', ''), 'action "A": no Velocity'],
    ['no duration', pose().replace('Duration="5" ', ''), 'action "A": missing number'],
    ['a fractional duration', pose().replace('"5"', '"2.5"'), 'action "A": "2.5" isn\'t a whole number'],
    ['a volume that is no number', pose('Sound="a.wav" Volume="loud"'), 'action "A": Volume "loud" isn\'t a number'],
    ['a hotspot of another shape', '<Hotspot Shape="Star" Origin="0,0" Size="1,1"/>', 'action "A": hotspot shape "Star" isn\'t Rectangle or Ellipse'],
    ['a hotspot without a size', '<Hotspot Shape="RECTANGLE" Origin="0,0"/>', 'action "A": no Size'],
  ])('drops an action with %s', (_, content, message) => {
    const config = build(actions(requiredActions + action('A', `<Animation>${content}</Animation>`)), behaviors(''));
    expect(config.problems).toEqual([message]);
    expect(config.actions.has('A')).toBe(false);
  });

  it('names an unnamed action with an error, and drops an action whose inline child errs', () => {
    const config = build(
      actions(requiredActions + '<Action Type="Stay"><Animation><Pose/></Animation></Action>' +
        action('B', `<Action Type="Stay"><Animation>${pose().replace('1,2', 'x')}</Animation></Action>`, 'Type="Sequence"')),
      behaviors(''),
    );
    expect(config.problems).toEqual(['action "(unnamed)": no Velocity', 'action "B": "x" isn\'t a pair of whole numbers']);
  });

  it('tells a file that does not read by its label, and still uses the other and the defaults', () => {
    const noActions = build('<Mascot>', null);
    expect(noActions.problems[0]).toBe('actions (given): <Mascot> is never closed');
    expect(noActions.problems[1]).toBe('behavior "ChaseMouse" uses action "ChaseMouse", which doesn\'t exist');
    expect(noActions.behaviors).toHaveLength(57);
    const config = build(null, '<a>\n</b>', builtinImages);
    expect(config.problems).toEqual([
      'behaviors (given): </b> closes <a> (line 2)',
      'there is no "Fall" behavior, which Shimeji-ee requires',
      'there is no "Dragged" behavior, which Shimeji-ee requires',
      'there is no "Thrown" behavior, which Shimeji-ee requires',
    ]);
    expect(config.actions.size).toBe(91);
    expect(buildConfiguration({ id: 'x', actionsXml: '', behaviorsXml: null, images: builtinImages }).problems[0]).toBe(
      'actions (given): expected one root element, found 0',
    );
  });

  it('reports text that could not be decoded once per file and reads the rest', () => {
    const config = build(actions(requiredActions).replace('<Mascot>', '<Mascot n="\uFFFD\uFFFD">'), behaviors('<!-- \uFFFD -->'));
    expect(config.problems).toEqual([
      'actions (given): the file is neither valid UTF-8 nor in its declared encoding; unreadable characters were replaced',
      'behaviors (given): the file is neither valid UTF-8 nor in its declared encoding; unreadable characters were replaced',
    ]);
    expect(config.actions.size).toBe(3);
  });
});

describe('pictures', () => {
  const lookup = (attributes, images) => {
    const config = build(
      actions(requiredActions + action('A', `<Animation><Pose ${attributes} Velocity="0,0" Duration="1"/></Animation>`)),
      behaviors(''),
      images,
    );
    const key = config.actions.get('A').animations[0].poses[0].image;
    return { key, entry: config.images.get(key), problems: config.problems };
  };

  it('are found by normalised path, ignoring case', () => {
    const images = { '/a.png': { w: 1, h: 1 }, '/Img/Shime1.PNG': { w: 7, h: 9 } };
    for (const path of ['\\img\\shime1.png', 'img/./x/../SHIME1.png', '//img//shime1.png']) {
      const { key, entry, problems } = lookup(`Image="${path}" ImageAnchor="3,4"`, images);
      expect([key, problems]).toEqual(['c/Img/Shime1.PNG', []]);
      expect(entry).toEqual({ left: { key, w: 7, h: 9 }, right: null, anchor: [3, 4], leftSize: { w: 7, h: 9 }, rightSize: { w: 7, h: 9 } });
    }
  });

  it('report a missing picture, and an ImageRight without a leading slash as missing', () => {
    const images = { '/a.png': { w: 5, h: 6 }, '/shime2.png': { w: 8, h: 8 } };
    expect(lookup('Image="/gone.png" ImageAnchor="0,0"', images)).toEqual({
      key: 'c/gone.png',
      entry: { left: null, right: null, anchor: [0, 0], leftSize: { w: 0, h: 0 }, rightSize: { w: 0, h: 0 } },
      problems: ['image c/gone.png is missing'],
    });
    const right = lookup('Image="/a.png" ImageRight="shime2.png" ImageAnchor="0,0"', images);
    expect([right.key, right.entry.right, right.entry.rightSize, right.problems]).toEqual([
      'c/a.png|cshime2.png', null, { w: 5, h: 6 }, ['image cshime2.png is missing'],
    ]);
  });

  it('key a pose with only a right picture by it, and one without pictures by nothing', () => {
    const images = { '/a.png': { w: 1, h: 1 }, '/r.png': { w: 5, h: 6 } };
    const only = lookup('ImageRight="/r.png" ImageAnchor="1,1"', images);
    expect([only.key, only.entry.left, only.entry.right, only.problems]).toEqual(['|/r.png', null, { key: 'c/r.png', w: 5, h: 6 }, []]);
    expect(lookup('', images)).toEqual({ key: '', entry: undefined, problems: [] });
  });

  it('keep the entry of the first pose that uses a key', () => {
    const config = build(
      actions(requiredActions + action('A', `<Animation>${pose()}${pose().replace('1,2', '9,9')}</Animation>`)),
      behaviors(''),
    );
    expect(config.images.get('c/a.png').anchor).toEqual([1, 2]);
  });
});

describe('behaviour lists', () => {
  it('nest conditions, collect follow-ups, and keep only the parameters', () => {
    const config = build(
      actions(requiredActions + action('Walk')),
      behaviors(
        '<Condition Condition="#{a}"><Condition><Condition Condition="#{b}">' +
          '<Behavior Name="Go" Action="Walk" Frequency="3" Hidden="true" Toggleable="false" Condition="#{c}" TargetX="5">' +
          '<NextBehaviorList Add="false"><BehaviorReference Name="Fall" Frequency="1"/></NextBehaviorList>' +
          '<NextBehaviorList Add="true"><Condition Condition="#{d}"><BehaviorReference Name="Walk" Frequency="x" BornX="1"/></Condition></NextBehaviorList>' +
          '</Behavior></Condition></Condition></Condition>',
      ),
    );
    expect(config.problems).toEqual(['behavior "Walk" has no usable Frequency ("x"), treated as 0']);
    const go = config.behaviors.at(-1);
    expect([go.conditions, go.params, go.additive]).toEqual([['#{a}', '#{b}', '#{c}'], new Map([['TargetX', '5']]), true]);
    expect(go.next.map((n) => [n.name, n.frequency, n.conditions, n.params])).toEqual([
      ['Fall', 1, [], new Map()],
      ['Walk', 0, ['#{d}'], new Map([['BornX', '1']])],
    ]);
  });
});
