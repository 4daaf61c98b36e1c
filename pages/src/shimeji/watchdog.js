// The engine worker's watchdog. A stall is a pack's script that does not return: the worker then
// says nothing. While it ticks, the worker sends a frame every 40 ms; before it runs a character's
// pack code it names that character; during its own long work (building a configuration) it says
// so first and is not watched until it speaks again, and in long runs of its own work between
// scripts it says it is alive. A worker that has said nothing for 1.5 s of watched time while the
// page was visible is stuck in a pack's script. The first such stall restarts it; a second within
// a minute gives up.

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
 * Silence is counted only in time the page could watch: between two checks at most the check
 * period counts, so a page held up by its own work (whose check comes late, with the worker's
 * messages still waiting in line behind it) does not blame the worker. Nothing counts while the
 * page is hidden (the worker is told to stop), before a new worker first speaks (nothing of a pack
 * runs in it before it names the character), or while the worker said it is busy with its own work.
 */
export function createWatchdog(now) {
  let lastMessage = now;
  let lastCheck = now;
  let heardSinceCheck = false;
  let watched = 0;
  let excused = true;
  let stalls = [];

  const reset = (at) => {
    lastMessage = at;
    lastCheck = at;
    heardSinceCheck = false;
    watched = 0;
  };

  return {
    /** The worker said something. */
    heard(at) {
      lastMessage = at;
      heardSinceCheck = true;
      excused = false;
    },
    /** The worker is about to do long work of its own, which runs no pack code: not watched until it speaks again. */
    busy() {
      excused = true;
    },
    /** A new worker: not watched until it first speaks. */
    started(at) {
      reset(at);
      excused = true;
    },
    /** The page is visible again: the clock starts again. */
    resumed(at) {
      reset(at);
    },
    /** @returns {"ok" | "restart" | "give-up"} */
    check(at, { working, visible }) {
      const gap = at - lastCheck;
      lastCheck = at;
      const heard = heardSinceCheck;
      heardSinceCheck = false;
      if (!working || !visible || excused) {
        watched = 0;
        return 'ok';
      }
      watched = heard ? Math.min(at - lastMessage, CHECK_EVERY_MS) : watched + Math.min(gap, CHECK_EVERY_MS);
      if (watched < SILENCE_LIMIT_MS) return 'ok';
      stalls = stalls.filter((t) => at - t <= STALL_WINDOW_MS);
      stalls.push(at);
      reset(at);
      return stalls.length >= STALLS_TO_GIVE_UP ? 'give-up' : 'restart';
    },
  };
}
