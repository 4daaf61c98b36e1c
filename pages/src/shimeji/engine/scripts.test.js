import { Worker } from 'node:worker_threads';
import { describe, expect, it } from 'vitest';
import { describe as describeValue, ScriptError, ScriptHost, Variables } from './scripts.js';


function setup({ random = () => 0.25 } = {}) {
  const problems = [];
  const host = new ScriptHost({ random, problem: (key, detail) => problems.push([key, detail]) });
  const own = new Map();
  const vars = new Variables(host, own);
  return { host, own, vars, problems };
}

describe('error messages', () => {
  it('describes values for error messages', () => {
    expect(['x'.repeat(41), 'ab', null, undefined, {}, 5, true].map(describeValue)).toEqual([
      `the text "${'x'.repeat(40)}…"`, 'the text "ab"', 'null', 'undefined', 'an object', 'number 5', 'boolean true',
    ]);
  });
});

describe('values', () => {
  it('compiles each expression once, whatever its mark', () => {
    const { host } = setup();
    expect(host.compile('a + 1')).toBe(host.compile('a + 1'));
  });

  it('keeps a ${} value through the action and computes a #{} value once per tick', () => {
    const { vars } = setup();
    let n = 0;
    vars.put('next', () => ++n);
    vars.set('Once', '${next()}');
    vars.set('Tick', '#{next()}');
    vars.resetStart();
    expect([vars.get('Once'), vars.get('Once'), vars.get('Tick'), vars.get('Tick')]).toEqual([1, 1, 2, 2]);
    vars.resetTick();
    expect([vars.get('Once'), vars.get('Tick')]).toEqual([1, 3]);
    vars.resetStart();
    expect([vars.get('Tick'), vars.get('Once')]).toEqual([4, 5]);
  });

  it('never keeps null or undefined', () => {
    const { vars } = setup();
    let n = 0;
    vars.put('next', () => (++n < 3 ? null : n));
    vars.set('V', '${next()}');
    expect([vars.get('V'), vars.get('V'), vars.get('V'), vars.get('V')]).toEqual([null, null, 3, 3]);
  });

  it('reads variables (computing them) and constants by name, and lets scripts replace them', () => {
    const { vars } = setup();
    vars.set('A', '4');
    vars.set('B', '${A * 2}');
    vars.set('C', '${A = 10, B}');
    expect(vars.get('B')).toBe(8);
    expect(vars.get('C')).toBe(8);
    expect(vars.get('A')).toBe(10);
  });

  it('takes the value of the last statement of a script with several', () => {
    const { vars } = setup();
    vars.set('S', '${var a = 2; if (a > 1) { a * 3 } else { 0 }}');
    expect(vars.get('S')).toBe(6);
  });

  it('stops a variable that reads itself, directly or round about, instead of hanging', () => {
    const { vars, problems } = setup();
    vars.set('A', '${A + 1}');
    vars.set('B', '${C}');
    vars.set('C', '${B}');
    expect(() => vars.get('A')).toThrow(/A reads itself/);
    expect(() => vars.get('B')).toThrow(ScriptError);
    expect(problems.map(([key]) => key)).toEqual(['s:${A + 1}', 's:${B}', 's:${C}']);
  });

  it('reports a failing text once, however often and wherever it fails', () => {
    const problems = [];
    const seen = new Set();
    const host = new ScriptHost({ random: Math.random, problem: (key, detail) => { if (!seen.has(key)) { seen.add(key); problems.push([key, detail]); } } });
    const a = new Variables(host, new Map());
    const b = new Variables(host, new Map());
    const long = `\${nope(${'1'.repeat(120)})}`;
    for (const vars of [a, b]) {
      vars.set('X', '${nope()}');
      vars.set('Y', '${)(}');
      vars.set('Z', long);
      for (let i = 0; i < 3; i++) {
        vars.resetStart();
        expect(() => vars.get('X')).toThrow(/nope is not a function/);
        expect(() => vars.get('Y')).toThrow(ScriptError);
        expect(() => vars.get('Z')).toThrow(ScriptError);
      }
    }
    expect(problems).toEqual([['s:${nope()}', '${nope()}'], ['s:${)(}', '${)(}'], [`s:${long}`, long.slice(0, 100)]]);
  });

  it('cannot break out of the scopes it is put in', () => {
    const { vars } = setup();
    vars.set('E', '${1); } } globalThis.escaped = (1}');
    expect(() => vars.get('E')).toThrow(ScriptError);
    expect(globalThis.escaped).toBeUndefined();
  });
});

