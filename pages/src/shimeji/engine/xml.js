// A small, tolerant XML reader for shimeji packs. It builds a tree of elements and nothing more:
// no DTD is processed, no external entity is fetched, and only the five predefined entities and
// numeric character references are decoded. Pack files come from the internet, so the input's
// size and nesting depth are bounded.

/**
 * @typedef {object} XmlElement
 * @property {string} name  as written (namespaces are not interpreted)
 * @property {Map<string, string>} attributes  in order; the first of two equal names is kept
 * @property {string} text  the element's own text and CDATA, concatenated
 * @property {XmlElement[]} children
 */

/** The longest text the reader takes, in UTF-16 code units. */
export const MAX_XML_LENGTH = 2 * 1024 * 1024;
/** How deep elements may nest. */
export const MAX_XML_DEPTH = 256;

const PREDEFINED = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };
const ENTITY = /&(?:#([0-9]+)|#x([0-9a-fA-F]+)|([a-z]+));/g;

/** Decodes the predefined entities and character references; anything else stays as written. */
export function decodeEntities(text) {
  if (!text.includes('&')) return text;
  return text.replace(ENTITY, (whole, decimal, hex, named) => {
    if (named !== undefined) return Object.hasOwn(PREDEFINED, named) ? PREDEFINED[named] : whole;
    const digits = decimal ?? hex;
    // Long runs of digits would lose precision; anything that long is beyond the last code point.
    if (digits.length > 8) return whole;
    const code = parseInt(digits, decimal !== undefined ? 10 : 16);
    return code <= 0x10ffff ? String.fromCodePoint(code) : whole;
  });
}

function isBlank(c) {
  return c === ' ' || c === '\t' || c === '\n' || c === '\r';
}

function attributeValue(raw) {
  if (/[\t\n\r]/.test(raw)) raw = raw.replace(/\r\n?/g, '\n').replace(/[\t\n]/g, ' ');
  return decodeEntities(raw);
}

class XmlError extends Error {}

/**
 * Reads a document.
 * @param {string} text
 * @returns {{root: XmlElement} | {error: string}}
 */
export function readXml(text) {
  if (typeof text !== 'string') return { error: 'the file is not text' };
  if (text.length > MAX_XML_LENGTH) {
    return { error: `the file is too large (${text.length} characters, at most ${MAX_XML_LENGTH})` };
  }
  try {
    return { root: parse(text) };
  } catch (e) {
    if (e instanceof XmlError) return { error: e.message };
    throw e;
  }
}

function parse(text) {
  const length = text.length;
  let at = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  const roots = [];
  const open = [];

  // Lines are counted only when an error needs one.
  const fail = (message, where) => {
    let line = 1;
    for (let i = text.indexOf('\n'); i >= 0 && i < where; i = text.indexOf('\n', i + 1)) line += 1;
    throw new XmlError(`${message} (line ${line})`);
  };

  let textStart = at;
  const flushText = (end) => {
    if (end > textStart && open.length > 0) {
      const element = open[open.length - 1];
      element.text += decodeEntities(text.slice(textStart, end));
    }
  };

  while (true) {
    const lt = text.indexOf('<', at);
    if (lt < 0) {
      flushText(length);
      break;
    }
    flushText(lt);
    const start = lt;

    const next = text.charCodeAt(lt + 1);
    if (next === 0x21 /* ! */ && text.startsWith('<!--', lt)) {
      const end = text.indexOf('-->', lt + 4);
      if (end < 0) fail('unclosed comment', start);
      at = end + 3;
    } else if (next === 0x21 && text.startsWith('<![CDATA[', lt)) {
      const end = text.indexOf(']]>', lt + 9);
      if (end < 0) fail('unclosed CDATA', start);
      if (open.length > 0) open[open.length - 1].text += text.slice(lt + 9, end);
      at = end + 3;
    } else if (next === 0x3f /* ? */) {
      const end = text.indexOf('?>', lt + 2);
      if (end < 0) fail('unclosed declaration', start);
      at = end + 2;
    } else if (next === 0x21) {
      // A declaration such as a document type runs to the first ">" outside square brackets;
      // its internal subset is skipped, never interpreted.
      let i = lt + 2;
      let brackets = 0;
      for (; i < length; i += 1) {
        const c = text[i];
        if (c === '[') brackets += 1;
        else if (c === ']') brackets = Math.max(0, brackets - 1);
        else if (c === '>' && brackets === 0) break;
      }
      if (i >= length) fail('unclosed declaration', start);
      at = i + 1;
    } else if (next === 0x2f /* / */) {
      const end = text.indexOf('>', lt + 2);
      if (end < 0) fail('unclosed end tag', start);
      const name = text.slice(lt + 2, end).replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '');
      if (open.length === 0) fail(`unexpected </${name}>`, start);
      const element = open[open.length - 1];
      if (element.name !== name) fail(`</${name}> closes <${element.name}>`, start);
      open.pop();
      at = end + 1;
    } else {
      at = startTag(text, lt, open, roots, fail);
    }
    textStart = at;
  }

  if (open.length > 0) throw new XmlError(`<${open[0].name}> is never closed`);
  if (roots.length !== 1) throw new XmlError(`expected one root element, found ${roots.length}`);
  return roots[0];
}

