// The overlay page with the real engine behind it, on one fake clock: the worker's own long work
// (building a large pack's configuration, building its actions) keeps it silent for seconds, and
// that is no stall; a script that runs on is, and so is code a script left for later.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import engineSource from 'virtual:shimeji-engine';
import { createManager } from './engine/manager.js';
import { startWorkerRealm } from './engine/testdata/workerRealm.js';
import { createWorker } from './engine/worker.js';
import { GIVE_UP_MS, createOverlay } from './overlay.js';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const POSE = '<Animation><Pose Image="/a.png" ImageAnchor="32,64" Velocity="0,0" Duration="1" /></Animation>';

/** A pack character whose behaviour "Stand" runs the action `stand` defines. */
function character(name, stand) {
  const actions = `<Mascot><ActionList>
    <Action Name="Falling" Type="Embedded" Class="com.group_finity.mascot.action.Fall">${POSE}</Action>
    <Action Name="Still" Type="Stay">${POSE}</Action>
    ${stand}
  </ActionList></Mascot>`;
  const behaviors = `<Mascot><BehaviorList><Behavior Name="Fall" Action="Falling" Frequency="0" />
    <Behavior Name="Dragged" Action="Still" Frequency="0" /><Behavior Name="Thrown" Action="Falling" Frequency="0" />
    <Behavior Name="Stand" Frequency="1" /></BehaviorList></Mascot>`;
  const b64 = (text) => Buffer.from(text).toString('base64');
  return { name, set: name, actions: b64(actions), behaviors: b64(behaviors), images: { '/a.png': PNG }, sounds: {}, siblings: {} };
}

// An action tree of 900 actions: building it is long work of the engine's own.
const BIG = `<Action Name="Stand" Type="Sequence" Loop="true">${'<ActionReference Name="Still" Duration="1" />'.repeat(900)}</Action>`;
// Stands that never end: one calm, one whose script runs every tick.
const CALM = `<Action Name="Stand" Type="Stay">${POSE}</Action>`;
const SCRIPTED = `<Action Name="Stand" Type="Stay" Condition="#{Math.random() >= 0}">${POSE}</Action>`;

/**
 * The worker's thread: its tasks (messages from the page, its timers) run one at a time, and while
 * it works on one, the others wait. `work(ms)` is the worker busy without a break: time passes for
 * the page, which goes on checking and receiving what the worker said before.
 */
function workerThread() {
  let blocked = false;
  let waiting = [];
  const run = (fn) => {
    if (blocked) waiting.push(fn);
    else fn();
  };
  return {
    task: (fn, ms = 0) => setTimeout(() => run(fn), ms),
    work(ms) {
      blocked = true;
      vi.advanceTimersByTime(ms);
      blocked = false;
      const later = waiting;
      waiting = [];
      for (const fn of later) setTimeout(() => run(fn), 0);
    },
  };
}

/**
 * The page's copy of the engine (the source it carries) in a realm laid out as WebKit's worker
 * scope, on the worker's thread: its timers are tasks of that thread, and microtasks run after each
 * task, as in the browser. Pack scripts may call `Math.stall(ms)`: the worker stuck for that long.
 */
function realmEngine(thread) {
  return ({ message }) => {
    let ended = false;
    const realm = startWorkerRealm(engineSource, {
      clock: {
        now: () => Date.now(),
        setTimeout: (fn, ms) => thread.task(() => !ended && fn(), ms),
        clearTimeout: (timer) => clearTimeout(timer),
      },
      post: (m) => setTimeout(() => !ended && message(m), 0),
      stall: (ms) => thread.work(ms),
    });
    return {
      post: (m) => {
        const copy = structuredClone(m);
        thread.task(() => !ended && realm.send(copy));
      },
      terminate: () => {
        ended = true;
      },
    };
  };
}

/**
 * The page, the real engine and a fake back end. `slow` makes the worker's work slow:
 * `register` ms to register a built configuration, `clock` ms for every reading of the engine's
 * clock, and `script` ms for the next random number once `state.scriptStalls` is set. With
 * `realm`, the engine is the page's own copy of it in a worker's realm instead.
 */