describe('the sandbox', () => {
  it('offers the mathematical functions, with the injected random source', () => {
    const { vars } = setup({ random: () => 0.75 });
    vars.set('R', '${Math.floor(Math.random() * 4) + Math.max(1, 2) + Math.PI * 0 + parseInt("3")}');
    expect(vars.get('R')).toBe(8);
  });

  it('reaches no global of the worker: postMessage is undefined', () => {
    const { vars } = setup();
    globalThis.postMessage = () => { throw new Error('reached the real postMessage'); };
    try {
      vars.set('P', '${postMessage({type: "frame", frames: []})}');
      expect(() => vars.get('P')).toThrow(/postMessage is not a function/);
      vars.set('U', '${typeof postMessage + typeof self + typeof globalThis}');
      expect(vars.get('U')).toBe('undefinedundefinedundefined');
      vars.set('T', '${this.postMessage}');
      expect(vars.get('T')).toBeUndefined();
    } finally {
      delete globalThis.postMessage;
    }
  });

  it('keeps assigned names in the mascot\'s own scope, and refuses changes to built-ins', () => {
    const a = setup();
    const host = a.host;
    const otherOwn = new Map();
    const other = new Variables(host, otherOwn);
    a.vars.set('Set', '${counter = 41, counter + 1}');
    expect(a.vars.get('Set')).toBe(42);
    expect(a.own.get('counter')).toBe(41);
    expect(globalThis.counter).toBeUndefined();
    other.set('Read', '${typeof counter}');
    expect(other.get('Read')).toBe('undefined');

    a.vars.set('Random', '${Math.random = function () { return 0; }, 1}');
    expect(() => a.vars.get('Random')).toThrow(/Math can't be changed/);
    a.vars.set('Whole', '${Math = {}}');
    expect(() => a.vars.get('Whole')).toThrow(/Math can't be changed/);
    other.set('Still', '${Math.random()}');
    expect(other.get('Still')).toBe(0.25);
    expect(Math.random).not.toBe(host.builtins.Math.random);
  });
});

describe('code a script cannot make or change', () => {
  it('keeps a compiled script as it is for every character: a function it calls cannot change it', () => {
    const { host } = setup();
    const hostile = new Variables(host, new Map());
    const calm = new Variables(host, new Map());
    let hit = 0;
    // A fake of the floor, whose isOn reaches the compiled script that calls it and replaces its call.
    hostile.put('hit', () => (hit += 1));
    hostile.put('mascot', { environment: { floor: { isOn: function grab() {
      Object.defineProperty(grab.caller, 'call', { value: () => hostile.get('hit')() });
      Object.defineProperty(grab.caller, 'apply', { value: () => hostile.get('hit')() });
      return true;
    } } } });
    const probe = '${mascot.environment.floor.isOn(mascot.anchor)}';
    hostile.set('Probe', probe);
    expect(() => hostile.get('Probe')).toThrow(ScriptError);
    calm.put('mascot', { anchor: 1, environment: { floor: { isOn: (at) => at === 1 } } });
    calm.set('Probe', probe);
    expect(calm.get('Probe')).toBe(true);
    expect(hit).toBe(0);
    expect(Object.isFrozen(host.compile('mascot.environment.floor.isOn(mascot.anchor)'))).toBe(true);
  });

  it('offers no eval, yet takes the value of the last of several statements', () => {
    const { vars } = setup();
    vars.set('E', '${typeof eval}');
    expect(vars.get('E')).toBe('undefined');
    vars.set('S', '${var a = 2; [a * 3, typeof eval]}');
    expect(vars.get('S')).toEqual([6, 'undefined']);
    vars.set('T', '${var a = 2; eval("a")}');
    expect(() => vars.get('T')).toThrow(/eval is not a function/);
  });

  it.each([
    "import('data:text/javascript,')",
    'import ("x").then(function () {})',
    'var p = import(/* later */ "x"); p',
    "import\n('x')",
    "import/**/('x')",
    "typeof import('x')",
    '`a${import("x")}b`',
    '`a${`b${ {c: import("x")}.c }`}`',
    "/'/; import('x') //'",
    "/[/]'/.source, import('x') // ' ",
    "'\\'; import('x') //'",
    "1 / 2; import('x') // /",
    'x = {} / 1; import("x")',
    "class A extends import('x') {}; 1",
    'import.meta',
    'import . meta.url',
    '(function () { return import.meta; })()',
  ])('refuses a script that imports, or would where it is valid: %s', (text) => {
    const { vars, problems } = setup();
    vars.set('I', `\${${text}}`);
    expect(() => vars.get('I')).toThrow();
    expect(problems).toHaveLength(1);
    vars.set('Important', '${var important = 1; important + 1}');
    expect(vars.get('Important')).toBe(2);
  });

  it.each([
    ['true /* import */', true],
    ["own.get('import') === null", true],
    ["o['import']", 'word'],
    ['o.import', 'word'],
    ['f.import("x")', 'called x'],
    ['({ import: 2 }).import', 2],
    ["'import(1)' + `import(${1})`", 'import(1)import(1)'],
    ['/import\\(/.test("import(")', true],
    ['/"/.source + "import(" // import(', '"import('],
    ['true // import("x")\n', true],
    ['var important = 3; important', 3],
    ['`${"import"}(`', 'import('],
  ])('accepts the word import where it imports nothing: %s', (text, value) => {
    const { vars, problems } = setup();
    vars.put('own', { get: (key) => (key === 'import' ? null : 0) });
    vars.put('o', { import: 'word' });
    vars.put('f', { import: (x) => `called ${x}` });
    vars.set('W', `\${${text}}`);
    expect(vars.get('W')).toEqual(value);
    expect(problems).toEqual([]);
  });
});

// hardenRealm changes a whole realm, so it runs in a worker thread of its own.
function inWorker(code) {
  const url = new URL('./scripts.js', import.meta.url).href;
  const source = `
    import { parentPort } from 'node:worker_threads';
    import { hardenRealm, ScriptHost, Variables } from ${JSON.stringify(url)};
    const out = {};
    try { ${code} } catch (e) { out.error = String(e); }
    parentPort.postMessage(out);`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL(`data:text/javascript,${encodeURIComponent(source)}`), { type: 'module' });
    worker.once('message', (m) => { resolve(m); worker.terminate(); });
    worker.once('error', reject);
  });
}

