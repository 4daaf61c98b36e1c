// Endless loops of held steps written by one-shot timers. An endless CSS animation, even a
// stepped one, keeps the web view's display link ticking at the display's rate between its steps;
// a timer wakes the page only when a value changes.

/**
 * Plays an endless loop of held steps ([time fraction, value], the first at 0) by writing each
 * value when its time comes, with one timer at a time and none while a value holds across the
 * loop's end. `clock` gives `now()` (ms), `setTimeout` and `clearTimeout`.
 */
export function makeStepLoop(clock, write) {
  let run = null; // { steps, period, start }
  let timer = null;

  function at(t) {
    const turns = (t - run.start) / run.period;
    const cycle = Math.floor(turns);
    const fraction = turns - cycle;
    let i = run.steps.length - 1;
    while (i > 0 && run.steps[i][0] > fraction + 1e-9) i--;
    return { cycle, i };
  }

  function tick() {
    timer = null;
    const t = clock.now();
    const { cycle, i } = at(t);
    const value = run.steps[i][1];
    write(value);
    // The next step that changes the value, perhaps in the next turn.
    const n = run.steps.length;
    for (let k = 1; k < n; k++) {
      const j = (i + k) % n;
      if (run.steps[j][1] === value) continue;
      const turn = cycle + (i + k >= n ? 1 : 0);
      const due = run.start + (turn + run.steps[j][0]) * run.period;
      timer = clock.setTimeout(tick, Math.max(0, due - t));
      return;
    }
  }

  function stopTimer() {
    if (timer != null) clock.clearTimeout(timer);
    timer = null;
  }

  return {
    /**
     * Plays `steps` over `period` ms. A loop that is already playing keeps its place in the
     * turn (a new length or new steps take over from where it is); otherwise it starts at 0.
     */
    play(steps, period) {
      const t = clock.now();
      if (run) {
        const fraction = (((t - run.start) / run.period) % 1 + 1) % 1;
        run = { steps, period, start: t - fraction * period };
      } else {
        run = { steps, period, start: t };
      }
      stopTimer();
      tick();
    },
    /** Stops the loop; its last value stays written. */
    stop() {
      stopTimer();
      run = null;
    },
    get playing() {
      return run != null;
    },
  };
}
