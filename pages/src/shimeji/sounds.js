// Which of the engine's sound requests reach the back end. A pose repeats its sound on every frame
// it shows (25 a second); the back end is asked at most once per 250 ms for one character, sound
// and volume, and never for a sound the character does not have.

/** How often one character's sound at one volume may be asked for. */
export const SOUND_REPEAT_MS = 250;
/** Past this many remembered keys, the expired ones are forgotten. */
const KEYS_KEPT = 256;

/** A sound name as the character's sound map keys it: slashes, no leading slash, lower case. */
export function soundKey(name) {
  return String(name).replace(/\\/g, '/').replace(/^\/+/, '').toLowerCase();
}

/**
 * Makes the gate for sound requests.
 * @returns {(character: string, name: string, volume: number, sounds: object|undefined, now: number) => boolean}
 *   whether to ask the back end to play `name` now
 */
export function createSoundGate() {
  const asked = new Map(); // request key -> when it was last asked for
  return (character, name, volume, sounds, now) => {
    const normal = soundKey(name);
    if (!sounds || !Object.hasOwn(sounds, normal)) return false;
    const key = `${character}|${normal}|${volume}`;
    const last = asked.get(key);
    if (last !== undefined && now - last < SOUND_REPEAT_MS) return false;
    if (asked.size >= KEYS_KEPT) {
      for (const [k, at] of asked) if (now - at >= SOUND_REPEAT_MS) asked.delete(k);
    }
    asked.set(key, now);
    return true;
  };
}
