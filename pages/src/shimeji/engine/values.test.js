import { describe, expect, it } from 'vitest';
import { parsePair, parseValue, parseWhole, scriptOf } from './values.js';

describe('whole numbers', () => {
  it.each([
    ['12', { value: 12 }],
    [' -7\t', { value: -7 }],
    ['+3', { value: 3 }],
    ['2147483647', { value: 2147483647 }],
    ['-2147483648', { value: -2147483648 }],
    ['2147483648', { error: '"2147483648" is out of range' }],
    ['99999999999999999999', { error: '"99999999999999999999" is out of range' }],
    ['abc', { error: '"abc" isn\'t a whole number' }],
    ['1.5', { error: '"1.5" isn\'t a whole number' }],
    ['', { error: '"" isn\'t a whole number' }],
    [undefined, { error: 'missing number' }],
  ])('%j', (text, result) => {
    expect(parseWhole(text)).toEqual(result);
  });
});

describe('pairs', () => {
  it.each([
    ['64,128', { value: [64, 128] }],
    [' -2 , 0 ', { value: [-2, 0] }],
    ['64', { error: '"64" isn\'t a pair of whole numbers' }],
    ['1,x', { error: '"x" isn\'t a whole number' }],
    ['1,2,3', { error: '"2,3" isn\'t a whole number' }],
    [undefined, { error: 'no ImageAnchor' }],
  ])('%j', (text, result) => {
    expect(parsePair(text, 'ImageAnchor')).toEqual(result);
  });
});

describe('parameter values', () => {
  it.each([
    ['true', true],
    ['false', false],
    ['True', 'True'],
    ['42', 42],
    [' -0.5f\u0001', -0.5],
    ['1e3', 1000],
    ['.5D', 0.5],
    ['3.', 3],
    ['-Infinity', -Infinity],
    ['abc', 'abc'],
    ['0x10', '0x10'],
    ['1e', '1e'],
    ['', ''],
  ])('%j', (text, value) => {
    expect(parseValue(text)).toEqual(value);
  });

  it('reads NaN as a number', () => {
    expect(parseValue('NaN')).toBeNaN();
  });
});

describe('scripts', () => {
  it.each([
    ['${a}', { mark: '$', expression: 'a' }],
    ['#{mascot.anchor.x + 1}', { mark: '#', expression: 'mascot.anchor.x + 1' }],
    ['${}', { mark: '$', expression: '' }],
    ['#{', null],
    ['${a', null],
    ['{a}', null],
    [' ${a}', null],
    ['12', null],
  ])('%j', (text, script) => {
    expect(scriptOf(text)).toEqual(script);
  });
});
