// How attribute texts become values: whole numbers, pairs, parameter constants, and which texts
// are scripts. Readers return `{value}` or `{error}` so that callers decide what a bad text costs.

const INT_MIN = -2147483648;
const INT_MAX = 2147483647;

const BLANKS = /^[ \t\r\n]+|[ \t\r\n]+$/g;
const WHOLE = /^[+-]?[0-9]+$/;

/**
 * A whole number in the 32-bit signed range. `text` is the attribute's text, or undefined/null
 * when the attribute is absent.
 * @returns {{value: number} | {error: string}}
 */
export function parseWhole(text) {
  if (text === undefined || text === null) return { error: 'missing number' };
  const trimmed = String(text).replace(BLANKS, '');
  if (!WHOLE.test(trimmed)) return { error: `"${text}" isn't a whole number` };
  const value = Number(trimmed);
  if (value < INT_MIN || value > INT_MAX) return { error: `"${text}" is out of range` };
  return { value: value === 0 ? 0 : value };
}

/**
 * Two whole numbers separated by a comma, such as "64,128". `attribute` names the attribute in
 * the file's language for the message about an absent pair.
 * @returns {{value: [number, number]} | {error: string}}
 */
export function parsePair(text, attribute) {
  if (text === undefined || text === null) return { error: `no ${attribute}` };
  const comma = String(text).indexOf(',');
  if (comma < 0) return { error: `"${text}" isn't a pair of whole numbers` };
  const x = parseWhole(text.slice(0, comma));
  if (x.error) return x;
  const y = parseWhole(text.slice(comma + 1));
  if (y.error) return y;
  return { value: [x.value, y.value] };
}

// Control characters and blanks at either end, as the format's numbers allow around them.
const EDGES = /^[\u0000-\u0020]+|[\u0000-\u0020]+$/g;
const NUMBER = /^[+-]?(?:NaN|Infinity|(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?[fFdD]?)$/;

/** Whether `text` reads as a number (see `parseValue`). */
export function isNumberText(text) {
  return NUMBER.test(String(text).replace(EDGES, ''));
}

/** The number a text reads as, or NaN when it is not one; "NaN" itself reads as NaN. */
export function parseNumber(text) {
  const trimmed = String(text).replace(EDGES, '');
  if (!NUMBER.test(trimmed)) return NaN;
  return Number(trimmed.replace(/[fFdD]$/, ''));
}

/**
 * The value of a parameter text that is not a script: true, false, a number, or the text itself.
 */
export function parseValue(text) {
  if (text === 'true') return true;
  if (text === 'false') return false;
  if (isNumberText(text)) return parseNumber(text);
  return text;
}

/**
 * The script a text holds, or null for a constant. "${…}" is computed once per action start,
 * "#{…}" once per tick.
 * @returns {{mark: '$' | '#', expression: string} | null}
 */
export function scriptOf(text) {
  if (typeof text !== 'string' || text.length < 3 || !text.endsWith('}')) return null;
  if (text.startsWith('${')) return { mark: '$', expression: text.slice(2, -1) };
  if (text.startsWith('#{')) return { mark: '#', expression: text.slice(2, -1) };
  return null;
}

/** Whether a text is a script (see `scriptOf`). */
export function isScript(text) {
  return scriptOf(text) !== null;
}
