import { afterEach, describe, expect, it } from 'vitest';
import { TICK_MS, createWorker } from './worker.js';
import { runWorker } from './workerMain.js';

// A clock whose timers run only when the test moves time on.
function fakeClock() {
  let time = 1000;
  let timers = [];
  let ids = 0;
  let fired = 0;
  return {
    now: () => time,
    /** How many timers have run: the task that runs now. */
    task: () => fired,
    setTimeout: (fn, ms) => {
      ids += 1;
      timers.push({ id: ids, at: time + Math.max(0, ms), fn });
      return ids;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
    advance(ms) {
      const end = time + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at || a.id - b.id);
        const next = timers[0];
        if (!next || next.at > end) break;
        timers.shift();
        time = next.at;
        fired += 1;
        next.fn();
      }
      time = end;
    },
    pending: () => timers.length,
  };
}

// A stand-in for the mascot manager: records what the worker asks of it.
function managerDouble() {
  const manager = {
    calls: [],
    characters: new Map(),
    ticks: 0,
    next: 1,
    env: null,
    loading(id) {
      manager.calls.push(['loading', id]);
    },
    register(config, id, names) {
      manager.characters.set(id, { config, names });
    },
    setEnvironment(env) {
      manager.env = env;
    },
    spawn(id) {
      if (!manager.characters.has(id)) throw new Error(`no character "${id}" in this world`);
      manager.calls.push(['spawn', id, manager.env]);
      return manager.next++;
    },
    turns: ['c'],
    beginTick() {
      manager.ticks += 1;
      manager.calls.push(['begin']);
      return manager.turns;
    },
    tickCharacter(id) {
      manager.calls.push(['turn', id]);
    },
    endTick() {
      manager.calls.push(['end']);
    },
    frames() {
      return [{ id: 1, character: 'c', image: 'c/shime1.png', x: manager.ticks, y: 0, w: 128, h: 128, mirror: false }];
    },
    press(id) {
      manager.calls.push(['press', id, manager.env]);
    },
    release() {
      manager.calls.push(['release', manager.env]);
    },
    remove(id) {
      manager.calls.push(['remove', id]);
    },
    running: null,
  };
  const create = (options) => {
    manager.options = options;
    return manager;
  };
  return { manager, create };
}

// A pack whose actions file has seven problems.
const sevenProblems = `<Mascot><ActionList>${Array.from(
  { length: 7 },
  (_, i) => `<Action Name="A${i}" Type="Stay"><Animation><Pose Image="/none${i}.png" ImageAnchor="0,0" Velocity="0,0" Duration="1"/></Animation></Action>`,
).join('')}</ActionList></Mascot>`;
const loadMessage = {
  type: 'load',
  character: { id: 'shimeji:1', name: 'One', actionsXml: sevenProblems, behaviorsXml: null, images: {}, names: ['One'] },
};

function engine(build = undefined) {
  const clock = fakeClock();
  const sent = [];
  const { manager, create } = managerDouble();
  const worker = createWorker({
    post: (m) => sent.push(m),
    now: clock.now,
    setTimer: clock.setTimeout,
    clearTimer: clock.clearTimeout,
    random: () => 0.5,
    createManager: create,
    build,
  });
  const of = (type) => sent.filter((m) => m.type === type);
  return { clock, sent, manager, worker, of };
}

