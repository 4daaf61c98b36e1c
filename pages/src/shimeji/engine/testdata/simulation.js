// A manager driven by hand for tests: seeded, on a 1280 x 720 work area, ticked on demand.
import { createManager } from '../manager.js';
import { seededRandom } from '../seededRandom.js';

export function simulate(configs, seed) {
  const reports = [];
  const m = createManager({ random: seededRandom(seed), report: (r) => reports.push(r) });
  for (const c of configs) m.register(c, c.id, c.names ?? []);
  let env = { workArea: { left: 0, top: 0, right: 1280, bottom: 720 }, screens: [], cursor: { x: 0, y: 0 } };
  m.setEnvironment(env);
  return {
    m,
    reports,
    problems: () => reports.filter((r) => r.type === 'problem').map((r) => `${r.reason}: ${r.detail}`),
    cursor(x, y) {
      env = { ...env, cursor: { x, y } };
      m.setEnvironment(env);
    },
    /** Ticks n times, collecting `watch()` after each tick. */
    run(n, watch = () => null) {
      const seen = [];
      for (let i = 0; i < n; i++) {
        m.tick();
        seen.push(watch());
      }
      return seen;
    },
    /** Ticks until `done()`; how many ticks that took. */
    until(done, limit) {
      for (let i = 1; i <= limit; i++) {
        m.tick();
        if (done()) return i;
      }
      throw new Error(`not within ${limit} ticks`);
    },
    frame(id) {
      return m.frames().find((f) => f.id === id);
    },
  };
}
