// Turning a pack's XML bytes into text before the engine reads it. Bytes that are not valid in
// the chosen encoding become U+FFFD; the configuration reports that once per file.

const SHIFT_JIS_LABELS = ['shift_jis', 'sjis', 'windows-31j', 'ms932', 'cp932'];
const DECLARATION = /encoding[ \t\r\n]*=[ \t\r\n]*(["'])(.*?)\1/i;

/**
 * The encoding of an XML file: a byte order mark decides first (UTF-8, UTF-16LE, UTF-16BE);
 * otherwise the `encoding` declared in the first 200 bytes selects Shift_JIS or EUC-JP, and
 * anything else is UTF-8.
 * @param {Uint8Array} bytes
 */
export function xmlEncoding(bytes) {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return 'utf-8';
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return 'utf-16le';
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return 'utf-16be';
  let head = '';
  for (let i = 0; i < Math.min(200, bytes.length); i += 1) head += String.fromCharCode(bytes[i]);
  const declared = DECLARATION.exec(head);
  if (!declared) return 'utf-8';
  const label = declared[2].toLowerCase();
  if (SHIFT_JIS_LABELS.some((name) => label.includes(name))) return 'shift_jis';
  if (label.includes('euc-jp')) return 'euc-jp';
  return 'utf-8';
}

/**
 * Decodes an XML file's bytes by its byte order mark or declared encoding, falling back to UTF-8
 * when that decoder cannot be made. Never throws.
 * @param {Uint8Array} bytes
 * @returns {string}
 */
export function decodeXml(bytes) {
  const encoding = xmlEncoding(bytes);
  try {
    return new TextDecoder(encoding).decode(bytes);
  } catch {
    return new TextDecoder('utf-8').decode(bytes);
  }
}
