// What a pack's script can reach in a realm and could change for another pack: a walk written for
// the tests, apart from the engine's own. `unfrozen` runs inside the realm (pass its source text,
// or call it where the realm is the test's own), as a script would: it needs nothing but the
// language. It starts from `roots` (pairs of a name and a value) and from what syntax makes; it
// follows prototypes, properties and accessors, and calls every built-in function it finds on
// something made earlier that inherits the function's holder, and on the holder itself, with a few
// kinds of arguments, and every constructor, to find what only made objects show. Shared objects
// (anything not made by its own calls) that are not frozen are listed by the path that found them.
// `walk` is a generator that stops after every `every` calls, so that a script can spread the walk
// over many turns; it returns the list.
export function* walk(roots, g, every) {
  var getProto = g.Object.getPrototypeOf;
  var keysOf = g.Reflect.ownKeys;
  var describeKey = g.Object.getOwnPropertyDescriptor;
  var isFrozen = g.Object.isFrozen;
  var apply = g.Reflect.apply;
  var construct = g.Reflect.construct;
  var text = getProto(function () {}).toString;
  var then = getProto((async function () {})()).then;
  var shared = new g.Map();
  var made = new g.Set();
  var calls = [];
  var samples = [];
  var found = [];
  var isObject = function (v) { return (typeof v === 'object' && v !== null) || typeof v === 'function'; };
  var native = function (f) {
    try { return /\[native code\]\s*\}\s*$/.test(apply(text, f, [])); } catch (e) { return false; }
  };
  var visit = function (o, path) {
    if (!isObject(o) || shared.has(o) || made.has(o)) return;
    shared.set(o, path);
    if (!isFrozen(o)) found.push(path);
    visit(getProto(o), path + '.__proto__');
    var keys = keysOf(o);
    for (var i = 0; i < keys.length; i++) {
      var d = describeKey(o, keys[i]);
      var at = path + '.' + String(keys[i]);
      if (!d) continue;
      if ('value' in d) {
        visit(d.value, at);
        if (typeof d.value === 'function') calls.push({ f: d.value, holder: o, path: at, done: new g.Set() });
      }
      if (d.get) {
        visit(d.get, at + '<get>');
        calls.push({ f: d.get, holder: o, path: at + '<get>', getter: true, done: new g.Set() });
      }
      if (d.set) visit(d.set, at + '<set>');
    }
  };
  var take = function (o, path) {
    if (!isObject(o) || shared.has(o) || made.has(o)) return;
    made.add(o);
    samples.push(o);
    try { apply(then, o, [function () {}, function () {}]); } catch (e) { /* no promise */ }
    visit(getProto(o), path + '.__proto__');
    var keys = keysOf(o);
    for (var i = 0; i < keys.length; i++) {
      var d = describeKey(o, keys[i]);
      if (!d) continue;
      if ('value' in d) take(d.value, path + '.' + String(keys[i]));
      if (d.get) visit(d.get, path + '.' + String(keys[i]) + '<get>');
      if (d.set) visit(d.set, path + '.' + String(keys[i]) + '<set>');
    }
  };
  var argumentLists = function () {
    var list = [[], [function (x) { return x; }], [{ next: function () { return { done: true }; } }], ['a']];
    for (var i = 1; i < list.length; i++) {
      made.add(list[i][0]);
      if (typeof list[i][0] === 'object') made.add(list[i][0].next);
    }
    return list;
  };
  var gen = function* () {};
  var agen = async function* () {};
  var syntax = [
    ['function', function () {}], ['arrow', function () { return () => {}; }()], ['class', class {}], ['generator', gen],
    ['generator()', gen()], ['async', async function () {}], ['asyncArrow', async () => {}], ['asyncGenerator', agen],
    ['asyncGenerator()', agen()], ['regexp', /a/g], ['array', []], ['object', {}],
    ['template', (function (s) { return s; })`a`], ['arguments', (function () { return arguments; })()],
    ['strictArguments', (function () { 'use strict'; return arguments; })()],
  ];
  try { null.x; } catch (e) { syntax.push(['error', e]); }
  for (var r = 0; r < roots.length; r++) visit(roots[r][1], roots[r][0]);
  for (var s = 0; s < syntax.length; s++) take(syntax[s][1], syntax[s][0]);
  var more = true;
  var count = 0;
  for (var round = 0; more && round < 4; round++) {
    more = false;
    for (var c = 0; c < calls.length; c++) {
      var call = calls[c];
      if (!native(call.f)) continue;
      var receivers = [call.holder];
      for (var k = 0; k < samples.length && receivers.length < 3; k++) {
        for (var p = getProto(samples[k]); p !== null; p = getProto(p)) if (p === call.holder) { receivers.push(samples[k]); break; }
      }
      for (var j = 0; j < receivers.length; j++) {
        if (call.done.has(receivers[j])) continue;
        call.done.add(receivers[j]);
        more = true;
        var lists = call.getter ? [[]] : argumentLists();
        for (var a = 0; a < lists.length; a++) {
          try { take(apply(call.f, receivers[j], lists[a]), call.path + '()'); } catch (e) { /* not with these */ }
          if (++count % every === 0) yield count;
        }
      }
      if (call.getter || call.constructed) continue;
      call.constructed = true;
      var prototype = describeKey(call.f, 'prototype');
      if (!prototype || !isObject(prototype.value)) continue;
      var built = argumentLists();
      for (var b = 0; b < built.length; b++) {
        try { take(construct(call.f, built[b]), 'new ' + call.path); } catch (e) { /* not with these */ }
      }
    }
  }
  return found;
}

/** The whole walk at once. */
export function unfrozen(roots, g) {
  var steps = walk(roots, g, Infinity);
  for (var step = steps.next(); ; step = steps.next()) if (step.done) return step.value;
}
