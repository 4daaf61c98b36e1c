// The pet model: the built-in pets, the checks that turn a pet file's text into a pet, and
// loading a pet by id.

/** Every layer the page knows, in drawing-independent order. */
export const LAYER_NAMES = ['body', 'head1', 'head2', 'head3', 'head4', 'back1', 'back2', 'side1', 'side2', 'ex1', 'ex1p'];
export const REQUIRED_LAYERS = ['body', 'head1', 'head2'];

export const ICON_NAMES = ['heart', 'note', 'star', 'sparkle'];
export const SOUND_NAMES = ['click', 'pop', 'boop', 'chirp'];
export const DEFAULT_ICON = 'heart';
export const DEFAULT_SOUND = 'click';
export const DEFAULT_LINES = Object.freeze(['click!', 'hi!', 'hehe', 'poke!', '♪']);
export const DEFAULT_MOVES = Object.freeze({ sleep: true, watch: true, type: true, wander: false });
export const MOVE_NAMES = ['sleep', 'watch', 'type', 'wander'];
export const BUBBLE_SHAPES = ['round', 'soft', 'square'];
export const BUBBLE_COLORS = ['white', 'pink', 'lavender', 'deza', 'yellow', 'dark'];

export const MAX_ICON_LENGTH = 430_080;
export const MAX_SOUND_LENGTH = 860_160;
export const MAX_LINE_LENGTH = 40;
export const MAX_LINES = 20;
export const MAX_NAME_LENGTH = 40;
export const NEWEST_VERSION = 2;
export const MAX_PICTURE_SIDE = 4096;

export const NOT_A_PET_FILE = "This isn't a Wobbin Pet file.";
export const TOO_NEW = 'This pet was made for a newer Wobbin Pet. Get the latest version.';
export const MISSING_PICTURES = 'This Wobbin Pet file is missing its pictures.';
export const DAMAGED = 'This Wobbin Pet file is damaged.';

const PNG_DATA_URL = 'data:image/png;base64,';
const AUDIO_DATA_URL = /^data:audio\/(?:mpeg|mp3|wav|x-wav|wave|ogg|webm|mp4|aac|x-m4a);base64,/;

const BUILTIN_RECORDS = {
  wobbin: { name: 'Wobbin', lines: DEFAULT_LINES, icon: 'heart', sound: 'click' },
  deza: {
    name: 'Deza',
    lines: ['splash!', 'hi hi!', 'ribbit!', 'rain or shine!', 'puddle time?', 'hehe', '☆'],
    icon: 'star',
    sound: 'pop',
  },
  veder: {
    name: 'Veder',
    lines: ['veder~', 'so fluffy', 'boop!', 'nap time?', 'hm hm ♪', 'warm scarf'],
    icon: 'note',
    sound: 'boop',
  },
};

/** The built-in pets' ids, in menu order. */
export const BUILTIN_IDS = Object.keys(BUILTIN_RECORDS);

export function isBuiltinPet(id) {
  return Object.hasOwn(BUILTIN_RECORDS, id);
}

/** A built-in pet as a `LoadedPet`: its five pictures come from the embedded assets. */
export function builtinPet(id) {
  const record = BUILTIN_RECORDS[id];
  const layers = {};
  for (const layer of ['body', 'head1', 'head2', 'head3', 'head4']) layers[layer] = `/pets/${id}/${layer}.png`;
  return { id, name: record.name, layers, lines: [...record.lines], icon: record.icon, sound: record.sound };
}

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isPngDataUrl(value) {
  return typeof value === 'string' && value.startsWith(PNG_DATA_URL);
}

const BASE64_TEXT = /^[A-Za-z0-9+/]*$/;
// The PNG signature, then the length and type of the header chunk that must come first.
const PNG_START = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52];

/**
 * The width and height a PNG data URL's header gives, its base64 read the way the web view reads
 * a data URL; null when that fails or the bytes do not begin as a PNG.
 */
export function pngSize(url) {
  if (!isPngDataUrl(url)) return null;
  let data = url.slice(PNG_DATA_URL.length).replace(/[\t\n\f\r ]/g, '');
  if (data.length % 4 === 0) data = data.replace(/={1,2}$/, '');
  if (data.length % 4 === 1 || data.length < 32 || !BASE64_TEXT.test(data)) return null;
  const head = atob(data.slice(0, 32));
  if (PNG_START.some((byte, i) => head.charCodeAt(i) !== byte)) return null;
  const word = (at) =>
    head.charCodeAt(at) * 0x1000000 + (head.charCodeAt(at + 1) << 16) + (head.charCodeAt(at + 2) << 8) + head.charCodeAt(at + 3);
  return { width: word(16), height: word(20) };
}

