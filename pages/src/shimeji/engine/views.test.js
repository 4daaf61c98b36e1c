import { describe, expect, it } from 'vitest';
import { COORD_LIMIT, ListView, mapView, Point, Rectangle, toInt } from './views.js';

describe('points', () => {
  it('keep whole, bounded coordinates whatever is assigned', () => {
    const p = new Point(1.9, -1.9);
    expect([p.x, p.y]).toEqual([1, -1]);
    p.x = Infinity;
    p.y = NaN;
    expect([p.x, p.y]).toEqual([COORD_LIMIT, 0]);
    p.x = '12.7';
    expect(p.getX()).toBe(12);
  });

  it('set, move and translate as the format does', () => {
    const p = new Point(0, 0);
    p.setLocation(2.5, -2.5);
    expect(p.toString()).toBe('Point[x=3,y=-2]');
    p.setLocation({ x: 7.9, y: 8 });
    expect(p.equals({ x: 7, y: 8 })).toBe(true);
    p.translate(3, -1);
    p.move(p.x + 0.4, p.y);
    expect(p.toString()).toBe('Point[x=10,y=7]');
    const copy = p.getLocation();
    copy.x = 0;
    expect(p.x).toBe(10);
  });
});

describe('rectangles', () => {
  const r = new Rectangle(10, 20, 30, 40);

  it('give their sides by property and getter', () => {
    expect([r.minX, r.minY, r.maxX, r.maxY, r.centerX, r.centerY]).toEqual([10, 20, 40, 60, 25, 40]);
    expect([r.getMinX(), r.getMaxY(), r.getCenterX(), r.getWidth(), r.getHeight()]).toEqual([10, 60, 25, 30, 40]);
  });

  it('contain half-open, and nothing when empty', () => {
    expect([r.contains(10, 20), r.contains(39, 59), r.contains(40, 20), r.contains({ x: 10, y: 60 })]).toEqual([true, true, false, false]);
    expect(new Rectangle(0, 0, 0, 5).contains(0, 0)).toBe(false);
    expect(new Rectangle(0, 0, 0, 5).isEmpty()).toBe(true);
  });

  it('intersect, enclose, unite and compare', () => {
    expect(r.intersects(new Rectangle(39, 59, 5, 5))).toBe(true);
    expect(r.intersects(new Rectangle(40, 20, 5, 5))).toBe(false);
    expect(r.containsRect(new Rectangle(10, 20, 30, 40))).toBe(true);
    expect(r.containsRect(new Rectangle(11, 20, 30, 40))).toBe(false);
    expect(r.union(new Rectangle(0, 0, 1, 1)).toString()).toBe('Rectangle[x=0,y=0,width=40,height=60]');
    expect(r.equals(new Rectangle(10, 20, 30, 40))).toBe(true);
  });
});

describe('list views', () => {
  it('offer the list methods over an array', () => {
    const list = ListView.of('a', 'b', 'c');
    expect([list.size(), list.length, list[1], list.get(5), list.get(-1)]).toEqual([3, 3, 'b', null, null]);
    expect([list.contains('c'), list.indexOf('c'), list.isEmpty()]).toEqual([true, 2, false]);
    expect(list.add('d')).toBe(true);
    expect(list.remove(0)).toBe('a');
    expect(list.remove('c')).toBe('c');
    expect(list.remove('zz')).toBeNull();
    expect(list.toString()).toBe('[b, d]');
    expect([...list]).toEqual(['b', 'd']);
    const seen = [];
    list.forEach((x) => seen.push(x));
    expect(seen).toEqual(['b', 'd']);
    expect(Array.isArray(list.toArray())).toBe(true);
    list.clear();
    expect(list.isEmpty()).toBe(true);
    expect(ListView.of(null, 1).toString()).toBe('[null, 1]');
  });
});

describe('map views', () => {
  it('offer the map methods and entries as properties', () => {
    const map = new Map();
    const view = mapView(map);
    expect(view.put('a', 1)).toBeNull();
    expect(view.put('a', 2)).toBe(1);
    view.b = 3;
    expect([view.get('a'), view.a, view.get('zz'), view.size(), view.containsKey('b')]).toEqual([2, 2, null, 2, true]);
    expect(view.getOrDefault('zz', 9)).toBe(9);
    expect(view.putIfAbsent('a', 5)).toBe(2);
    expect(view.putIfAbsent('c', 5)).toBeNull();
    expect(view.keySet().toString()).toBe('[a, b, c]');
    expect(view.toString()).toBe('{a, b, c}');
    expect(view.remove('b')).toBe(3);
    expect(Object.keys(view)).toEqual(['a', 'c']);
    view.clear();
    expect([view.isEmpty(), map.size]).toEqual([true, 0]);
  });

  it('cannot have its methods replaced', () => {
    const map = new Map();
    const view = mapView(map);
    expect(() => { 'use strict'; view.get = () => 1; }).toThrow(TypeError);
    expect(map.size).toBe(0);
  });
});

describe('whole numbers', () => {
  it.each([[1.9, 1], [-1.9, -1], [NaN, 0], [Infinity, 2147483647], [-1e20, -2147483648], ['7', 7]])('%s is %s', (v, n) => {
    expect(toInt(v)).toBe(n);
  });
});