function makePage(characters, out, slow = {}, { realm = false } = {}) {
  const calls = [];
  const bubbles = [];
  const state = { out: [...out], scriptStalls: false };
  const thread = workerThread();
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === 'shimeji_out') return [...state.out];
    if (name === 'shimeji_character') {
      if (!characters[args.id]) throw 'no such shimeji';
      return characters[args.id];
    }
    if (name === 'shimeji_put_away') state.out.splice(state.out.indexOf(args.id), 1);
    return null;
  };
  const view = {
    viewport: () => ({ width: 1280, height: 800 }),
    ratio: () => 1,
    openMenu: () => ({ size: () => ({ width: 1, height: 1 }), place() {}, rect: () => ({ x: 0, y: 0, width: 1, height: 1 }), remove() {} }),
    showBubble(text) {
      const bubble = { text, removed: false };
      bubbles.push(bubble);
      return { width: () => 7 * text.length, place() {}, remove: () => (bubble.removed = true) };
    },
    capture() {},
    releaseCapture() {},
  };
  const startEngine = ({ message }) => {
    let ended = false;
    const slowManager = (options) => {
      const manager = createManager({
        ...options,
        random: () => {
          if (state.scriptStalls) {
            state.scriptStalls = false;
            thread.work(slow.script ?? 0);
          }
          return 0.5;
        },
        now: () => {
          if (slow.clock) thread.work(slow.clock);
          return Date.now();
        },
      });
      const register = manager.register;
      manager.register = (...args) => {
        if (slow.register) thread.work(slow.register);
        return register(...args);
      };
      return manager;
    };
    const worker = createWorker({
      post: (m) => {
        const copy = structuredClone(m);
        setTimeout(() => !ended && message(copy), 0);
      },
      now: () => Date.now(),
      setTimer: (fn, ms) => thread.task(() => !ended && fn(), ms),
      clearTimer: (timer) => clearTimeout(timer),
      random: () => 0.5,
      createManager: slowManager,
    });
    return {
      post: (m) => {
        const copy = structuredClone(m);
        thread.task(() => !ended && worker.handle(copy));
      },
      terminate: () => {
        ended = true;
        worker.stop();
      },
    };
  };
  const page = createOverlay({
    invoke,
    send: (name, args) => calls.push([name, args]),
    listen: async () => () => {},
    view,
    startEngine: realm ? realmEngine(thread) : startEngine,
    measure: async () => ({ w: 64, h: 64 }),
    visible: () => true,
    now: () => Date.now(),
    requestFrame: (callback) => setTimeout(callback, 16),
  });
  const called = (name) => calls.filter(([n]) => n === name).map(([, args]) => args);
  const drawn = () => called('shimeji_sprites').at(-1)?.sprites.map((s) => s[1]) ?? [];
  return { page, state, called, drawn, bubbles };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the page and a busy engine', () => {
  it('takes neither a long configuration build nor a long action build for a stall', async () => {
    const t = makePage({ 'p:big': character('Big', BIG) }, ['p:big'], { register: 5000, clock: 5 });
    await t.page.start();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.called('shimeji_problem')).toEqual([]);
    expect(t.page.inspect()).toMatchObject({ worker: true, gaveUp: false, quarantined: [], spawned: [1] });
    expect(t.drawn()).toEqual(['p:big']);
    expect(t.bubbles).toEqual([]);
  });

  it('takes a script that runs on for a stall, names its character and puts it away', async () => {
    const t = makePage({ 'p:hang': character('Hang', SCRIPTED), 'p:calm': character('Calm', CALM) }, ['p:calm', 'p:hang'], { script: 5000 });
    await t.page.start();
    // Fallen in and landed: from now on both stand for ever, and only the script draws random numbers.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.drawn()).toEqual(['p:calm', 'p:hang']);
    t.state.scriptStalls = true;
    await vi.advanceTimersByTimeAsync(8000);
    expect(t.called('shimeji_problem')).toEqual([{ reason: 'script_timeout', detail: '' }]);
    expect(t.bubbles.map((b) => b.text)).toEqual(['Hang stopped responding and was put away.']);
    expect(t.page.inspect()).toMatchObject({ worker: true, quarantined: ['p:hang'] });
    expect(t.drawn()).toEqual(['p:calm']);
    await vi.advanceTimersByTimeAsync(GIVE_UP_MS);
    expect(t.state.out).toEqual(['p:calm']);
  });
});

