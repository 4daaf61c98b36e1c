// The engine worker's watchdog. The worker sends a frame every 40 ms while it runs; a worker that
// has said nothing for 1.5 s while the page was visible is stuck in a pack's script. The first such
// stall restarts it; a second within a minute gives up.

/** How long the worker may be silent. */
export const SILENCE_LIMIT_MS = 1500;
/** How often the watchdog looks. */
export const CHECK_EVERY_MS = 1000;
/** Stalls older than this are forgotten. */
export const STALL_WINDOW_MS = 60_000;
/** Stalls within the window that make the page give up. */
const STALLS_TO_GIVE_UP = 2;

/**
 * Makes the watchdog's state. `check` answers "ok", "restart" or "give-up".
 * Time the page could not watch does not count as silence: while hidden (the worker is told to
 * stop), and while the page itself was held up so long that the watchdog's own check came late;
 * in both cases the clock starts again.
 */
export function createWatchdog(now) {
  let lastMessage = now;
  let lastCheck = now;
  let stalls = [];

  return {
    /** The worker said something. */
    heard(at) {
      lastMessage = at;
    },
    /** The clock starts again: a new worker, or the page visible again. */
    restart(at) {
      lastMessage = at;
      lastCheck = at;
    },
    /** @returns {"ok" | "restart" | "give-up"} */
    check(at, { working, visible }) {
      const late = at - lastCheck > CHECK_EVERY_MS + SILENCE_LIMIT_MS;
      lastCheck = at;
      if (!working || !visible) return 'ok';
      if (late) {
        lastMessage = at;
        return 'ok';
      }
      if (at - lastMessage < SILENCE_LIMIT_MS) return 'ok';
      stalls = stalls.filter((t) => at - t <= STALL_WINDOW_MS);
      stalls.push(at);
      lastMessage = at;
      return stalls.length >= STALLS_TO_GIVE_UP ? 'give-up' : 'restart';
    },
  };
}
