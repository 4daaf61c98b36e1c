// The engine worker's messages, checked before they touch the page. The worker runs the packs'
// scripts, so what it sends is held to what the page can draw: a bounded number of sprites, finite
// places and sizes in sane bounds, pictures only from the sprite's own character, volumes in range,
// and texts of bounded length. Anything else is dropped.

/** The most sprites one frame may draw. */
export const MAX_SPRITES = 512;
/** Places beyond this many pixels from the origin are no places. */
export const MAX_COORDINATE = 100_000;
/** The largest picture side drawn. */
export const MAX_SIZE = 4096;
/** Volumes, in decibels, are kept within these. */
export const MIN_VOLUME = -80;
export const MAX_VOLUME = 0;
/** The longest sound name and character id passed on. */
const MAX_NAME = 512;
/** The longest problem reason and detail passed on. */
const MAX_REASON = 64;
const MAX_DETAIL = 100;
const MAX_PROBLEMS = 5;
const MAX_PROBLEM_TEXT = 1000;

const text = (value, limit) => (typeof value === 'string' && value.length <= limit ? value : null);
const mascotId = (value) => (Number.isSafeInteger(value) && value > 0 ? value : null);
const place = (value) => (typeof value === 'number' && Math.abs(value) <= MAX_COORDINATE ? value : null);
const size = (value) => (typeof value === 'number' && value >= 0 && value <= MAX_SIZE ? value : null);

/** A volume in decibels kept in range; anything but a number is 0. */
export function clampVolume(value) {
  if (typeof value !== 'number' || Number.isNaN(value)) return 0;
  return Math.min(MAX_VOLUME, Math.max(MIN_VOLUME, value));
}

/** One sprite of a frame, or null when it cannot be drawn. */
function checkSprite(entry, picturesOf) {
  if (!entry || typeof entry !== 'object') return null;
  const id = mascotId(entry.id);
  const character = text(entry.character, MAX_NAME);
  const image = typeof entry.image === 'string' ? entry.image : null;
  const x = place(entry.x);
  const y = place(entry.y);
  const w = size(entry.w);
  const h = size(entry.h);
  if (id === null || character === null || image === null || x === null || y === null || w === null || h === null) return null;
  const pictures = picturesOf(character);
  if (!pictures || !pictures.has(image)) return null;
  const sprite = { id, character, image, x, y, w, h, mirror: entry.mirror === true };
  const sound = text(entry.sound, MAX_NAME);
  if (sound !== null && sound !== '') {
    sprite.sound = sound;
    sprite.volume = clampVolume(entry.volume);
  }
  return sprite;
}

/**
 * The worker's message as the page may use it, or null.
 * @param {unknown} data  what arrived on the engine's port
 * @param {(character: string) => Map<string, unknown> | undefined} picturesOf  a loaded character's
 *        pictures by image key
 */
export function checkMessage(data, picturesOf) {
  if (!data || typeof data !== 'object') return null;
  switch (data.type) {
    case 'frame': {
      if (!Array.isArray(data.frames)) return null;
      const frames = [];
      const seen = new Set();
      for (const entry of data.frames.slice(0, MAX_SPRITES)) {
        const sprite = checkSprite(entry, picturesOf);
        if (sprite === null || seen.has(sprite.id)) continue;
        seen.add(sprite.id);
        frames.push(sprite);
      }
      return { type: 'frame', frames };
    }
    case 'spawned': {
      const character = text(data.character, MAX_NAME);
      const mascot = mascotId(data.mascot);
      return character === null || mascot === null ? null : { type: 'spawned', character, mascot };
    }
    case 'mute': {
      const character = text(data.character, MAX_NAME);
      if (character === null) return null;
      return { type: 'mute', character, sound: text(data.sound, MAX_NAME) || null };
    }
    case 'problem': {
      const reason = text(data.reason, MAX_REASON);
      if (reason === null) return null;
      return { type: 'problem', reason, detail: typeof data.detail === 'string' ? data.detail.slice(0, MAX_DETAIL) : '' };
    }
    case 'loaded': {
      const character = text(data.character, MAX_NAME);
      if (character === null) return null;
      const problems = Array.isArray(data.problems) ? data.problems : [];
      return {
        type: 'loaded',
        character,
        problems: problems
          .slice(0, MAX_PROBLEMS)
          .filter((p) => typeof p === 'string')
          .map((p) => p.slice(0, MAX_PROBLEM_TEXT)),
      };
    }
    case 'running':
      return { type: 'running', character: text(data.character, MAX_NAME) };
    case 'busy':
    case 'alive':
      return { type: data.type };
    default:
      return null;
  }
}
