import { describe, expect, it } from 'vitest';
import { MAX_XML_DEPTH, MAX_XML_LENGTH, readXml } from './xml.js';

function root(text) {
  const result = readXml(text);
  expect(result.error).toBeUndefined();
  return result.root;
}

describe('readXml: errors end the file with their line', () => {
  it.each([
    ['<a>\n<!-- never ends\n</a>', 'unclosed comment (line 2)'],
    ['<a>\n\n<![CDATA[ x </a>', 'unclosed CDATA (line 3)'],
    ['<a>\n<!DOCTYPE a [ <!ENTITY e "x"> \n</a>', 'unclosed declaration (line 2)'],
    ['<?xml version="1.0"\n<a/>', 'unclosed declaration (line 1)'],
    ['<a>\n</a', 'unclosed end tag (line 2)'],
    ['<a/>\n\n</b>', 'unexpected </b> (line 3)'],
    ['<a>\n  <b>\n  </c>\n</a>', '</c> closes <b> (line 3)'],
    ['<a>\n< b/>\n</a>', 'empty tag name (line 2)'],
    ['<a>\n<b x="1"\n', 'unclosed <b> (line 2)'],
    ['<a>\n<b\n  x y="1"/></a>', 'attribute x without a value in <b> (line 3)'],
    ['<a>\n<b x=1/></a>', 'unquoted attribute x in <b> (line 2)'],
    ['<a>\n<b x="1/>\n</a>', 'unclosed attribute x in <b> (line 2)'],
    ['<a>\n<b>\n', '<a> is never closed'],
    ['<a/><b/>', 'expected one root element, found 2'],
    ['<!-- nothing -->', 'expected one root element, found 0'],
  ])('%j', (text, error) => {
    expect(readXml(text)).toEqual({ error });
  });
});

describe('readXml: what a document holds', () => {
  it('skips a byte order mark, declarations, comments and a document type with its subset', () => {
    const doc = root(
      '\uFEFF<?xml version="1.0" encoding="UTF-8"?>\n<!-- made by hand -->\n' +
        '<!DOCTYPE Mascot [ <!ENTITY boom "&boom;&boom;"> <!ELEMENT x (y)> ]>\n' +
        '<Mascot xmlns="http://example.invalid/m"><?pi stuff?><!-- inside --><x>&boom;</x></Mascot>\n<!-- after -->',
    );
    expect(doc.name).toBe('Mascot');
    expect([...doc.attributes]).toEqual([['xmlns', 'http://example.invalid/m']]);
    expect(doc.children.map((c) => c.name)).toEqual(['x']);
    expect(doc.children[0].text).toBe('&boom;');
  });

  it('decodes the five entities and character references in text, keeps CDATA as written', () => {
    const doc = root('<a>&lt;&gt;&amp;&quot;&apos; &#65;&#x42;&#x1F600; &nbsp; &#1114112; <![CDATA[&lt;<b>]]></a>');
    expect(doc.text).toBe('<>&"\' AB\u{1F600} &nbsp; &#1114112; &lt;<b>');
    expect(doc.children).toEqual([]);
  });

  it('normalises line ends and blanks in attribute values before decoding entities', () => {
    const doc = root('<a v="x\r\ny\rz\tw&#10;&amp;lt;" q = \'"\' />');
    expect(doc.attributes.get('v')).toBe('x y z w\n&lt;');
    expect(doc.attributes.get('q')).toBe('"');
  });

  it('keeps attributes in order and the element text apart from its children', () => {
    const doc = root('<a z="1" y="2" z="3">one<b/>two<c k="v">three</c></a>');
    expect([...doc.attributes]).toEqual([['z', '1'], ['y', '2']]);
    expect(doc.text).toBe('onetwo');
    expect(doc.children.map((c) => [c.name, c.text])).toEqual([['b', ''], ['c', 'three']]);
  });

  it('compares names as written', () => {
    expect(readXml('<a:b></a:B>')).toEqual({ error: '</a:B> closes <a:b> (line 1)' });
    expect(root('<動作リスト><動作 名前="歩く"/></動作リスト >').children[0].attributes.get('名前')).toBe('歩く');
  });
});

describe('readXml: bounds', () => {
  it('refuses nesting deeper than the limit with a message, not a stack overflow', () => {
    const deep = (n) => '<Condition>'.repeat(n) + '</Condition>'.repeat(n);
    expect(root(`<r>${deep(MAX_XML_DEPTH - 1)}</r>`).name).toBe('r');
    expect(readXml(`<r>${deep(MAX_XML_DEPTH)}</r>`)).toEqual({
      error: `elements nested more than ${MAX_XML_DEPTH} deep (line 1)`,
    });
    expect(readXml(`<r>${deep(50000)}</r>`).error).toMatch(/nested more than/);
  });

  it('refuses a text longer than the limit at once, before reading any of it', () => {
    // Read, this text would fail on its nesting: the size is what refuses it.
    const text = `<r>${'<x>'.repeat(MAX_XML_DEPTH)}${' '.repeat(MAX_XML_LENGTH)}`;
    expect(readXml(text).error).toBe(`the file is too large (${text.length} characters, at most ${MAX_XML_LENGTH})`);
    expect(readXml(text.slice(0, MAX_XML_LENGTH)).error).toMatch(/^elements nested more than/);
  });
});
