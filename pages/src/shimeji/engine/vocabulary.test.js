import { describe, expect, it } from 'vitest';
import { ACTION_CLASS_PREFIX, ENGLISH_NAMES, JAPANESE_NAMES, english, languageOf, name } from './vocabulary.js';

const element = (tag, children = []) => ({ name: tag, attributes: new Map(), text: '', children });

describe('vocabulary', () => {
  it('holds 93 English names and 55 Japanese ones, each name once', () => {
    expect(new Set(ENGLISH_NAMES).size).toBe(93);
    expect(Object.keys(JAPANESE_NAMES)).toHaveLength(55);
    for (const key of Object.keys(JAPANESE_NAMES)) expect(ENGLISH_NAMES).toContain(key);
  });

  it('looks names up in the language, Japanese falling back to English', () => {
    expect(name('en', 'Duration')).toBe('Duration');
    expect(name('ja', 'Duration')).toBe('長さ');
    expect(name('ja', 'Hotspot')).toBe('Hotspot');
    expect(name('ja', 'FootX')).toBe('footX');
    expect(() => name('en', 'Walk')).toThrow();
  });

  it('maps written names back to English only in their own language', () => {
    expect(english('ja', '移動')).toBe('Move');
    expect(english('ja', 'ImageRight')).toBe('ImageRight');
    expect(english('ja', 'Move')).toBeNull();
    expect(english('en', '移動')).toBeNull();
    expect(english('en', 'Sequence')).toBe('Sequence');
  });

  it('takes Japanese only from a root child named 動作リスト or 行動リスト', () => {
    expect(languageOf(element('Mascot', [element('動作リスト')]))).toBe('ja');
    expect(languageOf(element('マスコット', [element('Information'), element('行動リスト')]))).toBe('ja');
    expect(languageOf(element('Mascot', [element('x', [element('行動リスト')])]))).toBe('en');
    expect(languageOf(null)).toBe('en');
  });

  it('marks embedded classes with a dotted 31-character prefix', () => {
    expect(ACTION_CLASS_PREFIX).toHaveLength(31);
    expect(ACTION_CLASS_PREFIX).toMatch(/^[a-z_]+(\.[a-z_]+)*\.$/);
  });
});
