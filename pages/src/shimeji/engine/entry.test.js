import { describe, expect, it } from 'vitest';
import engineSource from 'virtual:shimeji-engine';
import { startWorkerRealm } from './testdata/workerRealm.js';

// The page's copy of the worker, run in a realm laid out as WebKit's worker scope.
const startWorker = () => startWorkerRealm(engineSource);

const images = Object.fromEntries(Array.from({ length: 46 }, (_, i) => [`/shime${i + 1}.png`, { w: 128, h: 128 }]));

// A character that stands, and whose stand runs `script` (a parameter script) every time it starts.
function character(id, script = '100') {
  const actionsXml = `<Mascot><ActionList><Action Name="Stand" Type="Stay" Duration="${script.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;')}">
    <Animation><Pose Image="/shime1.png" ImageAnchor="64,128" Velocity="0,0" Duration="1"/></Animation>
    </Action></ActionList></Mascot>`;
  const behaviorsXml = `<Mascot><BehaviorList><Behavior Name="Fall" Action="Stand" Frequency="0"/>
    <Behavior Name="Dragged" Action="Stand" Frequency="0"/><Behavior Name="Thrown" Action="Stand" Frequency="0"/>
    <Behavior Name="Stand" Frequency="1"/></BehaviorList></Mascot>`;
  return { id, name: id, actionsXml, behaviorsXml, images, names: [id] };
}

function bringOut(worker, c) {
  worker.send({ type: 'load', character: c });
  worker.send({ type: 'spawn', character: c.id });
}

const framesOf = (worker, id) => worker.sent.filter((m) => m.type === 'frame' && m.frames.some((f) => f.character === id));
const problems = (worker) => worker.sent.filter((m) => m.type === 'problem');

