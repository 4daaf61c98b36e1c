import vm from 'node:vm';
import { describe, expect, it } from 'vitest';
import engineSource from 'virtual:shimeji-engine';
import { seededRandom } from './seededRandom.js';

// The page's copy of the worker, run in a realm of its own as a worker would run it.
function startWorker() {
  let time = 0;
  let timers = [];
  let ids = 0;
  const scope = {
    setTimeout: (fn, ms) => {
      ids += 1;
      timers.push({ id: ids, at: time + ms, fn });
      return ids;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
    performance: { now: () => time },
    onmessage: null,
    leaked: [],
  };
  // The worker's own channel: nothing the engine sends may go there.
  scope.postMessage = (message) => scope.leaked.push(message);
  scope.self = scope;
  const context = vm.createContext(scope);
  // The worker draws from its realm's Math.random: seeded here, so that every run is the same.
  vm.runInContext(`Math.random = (${seededRandom})(1);`, context);
  // Strict, as the page's module worker runs it.
  vm.runInContext(`'use strict';\n${engineSource}`, context);
  const sent = [];
  const port = { postMessage: (message) => sent.push(JSON.parse(JSON.stringify(message))), onmessage: null };
  scope.onmessage({ data: { type: 'connect' }, ports: [port] });
  return {
    sent,
    send: (message) => port.onmessage({ data: message }),
    advance(ms) {
      const end = time + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at || a.id - b.id);
        if (!timers.length || timers[0].at > end) break;
        const next = timers.shift();
        time = next.at;
        next.fn();
      }
      time = end;
    },
    // What a pack script could reach: the worker's global scope.
    scope,
  };
}

const images = Object.fromEntries(Array.from({ length: 46 }, (_, i) => [`/shime${i + 1}.png`, { w: 128, h: 128 }]));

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
    expect(worker.sent.filter((m) => m.type === 'problem')).toEqual([]);
    // The page learns which character runs before its scripts do.
    expect(worker.sent.indexOf(worker.sent.find((m) => m.type === 'running' && m.character === 'shimeji:builtin')))
      .toBeLessThan(worker.sent.indexOf(spawned));
    expect(worker.scope.onmessage).toBeNull();
    expect(worker.scope.leaked).toEqual([]);
  });

  it('keeps pack scripts off the page\'s channel', () => {
    const worker = startWorker();
    const forge = "${postMessage({type: 'frame', tick: 0, frames: []}) || self.postMessage({type: 'problem'}) || 5}";
    const actionsXml = `<Mascot><ActionList><Action Name="Stand" Type="Stay" Duration="${forge}">
      <Animation><Pose Image="/shime1.png" ImageAnchor="64,128" Velocity="0,0" Duration="1"/></Animation>
      </Action></ActionList></Mascot>`;
    const behaviorsXml = `<Mascot><BehaviorList><Behavior Name="Fall" Action="Stand" Frequency="0"/>
      <Behavior Name="Dragged" Action="Stand" Frequency="0"/><Behavior Name="Thrown" Action="Stand" Frequency="0"/>
      <Behavior Name="Stand" Frequency="1"/></BehaviorList></Mascot>`;
    worker.send({ type: 'load', character: { id: 'p', name: 'P', actionsXml, behaviorsXml, images, names: [] } });
    worker.send({ type: 'spawn', character: 'p' });
    worker.advance(10 * 40);
    expect(worker.scope.leaked).toEqual([]);
    expect(worker.sent.filter((m) => m.type === 'frame').map((m) => m.tick)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    const problems = worker.sent.filter((m) => m.type === 'problem');
    expect(problems).toEqual([{ type: 'problem', reason: 'bad_expression', detail: forge.slice(0, 100) }]);
  });
});
