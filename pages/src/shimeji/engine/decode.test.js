import { describe, expect, it } from 'vitest';
import { buildConfiguration } from './config.js';
import { decodeXml, xmlEncoding } from './decode.js';

const latin = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const utf16 = (text, bigEndian) => {
  const bytes = Buffer.from(`\uFEFF${text}`, 'utf16le');
  if (bigEndian) bytes.swap16();
  return new Uint8Array(bytes);
};

describe('the encoding of a pack file', () => {
  it.each([
    ['<?xml version="1.0" encoding="Shift_JIS"?>', 'shift_jis'],
    ["<?xml version='1.0' ENCODING = 'x-SJIS'?>", 'shift_jis'],
    ['<?xml encoding="Windows-31J"?>', 'shift_jis'],
    ['<?xml encoding="MS932"?><a/>', 'shift_jis'],
    ['<?xml encoding="cp932"?><a/>', 'shift_jis'],
    ['<?xml encoding="EUC-JP"?><a/>', 'euc-jp'],
    ['<?xml encoding="ISO-8859-15"?><a/>', 'utf-8'],
    ['<a/>', 'utf-8'],
    [`${' '.repeat(190)}<?xml encoding="Shift_JIS"?>`, 'utf-8'],
    ['\xEF\xBB\xBF<?xml encoding="Shift_JIS"?>', 'utf-8'],
  ])('%j is %s', (head, encoding) => {
    expect(xmlEncoding(latin(head))).toBe(encoding);
  });

  it('follows a UTF-16 byte order mark, so such a file loads like its UTF-8 twin', () => {
    const xml = '<?xml version="1.0" encoding="UTF-16"?><Mascot><BehaviorList><Behavior Name="Fall" Frequency="0"/>' +
      '<Behavior Name="Dragged" Frequency="0"/><Behavior Name="Thrown" Frequency="0"/><Behavior Name="Stand" Frequency="1"/>' +
      '</BehaviorList></Mascot>';
    const build = (behaviorsXml) => buildConfiguration({ id: 'x', actionsXml: null, behaviorsXml, images: {} });
    const plain = build(xml);
    for (const bigEndian of [false, true]) {
      const bytes = utf16(xml, bigEndian);
      expect(xmlEncoding(bytes)).toBe(bigEndian ? 'utf-16be' : 'utf-16le');
      expect(build(decodeXml(bytes))).toEqual(plain);
    }
  });

  it('decodes bytes that are not valid UTF-8 to replacement characters, which cost one problem', () => {
    const text = decodeXml(latin('<Mascot n="caf\xE9 \xFF"><BehaviorList/></Mascot>'));
    expect(text).toBe('<Mascot n="caf\uFFFD \uFFFD"><BehaviorList/></Mascot>');
    const problems = buildConfiguration({ id: 'x', actionsXml: text, behaviorsXml: text, images: {} }).problems;
    expect(problems.filter((p) => p.includes('unreadable'))).toEqual([
      'actions (given): the file is neither valid UTF-8 nor in its declared encoding; unreadable characters were replaced',
      'behaviors (given): the file is neither valid UTF-8 nor in its declared encoding; unreadable characters were replaced',
    ]);
  });
});