// The common forms of a tag name and of an attribute; anything else takes the careful path below.
const TAG_NAME = /[^ \t\r\n/>]*/y;
const ATTRIBUTE = /[ \t\r\n]*([^ \t\r\n=>/"']+)[ \t\r\n]*=[ \t\r\n]*(?:"([^"]*)"|'([^']*)')/y;

// Reads the start tag at `lt`; returns where reading goes on.
function startTag(text, lt, open, roots, fail) {
  const length = text.length;
  TAG_NAME.lastIndex = lt + 1;
  TAG_NAME.exec(text);
  let i = TAG_NAME.lastIndex;
  const name = text.slice(lt + 1, i);
  if (name === '') fail('empty tag name', lt);
  /** @type {XmlElement} */
  const element = { name, attributes: new Map(), text: '', children: [] };

  while (true) {
    ATTRIBUTE.lastIndex = i;
    const match = ATTRIBUTE.exec(text);
    if (match !== null) {
      const value = match[2] ?? match[3];
      if (!element.attributes.has(match[1])) element.attributes.set(match[1], attributeValue(value));
      i = ATTRIBUTE.lastIndex;
      continue;
    }
    while (i < length && isBlank(text[i])) i += 1;
    if (i >= length) fail(`unclosed <${name}>`, lt);
    const c = text[i];
    if (c === '>') {
      i += 1;
      break;
    }
    if (c === '/') {
      if (text[i + 1] === '>') {
        i += 2;
        place(element, open, roots);
        return i;
      }
      i += 1; // a stray slash inside a tag is passed over
      continue;
    }
    const nameStart = i;
    while (i < length && !isBlank(text[i]) && text[i] !== '=' && text[i] !== '>' && text[i] !== '/') i += 1;
    const attribute = text.slice(nameStart, i);
    while (i < length && isBlank(text[i])) i += 1;
    if (i >= length) fail(`unclosed <${name}>`, lt);
    if (text[i] !== '=') fail(`attribute ${attribute} without a value in <${name}>`, nameStart);
    i += 1;
    while (i < length && isBlank(text[i])) i += 1;
    if (i >= length) fail(`unclosed <${name}>`, lt);
    const quote = text[i];
    if (quote !== '"' && quote !== "'") fail(`unquoted attribute ${attribute} in <${name}>`, nameStart);
    const end = text.indexOf(quote, i + 1);
    if (end < 0) fail(`unclosed attribute ${attribute} in <${name}>`, nameStart);
    if (!element.attributes.has(attribute)) element.attributes.set(attribute, attributeValue(text.slice(i + 1, end)));
    i = end + 1;
  }

  place(element, open, roots);
  open.push(element);
  if (open.length > MAX_XML_DEPTH) fail(`elements nested more than ${MAX_XML_DEPTH} deep`, lt);
  return i;
}

function place(element, open, roots) {
  if (open.length > 0) open[open.length - 1].children.push(element);
  else roots.push(element);
}