// A picture the page can draw: a readable PNG no larger than the cap, which keeps a small file from
// taking gigabytes once decoded.
function isPicture(value) {
  const size = pngSize(value);
  return size !== null && size.width >= 1 && size.height >= 1 && size.width <= MAX_PICTURE_SIDE && size.height <= MAX_PICTURE_SIDE;
}

function checkIcon(icon) {
  if (ICON_NAMES.includes(icon)) return icon;
  if (isPngDataUrl(icon) && icon.length <= MAX_ICON_LENGTH && isPicture(icon)) return icon;
  return DEFAULT_ICON;
}

function checkSound(sound) {
  if (SOUND_NAMES.includes(sound)) return sound;
  if (typeof sound === 'string' && AUDIO_DATA_URL.test(sound) && sound.length <= MAX_SOUND_LENGTH) return sound;
  return DEFAULT_SOUND;
}

function checkLines(lines) {
  if (!Array.isArray(lines)) return [...DEFAULT_LINES];
  const kept = lines
    .filter((line) => typeof line === 'string')
    .map((line) => line.replace(/\s+/g, ' ').trim().slice(0, MAX_LINE_LENGTH))
    .filter((line) => line !== '')
    .slice(0, MAX_LINES);
  return kept.length > 0 ? kept : [...DEFAULT_LINES];
}

function checkName(name) {
  if (typeof name !== 'string' || name.trim() === '') return 'My pet';
  return name.trim().slice(0, MAX_NAME_LENGTH);
}

function checkBubble(bubble) {
  if (!isObject(bubble)) return undefined;
  if (!BUBBLE_SHAPES.includes(bubble.shape) || !BUBBLE_COLORS.includes(bubble.color)) return undefined;
  return { shape: bubble.shape, color: bubble.color };
}

function checkMoves(moves) {
  if (!isObject(moves)) return undefined;
  const checked = {};
  for (const move of MOVE_NAMES) checked[move] = typeof moves[move] === 'boolean' ? moves[move] : DEFAULT_MOVES[move];
  return checked;
}

/**
 * Checks a pet file's text and normalises its fields. Returns `{ pet }` with name, layers, lines,
 * icon, sound and, when valid, bubble and moves; or `{ error }` with the text for the user.
 * Lengths count UTF-16 code units, as the web view does.
 */
export function checkPetFile(text) {
  let file;
  try {
    file = JSON.parse(text);
  } catch {
    return { error: NOT_A_PET_FILE };
  }
  if (!isObject(file) || file.format !== 'zudiduzoz' || typeof file.version !== 'number') {
    return { error: NOT_A_PET_FILE };
  }
  if (file.version > NEWEST_VERSION) return { error: TOO_NEW };

  const given = isObject(file.layers) ? file.layers : {};
  const layers = {};
  for (const layer of LAYER_NAMES) {
    if (!Object.hasOwn(given, layer) || !isPngDataUrl(given[layer])) continue;
    if (isPicture(given[layer])) layers[layer] = given[layer];
    else if (REQUIRED_LAYERS.includes(layer)) return { error: DAMAGED };
  }
  if (REQUIRED_LAYERS.some((layer) => !layers[layer])) return { error: MISSING_PICTURES };

  const pet = {
    name: checkName(file.name),
    layers,
    lines: checkLines(file.lines),
    icon: checkIcon(file.icon),
    sound: checkSound(file.sound),
  };
  const bubble = checkBubble(file.bubble);
  if (bubble) pet.bubble = bubble;
  const moves = checkMoves(file.moves);
  if (moves) pet.moves = moves;
  return { pet };
}

/**
 * The pet with this id as a `LoadedPet`. A user pet's file text comes from `pet_file` through
 * `invoke`; a rejected call or a file that fails the checks rejects with a readable message.
 */
export async function loadPet(id, invoke) {
  if (isBuiltinPet(id)) return builtinPet(id);
  const text = await invoke('pet_file', { id });
  const checked = checkPetFile(text);
  if (checked.error) throw new Error(checked.error);
  return { id, ...checked.pet };
}