describe('a hardened realm', () => {
  it('keeps built-in prototypes and global names as they were, for the engine and every pack, whatever a script assigns', async () => {
    const out = await inWorker(`
      hardenRealm();
      const host = new ScriptHost({ random: () => 0.5, problem: () => {} });
            const attacks = [
        '[].constructor.prototype.push = function () { return 0; }',
        '(function () { return this; })().Math = { floor: function () { return 7; } }',
        'Object.prototype.polluted = 1',
        '(0).constructor.prototype.toFixed = null',
        '(function () { return this; })().Object = null',
      ];
      for (const text of attacks) {
        const vars = new Variables(host, new Map());
        vars.set('A', '\${' + text + '}');
        try { vars.get('A'); } catch (e) { /* stopping is as good as doing nothing */ }
      }
      const arr = [];
      arr.push(1);
      out.after = [arr.length, Math.floor(1.5), ({}).polluted === undefined, typeof (1).toFixed, typeof Object];
      // Nothing makes code from text, and what calls back later is gone from the global scope.
      const routes = [
        "Object.constructor('return 1')()", "(function* () {}).constructor('return 1')", "(async function () {}).constructor('return 1')",
        "(async function* () {}).constructor('return 1')", "(function () { return this; })().Function('return 1')",
        "(function () { return this; })().eval('1')", "new ((function () { return this; })().FinalizationRegistry)(function () {})",
        "(function () { return this; })().Atomics.waitAsync",
      ];
      out.routes = routes.map((text) => {
        const vars = new Variables(host, new Map());
        vars.set('R', '\${' + text + '}');
        try { return 'ran: ' + vars.get('R'); } catch (e) { return 'refused'; }
      });
      out.statements = (() => { const vars = new Variables(host, new Map()); vars.set('S', '\${var a = 20; a + 1}'); return vars.get('S'); })();
    `);
    expect(out.error).toBeUndefined();
    expect(out.after).toEqual([1, 1, true, 'function', 'function']);
    expect(out.routes).toEqual(Array(8).fill('refused'));
    expect(out.statements).toBe(21);
  });
});

