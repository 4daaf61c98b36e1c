#!/usr/bin/env node
// The shimeji engine's cost per tick: one worker's manager ticking 1, 10 and 100 built-in
// mascots for 60 s of simulated time (1,500 ticks of 40 ms), frames included, under Node.
//
//   node bench/engine_bench.mjs            (from the repository's root, after npm ci in pages/)
//
// Prints, per run: the mascots out at the end, CPU time per tick (mean), and the CPU time of the
// median, 99th-percentile and slowest tick. (CPU, not wall time: on a busy machine a tick's wall
// time mostly measures the other processes.)

import { register } from 'node:module';

// The engine's default XML is imported as text the way Vite does it ("?raw"); teach Node that.
register(`data:text/javascript,${encodeURIComponent(`
  export async function load(url, context, next) {
    if (!url.endsWith('?raw')) return next(url, context);
    const { readFile } = await import('node:fs/promises');
    const text = await readFile(new URL(url.slice(0, -4)), 'utf8');
    return { format: 'module', shortCircuit: true, source: 'export default ' + JSON.stringify(text) };
  }`)}`);

const engine = new URL('../pages/src/shimeji/engine/', import.meta.url);
const { buildConfiguration } = await import(new URL('config.js', engine));
const { createManager } = await import(new URL('manager.js', engine));
const { seededRandom } = await import(new URL('seededRandom.js', engine));

const TICKS = 1500;
const ID = 'shimeji:builtin';
const pictures = Object.fromEntries(Array.from({ length: 46 }, (_, i) => [`/shime${i + 1}.png`, { w: 128, h: 128 }]));
const config = buildConfiguration({ id: ID, images: pictures });
if (config.problems.length > 0) throw new Error(`the default XML has problems: ${config.problems.join('; ')}`);

function run(count, seed) {
  // Made as the worker makes it: with its clock, so that the engine's word to the page that it is
  // busy with its own work is counted too.
  const manager = createManager({ random: seededRandom(seed), report: () => {}, now: () => performance.now() });
  manager.register(config, ID, []);
  manager.setEnvironment({ workArea: { left: 0, top: 0, right: 1280, bottom: 720 }, screens: [], cursor: { x: 640, y: 360 } });
  for (let i = 0; i < count; i++) manager.spawn(ID);
  const ticks = new Float64Array(TICKS);
  let frames = 0;
  let total = 0;
  for (let t = 0; t < TICKS; t++) {
    const before = process.cpuUsage();
    manager.tick();
    frames = manager.frames().length;
    const used = process.cpuUsage(before);
    ticks[t] = (used.user + used.system) / 1000;
    total += ticks[t];
  }
  ticks.sort();
  return {
    mascots: frames,
    cpuPerTick: total / TICKS,
    p50: ticks[Math.floor(TICKS * 0.5)],
    p99: ticks[Math.floor(TICKS * 0.99)],
    max: ticks[TICKS - 1],
  };
}

// A first pass warms the JIT up, as the worker is warm after its first seconds.
run(10, 99);
const f = (ms) => `${ms.toFixed(3)} ms`;
console.log(`ticks per run: ${TICKS} (60 s simulated); goal: 100 mascots under 2 ms of CPU per tick`);
for (const count of [1, 10, 100]) {
  const r = run(count, count);
  console.log(`${String(count).padStart(3)} spawned (${String(r.mascots).padStart(3)} out at the end): CPU per tick mean ${f(r.cpuPerTick)}, p50 ${f(r.p50)}, p99 ${f(r.p99)}, max ${f(r.max)}`);
}
