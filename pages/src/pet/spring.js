// The head's tilting spring: an underdamped oscillator pulled toward its lean.

const FREQUENCY = 2.4; // Hz
const DAMPING = 0.18;
const OMEGA = 2 * Math.PI * FREQUENCY;
const MAX_SPEED = 90; // degrees per second
// Below these the written two-decimal angle no longer changes: the spring has come to rest.
const REST_ANGLE = 0.001;
const REST_SPEED = 0.01;

export function makeSpring() {
  return { angle: 0, speed: 0, lean: 0 };
}

/** Advances the spring by `dt` seconds. */
export function stepSpring(spring, dt) {
  spring.speed += (-OMEGA * OMEGA * (spring.angle - spring.lean) - 2 * DAMPING * OMEGA * spring.speed) * dt;
  spring.angle += spring.speed * dt;
}

/** Kicks the spring by a pointer movement of `dx` pixels; a kick along the tilt weakens with it. */
export function pushSpring(spring, dx) {
  const factor = Math.sign(dx) === Math.sign(spring.angle) ? Math.max(0, 1 - Math.abs(spring.angle) / 10) : 1;
  spring.speed = Math.max(-MAX_SPEED, Math.min(MAX_SPEED, spring.speed + dx * 5 * factor));
}

/** True, and the spring snapped onto its lean, once it no longer visibly moves. */
export function settleSpring(spring) {
  if (Math.abs(spring.angle - spring.lean) >= REST_ANGLE || Math.abs(spring.speed) >= REST_SPEED) return false;
  spring.angle = spring.lean;
  spring.speed = 0;
  return true;
}
