import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import { bornMascotNames, createLoader, decodePackXml } from './loads.js';

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
const PNG = 'data:image/png;base64,iVBORw0KGgo=';

function data({ name = 'Cat', set = 'Cat', actions = null, siblings = {}, images = { '/a.png': PNG }, sounds = {} } = {}) {
  return { id: 'x', name, set, actions: actions === null ? null : b64(actions), behaviors: null, images, sounds, siblings };
}

// A loader over a fake back end; `pack` maps ids to character data (a function for a fresh answer
// per call, an Error for a rejection). Each fetch waits a turn, as a real command does.
function makeLoader(pack) {
  const loaded = [];
  const fetches = [];
  const loader = createLoader({
    fetchCharacter: async (id) => {
      fetches.push(id);
      await new Promise((r) => setTimeout(r, 1));
      const answer = typeof pack[id] === 'function' ? pack[id]() : pack[id];
      if (answer === undefined) throw 'no such shimeji';
      if (answer instanceof Error) throw answer;
      return answer;
    },
    measure: async () => ({ w: 128, h: 96 }),
    loaded: (c) => loaded.push(c.id),
  });
  return { loader, loaded, fetches };
}

describe('loading characters', () => {
  it('builds the load message from the back end data', async () => {
    const { loader } = makeLoader({ 'p:1': data({ name: 'Cat <b>', set: 'Cat', images: { '/a.png': PNG, '/sub/b.png': PNG } }) });
    const c = await loader.load('p:1');
    expect(c.message).toEqual({
      type: 'load',
      character: { id: 'p:1', name: 'Cat <b>', actionsXml: null, behaviorsXml: null, images: { '/a.png': { w: 128, h: 96 }, '/sub/b.png': { w: 128, h: 96 } }, names: ['Cat'] },
    });
    // The engine's image keys lead to the back end's picture keys.
    expect([...c.pictures]).toEqual([['c/a.png', '/a.png'], ['c/sub/b.png', '/sub/b.png']]);
    const builtin = await makeLoader({ b: data({ set: '' }) }).loader.load('b');
    expect(builtin.message.character.names).toEqual([]);
  });

  it('loads a character once, however many ask, until it fails or is forgotten', async () => {
    const pack = { 'p:1': data() };
    const { loader, fetches, loaded } = makeLoader(pack);
    const [a, b] = await Promise.all([loader.load('p:1'), loader.load('p:1')]);
    expect(a).toBe(b);
    expect(await loader.load('p:1')).toBe(a);
    // Those who asked together share the failure; the next request tries again.
    const failed = [loader.load('p:9'), loader.load('p:9')];
    await expect(failed[0]).rejects.toBe('no such shimeji');
    await expect(failed[1]).rejects.toBe('no such shimeji');
    pack['p:9'] = data({ name: 'Late' });
    expect((await loader.load('p:9')).name).toBe('Late');
    loader.forget('p:1');
    expect(await loader.load('p:1')).not.toBe(a);
    expect(fetches).toEqual(['p:1', 'p:9', 'p:9', 'p:1']);
    expect(loaded).toEqual(['p:1', 'p:9', 'p:1']);
  });

  it('loads the siblings a character breeds first, and ignores one that fails', async () => {
    const actions = '<a BornMascot="Dog"/><a BornMascot = "Gone"/><a BornMascot="${pick}"/><a BornMascot="#{x}"/><a BornMascot=\'Fox\'/>';
    const { loader, loaded } = makeLoader({
      'p:1': data({ actions, siblings: { Dog: 'p:2', Gone: 'p:3', Fox: 'p:4' } }),
      'p:2': data({ name: 'Dog' }),
      'p:4': data({ name: 'Fox' }),
    });
    await loader.load('p:1');
    expect(loaded).toEqual(['p:2', 'p:1']);
  });

  it('loads two characters that breed each other, asked for one after the other or at once', async () => {
    const pack = () => ({
      'p:1': data({ name: 'Cat', actions: '<a BornMascot="Dog"/>', siblings: { Dog: 'p:2' } }),
      'p:2': data({ name: 'Dog', set: 'Dog', actions: '<a BornMascot="Cat"/>', siblings: { Cat: 'p:1' } }),
    });
    const one = makeLoader(pack());
    await one.loader.load('p:1');
    expect(one.loaded).toEqual(['p:2', 'p:1']);
    const both = makeLoader(pack());
    const done = await Promise.all([both.loader.load('p:1'), both.loader.load('p:2')]);
    expect(done.map((c) => c.id)).toEqual(['p:1', 'p:2']);
    expect(both.loaded.sort()).toEqual(['p:1', 'p:2']);
  });

  it('loads a ring of three that breed each other in turn', async () => {
    const ring = (name, next, id) => data({ name, set: name, actions: `<a BornMascot="${next}"/>`, siblings: { [next]: id } });
    const { loader, loaded } = makeLoader({ 'p:1': ring('A', 'B', 'p:2'), 'p:2': ring('B', 'C', 'p:3'), 'p:3': ring('C', 'A', 'p:1') });
    await Promise.all([loader.load('p:2'), loader.load('p:1'), loader.load('p:3')]);
    expect(loaded.sort()).toEqual(['p:1', 'p:2', 'p:3']);
  });

  it('fetches a character again and hands on a new version only when it changed', async () => {
    let version = 1;
    const { loader, loaded } = makeLoader({ 'p:1': () => data({ images: { '/a.png': `${PNG}${version}` } }) });
    const first = await loader.load('p:1');
    expect(await loader.refresh('p:1')).toBeNull();
    version = 2;
    const second = await loader.refresh('p:1');
    expect(second).not.toBe(first);
    expect(await loader.load('p:1')).toBe(second);
    expect(loaded).toEqual(['p:1', 'p:1']);
    expect(await loader.refresh('p:7')).toBeNull();
  });

  it('keeps only the expected shapes of the back end data', async () => {
    // As JSON arrives: "__proto__" is an ordinary key there.
    const hostile = JSON.parse(`{"name": 7, "set": "Cat", "actions": 12,
      "images": {"/a.png": "${PNG}", "/b.png": "javascript:alert(1)", "c.png": "${PNG}", "/d.png": 5},
      "sounds": {"__proto__": "x", "a.wav": "data:audio/wav;base64,"},
      "siblings": {"__proto__": "p:2", "Dog": 3}}`);
    const { loader } = makeLoader({ 'p:1': hostile });
    const c = await loader.load('p:1');
    expect([...c.pictures.keys()]).toEqual(['c/a.png']);
    expect(c.name).toBe('p:1');
    expect(c.message.character.actionsXml).toBeNull();
    expect(Object.keys(c.sounds).sort()).toEqual(['__proto__', 'a.wav']);
    expect(Object.getPrototypeOf(c.sounds)).toBeNull();
    await expect(makeLoader({ 'p:1': 'text' }).loader.load('p:1')).rejects.toThrow();
  });
});

describe("a pack's XML", () => {
  it('decodes a file declared Shift_JIS, and an unknown label as UTF-8', () => {
    const sjis = readFileSync(new URL('./engine/testdata/pack-ja-actions.sjis.xml', import.meta.url));
    const text = decodePackXml(sjis.toString('base64'));
    expect(text).toContain('<動作リスト>');
    expect(text).toContain('名前="Stand"');
    const odd = decodePackXml(b64('<?xml version="1.0" encoding="x-no-such"?><マスコット/>'));
    expect(odd).toContain('<マスコット/>');
    expect(decodePackXml(null)).toBeNull();
    expect(decodePackXml('@@@')).toBeNull();
  });

  it('finds the literal names a file breeds', () => {
    expect(bornMascotNames('<a BornMascot="Dog" /><b BornMascot="${x}" /><c BornMascot="Dog"/><d\nBornMascot\n=\n"猫"/>')).toEqual(['Dog', '猫']);
  });
});