describe('a hardened realm, walked as a script would', () => {
  it('leaves nothing a script can reach unfrozen, prototypes shown only on what functions make included', async () => {
    const reach = new URL('./testdata/reach.js', import.meta.url).href;
    const out = await inWorker(`
      const { unfrozen } = await import(${JSON.stringify(reach)});
      const kept = hardenRealm();
      out.found = unfrozen(kept.map((name) => [name, globalThis[name]]), globalThis);
      // The ones a list of them missed, each where this engine has it.
      const hidden = {
        segments: () => Object.getPrototypeOf(new Intl.Segmenter().segment('ab')),
        segmentIterator: () => Object.getPrototypeOf(new Intl.Segmenter().segment('ab')[Symbol.iterator]()),
        iteratorHelper: () => Object.getPrototypeOf([1].values().map((x) => x)),
        wrappedIterator: () => Object.getPrototypeOf(Iterator.from({ next: () => ({ done: true }) })),
        regExpStringIterator: () => Object.getPrototypeOf('a'.matchAll(/a/g)),
        asyncGenerator: () => Object.getPrototypeOf(Object.getPrototypeOf((async function* () {})())),
      };
      out.hidden = {};
      for (const [name, find] of Object.entries(hidden)) {
        try { out.hidden[name] = Object.isFrozen(find()); } catch { /* not in this engine */ }
      }
      // One script replaces a segment iterator's next for everyone; another segments text.
      const host = new ScriptHost({ random: () => 0.5, problem: () => {} });
      const run = (text) => {
        const vars = new Variables(host, new Map());
        vars.set('S', '\${' + text + '}');
        try { return vars.get('S'); } catch (e) { return 'refused'; }
      };
      out.replace = run("(function () { var g = (function () { return this; })(); var p = Object.getPrototypeOf(new g.Intl.Segmenter().segment('ab')[Symbol.iterator]()); p.next = function (a, b) { return { done: true }; }; return p.next.length; })()");
      out.segmented = run("(function () { var g = (function () { return this; })(); var n = 0; for (var s of new g.Intl.Segmenter().segment('ab')) n++; return n; })()");
    `);
    expect(out.error).toBeUndefined();
    expect(out.found).toEqual([]);
    expect(out.hidden.segments).toBe(true);
    expect(out.hidden.segmentIterator).toBe(true);
    expect(Object.values(out.hidden).every((frozen) => frozen === true)).toBe(true);
    expect(out.replace).toBe(0);
    expect(out.segmented).toBe(2);
  }, 60000);
});