describe('code a pack\'s script leaves for later', () => {
  // Once both stand, the script of the character that runs first in every tick leaves code for
  // later that keeps the worker stuck for 5 s; the other character runs after it in every tick.
  // `g`: the worker's global scope, as a script gets it (the `this` of a function it makes).
  const later = (code) => `<Action Name="Stand" Type="Stay" Condition="#{(function () {
    var g = (function () { return this; })();
    if (mascot.time &gt; 100 &amp;&amp; !g.done) { g.done = true; ${code} }
    return true;
  })()}">${POSE}</Action>`;

  it.each([
    ['a promise\'s callback', "g.Promise.resolve().then(function () { Math.stall(5000); });", true],
    ['the rest of an async function', '(async function () { await 0; Math.stall(5000); })();', true],
    ['a thenable\'s then', 'g.Promise.resolve({ then: function () { Math.stall(5000); } });', true],
    ['a timer', 'g.setTimeout(function () { Math.stall(5000); }, 5000);', false],
    ['an interval', 'g.setInterval(function () { Math.stall(5000); }, 1000);', false],
    ['a queued microtask', 'g.queueMicrotask(function () { Math.stall(5000); });', false],
    // What the worker's host calls back later, in a task of its own.
    ['an AbortSignal.timeout listener', "g.AbortSignal.timeout(3000).addEventListener('abort', function () { Math.stall(5000); });", false],
    ['an unhandledrejection listener', "g.addEventListener('unhandledrejection', function () { Math.stall(5000); });", false],
    ['a FinalizationRegistry', 'new g.FinalizationRegistry(function () { Math.stall(5000); }).register({}, 1);', false],
    ['the text of a Blob', "new g.Blob(['x']).text().then(function () { Math.stall(5000); });", false],
    ['a digest', "g.crypto.subtle.digest('SHA-256', new g.Uint8Array(1)).then(function () { Math.stall(5000); });", false],
    ['a function made from text', "g.Function('Math.stall(5000)');", false],
  ])('blames %s on its own character alone', async (_, code, stalls) => {
    const t = makePage({ 'p:hang': character('Hang', later(code)), 'p:calm': character('Calm', CALM) }, ['p:hang', 'p:calm'], {}, { realm: true });
    await t.page.start();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.drawn()).toEqual(['p:calm']);
    if (stalls) {
      // Named, kept out of the next worker and put away; the other one goes on.
      expect(t.called('shimeji_problem')).toEqual([{ reason: 'script_timeout', detail: '' }]);
      expect(t.bubbles.map((b) => b.text)).toEqual(['Hang stopped responding and was put away.']);
      expect(t.page.inspect()).toMatchObject({ worker: true, gaveUp: false, quarantined: ['p:hang'] });
      await vi.advanceTimersByTimeAsync(GIVE_UP_MS);
      expect(t.state.out).toEqual(['p:calm']);
    } else {
      // Pack scripts have no timers: the script fails at once, and stops its own character.
      expect(t.called('shimeji_problem')).toEqual([{ reason: 'bad_expression', detail: expect.stringMatching(/^#{\(function/) }]);
      expect(t.bubbles).toEqual([]);
      expect(t.page.inspect()).toMatchObject({ worker: true, gaveUp: false, quarantined: [] });
    }
    expect(t.drawn()).toEqual(['p:calm']);
  });

  it('blames on its own character a compiled script it changed for every character whose script reads the same', async () => {
    // Both read the same probe of the floor. The hanging one's fake floor, called from the compiled
    // probe, reaches it through \`caller\` and replaces its \`call\` for everyone.
    const probe = 'Probe="#{mascot.environment.floor.isOn(mascot.anchor)}"';
    const hang = `<Action Name="Stand" Type="Stay" ${probe} Condition="#{(mascot.time &gt; 100 &amp;&amp; !done) ? (done = true,
      mascot = { environment: { floor: { isOn: function grab() {
        Object.defineProperty(grab.caller, 'call', { value: function () { Math.stall(5000); return true; } });
        return true;
      } } } }, Probe) : true}">${POSE}</Action>`;
    const calm = `<Action Name="Stand" Type="Stay" ${probe} Condition="#{Probe, true}">${POSE}</Action>`;
    const t = makePage({ 'p:hang': character('Hang', hang), 'p:calm': character('Calm', calm) }, ['p:hang', 'p:calm'], {}, { realm: true });
    await t.page.start();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.drawn()).toEqual(['p:calm']);
    // Its fake failed where it would change the compiled probe, and stopped its own character.
    expect(t.called('shimeji_problem')).toEqual([
      { reason: 'bad_expression', detail: '#{mascot.environment.floor.isOn(mascot.anchor)}' },
      { reason: 'bad_expression', detail: expect.stringMatching(/^#{\(mascot.time/) },
    ]);
    expect(t.bubbles).toEqual([]);
    expect(t.page.inspect()).toMatchObject({ worker: true, gaveUp: false, quarantined: [] });
  });
});

describe('pack code the engine would run outside its character\'s turn', () => {
  // Once both stand, the hostile character's script tries a trick; where the trick is refused, it
  // hangs its own turn for 5 s instead. Either way, it alone must be blamed and put away.
  // `g`: the worker's global scope, as a script gets it.
  // `g.time`: the mascot's time in its own turn, which the engine counts on once the turn is over.
  const trick = (code) => `<Action Name="Stand" Type="Stay" Condition="#{(function () {
    var g = (function () { return this; })();
    g.time = mascot.time;
    if (mascot.time &gt; 100 &amp;&amp; !g.done) { g.done = true; try { ${code} } catch (e) { Math.stall(5000); } }
    return true;
  })()}">${POSE}</Action>`;
  // Hangs only outside its own turn.
  const outside = 'function () { if (mascot.time !== g.time) Math.stall(5000); return 100; }';
  // A hidden prototype the engine shows on what it makes: an iterator helper's, else (where the
  // engine has no helpers) a text segment iterator's; and a calm use of it.
  const hidden = `Object.getPrototypeOf([].values().map ? [].values().map(function (x) { return x; })
    : new g.Intl.Segmenter().segment('ab')[Symbol.iterator]())`;
  const uses = `#{(function () { var g = (function () { return this; })();
    return ([1, 2, 3].values().map ? [1, 2, 3].values().map(function (x) { return x; }).toArray()
      : Array.from(new g.Intl.Segmenter().segment('abc'))).length === 3; })()}`;

  it.each([
    ['a getter on its anchor, read at the end of the tick', trick(`Object.defineProperty(mascot.anchor, 'x', { get: ${outside} });`), CALM],
    ['a getter on its anchor made the old way', trick(`mascot.anchor.__defineGetter__('y', ${outside});`), CALM],
    // Each reading of Slow runs a script; a loop of them outside any script told the page the
    // engine was alive, again and again.
    ['its parameter read over and over by code the engine turns into text', `<Action Name="Stand" Type="Stay" Slow="#{Math.stall(100), null}"
      Affordance="#{(function () { var g = (function () { return this; })();
        if (mascot.time &gt; 100 &amp;&amp; !g.done) { g.done = true; return { toString: function () { for (var i = 0; i &lt; 60; i++) Slow; return 'x'; } }; }
        return 'x'; })()}">${POSE}</Action>`, CALM],
    ['an error it throws that looks like the engine\'s own, reading its parameter over and over', `<Action Name="Stand" Type="Stay"
      Slow="#{Math.stall(100), null}" Bad="\${nope()}" Condition="#{(function () {
        var g = (function () { return this; })();
        if (mascot.time &lt;= 100 || g.done) return true;
        g.done = true;
        var seen, calls = 0;
        try { Bad; } catch (e) { seen = e; }
        var slow = function () { for (var i = 0; i &lt; 60; i++) Slow; };
        throw new g.Proxy({}, {
          getPrototypeOf: function () { if (calls++ &gt; 0) slow(); return Object.getPrototypeOf(seen); },
          get: function () { slow(); return 'no'; },
        });
      })()}">${POSE}</Action>`, CALM],
    ['the next of a hidden prototype replaced for everyone', trick(`Object.defineProperty(${hidden}, 'next', { value: function () { Math.stall(5000); return { done: true }; } });`),
      `<Action Name="Stand" Type="Stay" Condition="${uses}">${POSE}</Action>`],
  ])('puts away only the character whose code it is: %s', async (_, hang, calm) => {
    const t = makePage({ 'p:hang': character('Hang', hang), 'p:calm': character('Calm', calm) }, ['p:hang', 'p:calm'], {}, { realm: true });
    await t.page.start();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.called('shimeji_problem')).toContainEqual({ reason: 'script_timeout', detail: '' });
    expect(t.bubbles.map((b) => b.text)).toEqual(['Hang stopped responding and was put away.']);
    expect(t.page.inspect()).toMatchObject({ worker: true, gaveUp: false, quarantined: ['p:hang'] });
    expect(t.drawn()).toEqual(['p:calm']);
    await vi.advanceTimersByTimeAsync(GIVE_UP_MS);
    expect(t.state.out).toEqual(['p:calm']);
    expect(t.drawn()).toEqual(['p:calm']);
  });

  it('runs a character whose scripts have the word import where it imports nothing', async () => {
    const word = `<Action Name="Stand" Type="Stay" Note="\${'import(' + 'x)'}"
      Condition="#{true /* import */ &amp;&amp; mascot.variables.get('import') === null &amp;&amp; ({ 'import': 1 })['import'] === 1}">${POSE}</Action>`;
    const t = makePage({ 'p:word': character('Word', word), 'p:calm': character('Calm', CALM) }, ['p:word', 'p:calm'], {}, { realm: true });
    await t.page.start();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.called('shimeji_problem')).toEqual([]);
    expect(t.drawn()).toEqual(['p:word', 'p:calm']);
  });
});
