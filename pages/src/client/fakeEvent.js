// The shell client faked for tests: commands answer from `answers` (an Error is thrown as its
// message, a function is called with the arguments), calls are recorded, listeners kept by event.
// Use it with `vi.mock('../client/event.js', () => import('../client/fakeEvent.js'))`.

export const calls = [];
export const handlers = new Map();
export const answers = {};

/** Forgets calls and listeners and answers from `next` from now on. */
export function resetShell(next) {
  calls.length = 0;
  handlers.clear();
  for (const name of Object.keys(answers)) delete answers[name];
  Object.assign(answers, next);
}

export async function invoke(name, args) {
  calls.push([name, args]);
  const answer = answers[name];
  if (answer instanceof Error) throw answer.message;
  return typeof answer === 'function' ? answer(args) : answer;
}

export async function listen(event, handler) {
  handlers.set(event, handler);
  return () => {};
}