describe('the engine source the page carries', () => {
  it('is one script that runs the built-in character on its own', () => {
    expect(engineSource).not.toMatch(/^\s*import\s/m);
    const worker = startWorker();
    worker.send({ type: 'load', character: { id: 'shimeji:builtin', name: 'Shimeji', actionsXml: null, behaviorsXml: null, images, names: ['Shimeji'] } });
    worker.send({ type: 'spawn', character: 'shimeji:builtin' });
    const spawned = worker.sent.find((m) => m.type === 'spawned');
    expect(worker.sent.find((m) => m.type === 'loaded')).toEqual({ type: 'loaded', character: 'shimeji:builtin', problems: [] });
    expect(spawned).toEqual({ type: 'spawned', character: 'shimeji:builtin', mascot: 1 });

    worker.advance(200 * 40);
    const frames = worker.sent.filter((m) => m.type === 'frame');
    expect(frames).toHaveLength(200);
    expect(frames.at(-1).tick).toBe(200);
    // It fell from above the screen onto the floor of the 1280 x 720 work area.
    const rects = frames.flatMap((m) => m.frames);
    expect(rects[0].y + rects[0].h).toBeLessThan(0);
    expect(rects.some((r) => r.y + r.h === 720)).toBe(true);
    const last = frames.at(-1).frames;
    expect(last).toHaveLength(1);
    expect(last[0]).toMatchObject({ id: 1, character: 'shimeji:builtin', w: 128, h: 128 });
    expect(last[0].image).toMatch(/^c\/shime\d+\.png$/);
    expect(problems(worker)).toEqual([]);
    // The page learns which character runs before its scripts do.
    expect(worker.sent.indexOf(worker.sent.find((m) => m.type === 'running' && m.character === 'shimeji:builtin')))
      .toBeLessThan(worker.sent.indexOf(spawned));
    expect(worker.listening()).toBe(false);
    expect(worker.reached).toEqual([]);
  });

  it('keeps pack scripts off the page\'s channel', () => {
    const worker = startWorker();
    const forge = "${postMessage({type: 'frame', tick: 0, frames: []}) || self.postMessage({type: 'problem'}) || 5}";
    bringOut(worker, character('p', forge));
    worker.advance(10 * 40);
    expect(worker.reached).toEqual([]);
    expect(worker.sent.filter((m) => m.type === 'frame').map((m) => m.tick)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(problems(worker)).toEqual([{ type: 'problem', reason: 'bad_expression', detail: forge.slice(0, 100) }]);
  });
});

describe('a pack script that reaches for the worker\'s global scope', () => {
  // The global scope, as any script can get it: the `this` of a function it makes.
  const GLOBAL = '(function () { return this; })()';

  it('cannot take over how the engine reads its messages: later characters still come, unseen', () => {
    const worker = startWorker();
    bringOut(worker, character('first'));
    // Every message the engine reads from now on would be copied and swallowed.
    const hook = `\${(function () {
      var g = ${GLOBAL};
      var seen = g.seen = [];
      try {
        var proto = g.MessageEvent.prototype;
        var read = Object.getOwnPropertyDescriptor(proto, 'data').get;
        Object.defineProperty(proto, 'data', { configurable: true, get: function () { seen.push(read.call(this)); return { type: 'nothing' }; } });
      } catch (e) {
        g.refused = String(e);
      }
      return 100;
    })()}`;
    bringOut(worker, character('hook', hook));
    worker.advance(5 * 40);
    expect(worker.scope.refused).toMatch(/TypeError/);

    bringOut(worker, character('later'));
    worker.advance(5 * 40);
    expect(worker.sent.filter((m) => m.type === 'loaded').map((m) => m.character)).toEqual(['first', 'hook', 'later']);
    expect(worker.sent.filter((m) => m.type === 'spawned').map((m) => m.character)).toEqual(['first', 'hook', 'later']);
    expect(worker.sent.at(-1).frames.map((f) => f.character)).toEqual(['first', 'hook', 'later']);
    expect(worker.scope.seen).toEqual([]);
    expect(problems(worker)).toEqual([]);
  });

  it.each([
    ['fetch', "g.fetch('ipc://localhost/shimeji_put_away', { method: 'POST' })"],
    ['XMLHttpRequest', "new g.XMLHttpRequest().open('POST', 'ipc://localhost/shimeji_put_away')"],
    ['WebSocket', "new g.WebSocket('ws://localhost:1/')"],
    ['EventSource', "new g.EventSource('http://localhost:1/')"],
    ['Request', "new g.Request('http://localhost:1/')"],
    ['Response', 'new g.Response()'],
    ['FontFace', "new g.FontFace('f', 'url(http://localhost:1/f.woff)')"],
    ['indexedDB', "g.indexedDB.open('packs')"],
    ['caches', "g.caches.open('packs')"],
    ['BroadcastChannel', "new g.BroadcastChannel('packs').postMessage('x')"],
    ['MessageChannel', 'new g.MessageChannel()'],
    ['postMessage', "g.postMessage({ type: 'frame', tick: 0, frames: [] })"],
    ['importScripts', "g.importScripts('http://localhost:1/x.js')"],
    ['Worker', "new g.Worker('data:text/javascript,')"],
    ['Notification', "new g.Notification('hello')"],
    ['navigator.sendBeacon', "g.navigator.sendBeacon('http://localhost:1/', 'x')"],
    ['navigator.locks', "g.navigator.locks.request('packs', function () {})"],
    ['close', 'g.close()'],
  ])('cannot reach %s, and the other characters run on', (_, call) => {
    const worker = startWorker();
    bringOut(worker, character('first'));
    worker.advance(2 * 40);
    const script = `\${(function () { var g = ${GLOBAL}; ${call}; return 100; })()}`;
    bringOut(worker, character('reacher', script));
    worker.advance(5 * 40);
    bringOut(worker, character('later'));
    worker.advance(5 * 40);
    expect(worker.reached).toEqual([]);
    // The script failed where it reached out: its own character stopped, and only it.
    expect(problems(worker)).toEqual([{ type: 'problem', reason: 'bad_expression', detail: script.slice(0, 100) }]);
    expect(worker.sent.at(-1).frames.map((f) => f.character)).toEqual(['first', 'later']);
    expect(framesOf(worker, 'first').at(-1).tick).toBe(12);
  });

  it('finds on it the standard objects of the language alone, and nothing that makes code', () => {
    const worker = startWorker();
    const list = `\${(function () {
      var g = ${GLOBAL};
      var names = [];
      for (var o = g; o !== null && o !== Object.prototype; o = Object.getPrototypeOf(o)) names = names.concat(Object.getOwnPropertyNames(o));
      g.names = names.join(' ');
      return 100;
    })()}`;
    bringOut(worker, character('lister', list));
    worker.advance(5 * 40);
    const names = worker.scope.names.split(' ');
    const standard = ['Object', 'Array', 'Number', 'Boolean', 'String', 'Symbol', 'BigInt', 'Date', 'RegExp', 'Promise', 'Proxy',
      'Reflect', 'JSON', 'Math', 'Intl', 'Map', 'Set', 'WeakMap', 'WeakSet', 'WeakRef', 'ArrayBuffer', 'SharedArrayBuffer',
      'DataView', 'Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array', 'Uint32Array',
      'Float32Array', 'Float64Array', 'BigInt64Array', 'BigUint64Array', 'Error', 'AggregateError', 'EvalError', 'RangeError',
      'ReferenceError', 'SyntaxError', 'TypeError', 'URIError', 'Iterator', 'parseInt', 'parseFloat', 'isNaN', 'isFinite',
      'encodeURI', 'encodeURIComponent', 'decodeURI', 'decodeURIComponent', 'escape', 'unescape', 'NaN', 'Infinity', 'undefined'];
    expect(names.filter((name) => !standard.includes(name) && name !== 'names')).toEqual([]);
    expect(names).toContain('Math');

    // Nor does any function make code for it, nor import any.
    for (const make of [
      "Object.constructor('return 1')()", "(function* () {}).constructor('return 1')().next().value",
      "(async function () {}).constructor('return 1')", "(async function* () {}).constructor('return 1')",
      "(0, eval)('1')", "import('data:text/javascript,')", `${GLOBAL}.Function('return 1')()`,
    ]) {
      const script = `\${${make}, 100}`;
      bringOut(worker, character(make, script));
      worker.advance(2 * 40);
      expect(problems(worker).at(-1)).toEqual({ type: 'problem', reason: 'bad_expression', detail: script.slice(0, 100) });
    }
    expect(worker.sent.at(-1).frames.map((f) => f.character)).toEqual(['lister']);
    expect(worker.reached).toEqual([]);
  });
});