describe('the worker protocol', () => {
  it('answers "load" with "loaded" and the first five problems, and registers the character', () => {
    const { worker, manager, of } = engine();
    worker.handle(loadMessage);
    expect(of('loaded')).toEqual([
      { type: 'loaded', character: 'shimeji:1', problems: Array.from({ length: 5 }, (_, i) => `image c/none${i}.png is missing`) },
    ]);
    const registered = manager.characters.get('shimeji:1');
    expect(registered.names).toEqual(['One']);
    expect(registered.config.actions.size).toBe(7);
    expect(registered.config.problems.slice(5, 7)).toEqual(['image c/none5.png is missing', 'image c/none6.png is missing']);
  });

  it('spawns, presses and releases on the last environment, and sends nothing for an unknown character', () => {
    const { worker, manager, of } = engine();
    worker.handle(loadMessage);
    worker.handle({ type: 'spawn', character: 'nobody' });
    const env = { type: 'env', workArea: { left: 0, top: 0, right: 800, bottom: 600 }, screens: [], cursor: { x: 5, y: 6 } };
    worker.handle(env);
    worker.handle({ type: 'spawn', character: 'shimeji:1' });
    worker.handle({ type: 'press', mascot: 1 });
    worker.handle({ type: 'env', ...env, cursor: { x: 50, y: 'x' } });
    worker.handle({ type: 'release' });
    worker.handle({ type: 'remove', mascot: 1 });
    worker.handle({ type: 'env', workArea: null });
    worker.handle({ type: 'teleport' });
    worker.handle(null);
    expect(of('spawned')).toEqual([{ type: 'spawned', character: 'shimeji:1', mascot: 1 }]);
    const first = { workArea: env.workArea, screens: [], cursor: { x: 5, y: 6 } };
    expect(manager.calls).toEqual([
      ['loading', 'shimeji:1'],
      ['spawn', 'shimeji:1', first],
      ['press', 1, first],
      ['release', { ...first, cursor: { x: 50, y: 0 } }],
      ['remove', 1],
    ]);
  });

  it('passes the manager\'s messages on, each distinct problem once', () => {
    const { manager, sent } = engine();
    const { report } = manager.options;
    report({ type: 'problem', key: 'u:a.b.ThrowIE', reason: 'unknown_action', detail: 'ThrowIE' });
    report({ type: 'problem', key: 'u:a.b.ThrowIE', reason: 'unknown_action', detail: 'ThrowIE' });
    report({ type: 'problem', reason: 'bad_expression', detail: 'x'.repeat(150) });
    report({ type: 'problem', reason: 'bad_expression', detail: 'x'.repeat(150) });
    report({ type: 'mute', character: 'c', sound: null });
    report({ type: 'running', character: 'c' });
    report({ type: 'alive' });
    report({ type: 'frame' });
    expect(sent).toEqual([
      { type: 'problem', reason: 'unknown_action', detail: 'ThrowIE' },
      { type: 'problem', reason: 'bad_expression', detail: 'x'.repeat(100) },
      { type: 'mute', character: 'c', sound: null },
      { type: 'running', character: 'c' },
      { type: 'alive' },
    ]);
    expect(manager.options.now).toBeTypeOf('function');
  });

  it('says it is busy before it builds a configuration, from values read before it said so', () => {
    const order = [];
    const { worker, sent } = engine((input) => {
      order.push(['build', sent.at(-1), input]);
      return { problems: [] };
    });
    // Whatever the message holds is read before "busy"; the build gets plain values only.
    const images = {
      get '/a.png'() {
        order.push(['read', sent.at(-1)?.type]);
        return { w: 3, h: { valueOf: () => 4 } };
      },
      '/b.png': 7,
    };
    worker.handle({ type: 'load', character: { ...loadMessage.character, images } });
    expect(order).toEqual([
      ['read', undefined],
      ['build', { type: 'busy' }, { id: 'shimeji:1', actionsXml: sevenProblems, behaviorsXml: null, images: { '/a.png': { w: 3, h: 0 }, '/b.png': { w: 0, h: 0 } } }],
    ]);
    expect(sent.slice(-2)).toEqual([{ type: 'busy' }, { type: 'loaded', character: 'shimeji:1', problems: [] }]);
  });

  it('ticks every 40 ms while running, applying the environment first', () => {
    const { clock, manager, of, worker } = engine();
    clock.advance(TICK_MS - 1);
    expect(of('frame')).toEqual([]);
    clock.advance(1);
    expect(of('frame')).toEqual([{ type: 'frame', tick: 1, frames: [expect.objectContaining({ id: 1, x: 1 })] }]);
    expect(manager.env.workArea).toEqual({ left: 0, top: 0, right: 1280, bottom: 720 });
    clock.advance(10 * TICK_MS);
    expect(of('frame').map((m) => m.tick)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);

    worker.handle({ type: 'run', running: false });
    clock.advance(1000);
    expect([of('frame').length, manager.ticks, clock.pending()]).toEqual([11, 11, 0]);
    worker.handle({ type: 'run', running: true });
    worker.handle({ type: 'run', running: true });
    clock.advance(TICK_MS);
    expect(of('frame').map((m) => m.tick).slice(-2)).toEqual([11, 12]);
    expect(clock.pending()).toBe(1);
  });

  it('gives each character\'s turn a task of its own, the turns straight one after another', () => {
    const { clock, manager, of, worker } = engine();
    manager.turns = ['a', 'b', 'c'];
    const seen = [];
    for (const name of ['beginTick', 'tickCharacter', 'endTick']) {
      const call = manager[name];
      manager[name] = (...args) => {
        seen.push([clock.task(), clock.now(), name, ...args]);
        return call(...args);
      };
    }
    clock.advance(TICK_MS);
    expect(seen).toEqual([
      [1, 1040, 'beginTick'],
      [1, 1040, 'tickCharacter', 'a'],
      [2, 1040, 'tickCharacter', 'b'],
      [3, 1040, 'tickCharacter', 'c'],
      [3, 1040, 'endTick'],
    ]);
    expect(of('frame').map((m) => m.tick)).toEqual([1]);
    expect(clock.pending()).toBe(1);

    // Stopped between two turns: the rest of that tick is dropped, and the next starts afresh.
    seen.length = 0;
    manager.turns = ['a', 'b'];
    const turn = manager.tickCharacter;
    manager.tickCharacter = (id) => {
      turn(id);
      if (id === 'a') worker.handle({ type: 'run', running: false });
    };
    clock.advance(TICK_MS);
    expect(seen.map(([, , name, id]) => [name, id])).toEqual([['beginTick', undefined], ['tickCharacter', 'a']]);
    expect([of('frame').length, clock.pending()]).toEqual([1, 0]);
    manager.tickCharacter = turn;
    worker.handle({ type: 'run', running: true });
    clock.advance(TICK_MS);
    expect(seen.slice(2).map(([, , name, id]) => [name, id])).toEqual([
      ['beginTick', undefined], ['tickCharacter', 'a'], ['tickCharacter', 'b'], ['endTick', undefined],
    ]);
    expect(of('frame').map((m) => m.tick)).toEqual([1, 2]);
  });

  it('keeps ticking when the manager fails, reporting the failure once', () => {
    const { clock, manager, of } = engine();
    manager.beginTick = () => {
      throw new Error('broken');
    };
    clock.advance(3 * TICK_MS);
    expect(of('frame')).toHaveLength(3);
    expect(of('problem')).toEqual([{ type: 'problem', reason: 'bad_expression', detail: 'broken' }]);
  });
});

describe('the worker adapter', () => {
  const open = [];
  afterEach(() => {
    for (const port of open.splice(0)) port.close();
  });

  // Port messages arrive on later turns of the event loop.
  const until = async (test) => {
    for (let i = 0; i < 400 && !test(); i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
  };

  it('takes the page\'s messages from its port, answers "load" with "loaded" and sends a frame every 40 ms', async () => {
    const clock = fakeClock();
    const { create } = managerDouble();
    let hardened = 0;
    // What the worker's own postMessage sends reaches the page; it goes out of the scripts' reach.
    const received = [];
    const scope = {
      setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout,
      performance: { now: clock.now },
      onmessage: null,
      postMessage(message) {
        if (this !== scope) throw new TypeError('Illegal invocation');
        received.push(structuredClone(message));
      },
    };
    runWorker(scope, { createManager: create, harden: () => (hardened += 1) });
    expect(hardened).toBe(1);
    expect(scope.postMessage).toBeUndefined();

    // Anything before the port, or without one, is ignored.
    scope.onmessage({ data: loadMessage, ports: [] });
    const channel = new MessageChannel();
    open.push(channel.port1, channel.port2);
    scope.onmessage({ data: { type: 'connect' }, ports: [channel.port2] });
    expect(scope.onmessage).toBeNull();

    const onPort = [];
    channel.port1.onmessage = (event) => onPort.push(event.data);
    channel.port1.postMessage(loadMessage);
    await until(() => received.length >= 2);
    expect(received).toEqual([
      { type: 'busy' },
      { type: 'loaded', character: 'shimeji:1', problems: Array.from({ length: 5 }, (_, i) => `image c/none${i}.png is missing`) },
    ]);

    clock.advance(3 * TICK_MS);
    await until(() => received.length >= 5);
    expect(received.slice(2).map((m) => [m.type, m.tick])).toEqual([['frame', 1], ['frame', 2], ['frame', 3]]);
    expect(onPort).toEqual([]);
  });
});
