// Loading characters from the back end: once per id (until it fails or is forgotten), the
// pictures measured, the XML decoded by its declared encoding, and the characters a pack's XML
// breeds (its `BornMascot` siblings) loaded first, so that the engine knows them by name. Two
// characters that breed each other cannot wait for each other: a load never waits for one that
// is, through any chain, waiting for it.

import { decodeXml } from './engine/decode.js';

const PICTURE_PREFIX = 'data:image/png;base64,';
const BORN_MASCOT = /BornMascot[ \t\r\n]*=[ \t\r\n]*"([^"]*)"/g;

/** The bytes of a base64 text. */
export function base64Bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** A pack file's text from its base64, decoded by its declared encoding; null for none. */
export function decodePackXml(base64) {
  if (typeof base64 !== 'string') return null;
  try {
    return decodeXml(base64Bytes(base64));
  } catch {
    return null;
  }
}

/** The literal names an actions text breeds: `BornMascot` values in double quotes without `$` or `#`. */
export function bornMascotNames(xml) {
  const names = [];
  if (typeof xml !== 'string') return names;
  for (const [, value] of xml.matchAll(BORN_MASCOT)) {
    if (!value.includes('$') && !value.includes('#') && !names.includes(value)) names.push(value);
  }
  return names;
}

/** A short fingerprint of what a character's data shows and runs, to tell a new version apart. */
export function fingerprint(data) {
  let hash = 0x811c9dc5;
  const add = (value) => {
    const s = typeof value === 'string' ? value : JSON.stringify(value ?? null);
    for (let i = 0; i < s.length; i += 1) {
      hash ^= s.charCodeAt(i);
      hash = Math.imul(hash, 0x01000193);
    }
    hash ^= 0xff;
    hash = Math.imul(hash, 0x01000193);
  };
  add(data.name);
  add(data.set);
  add(data.actions);
  add(data.behaviors);
  for (const key of Object.keys(data.images).sort()) {
    add(key);
    add(data.images[key]);
  }
  add(Object.keys(data.sounds).sort());
  return `${(hash >>> 0).toString(16)}:${JSON.stringify(data.actions ?? '').length}`;
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/** The back end's character data with every part of the expected shape, or null. */
export function checkCharacterData(data, id) {
  if (!isObject(data)) return null;
  const images = {};
  if (isObject(data.images)) {
    for (const [path, url] of Object.entries(data.images)) {
      if (path.startsWith('/') && typeof url === 'string' && url.startsWith(PICTURE_PREFIX)) images[path] = url;
    }
  }
  const sounds = Object.create(null);
  if (isObject(data.sounds)) for (const key of Object.keys(data.sounds)) sounds[key] = true;
  const siblings = Object.create(null);
  if (isObject(data.siblings)) {
    for (const [folder, sibling] of Object.entries(data.siblings)) if (typeof sibling === 'string') siblings[folder] = sibling;
  }
  return {
    id,
    name: typeof data.name === 'string' ? data.name : id,
    set: typeof data.set === 'string' ? data.set : '',
    actions: typeof data.actions === 'string' ? data.actions : null,
    behaviors: typeof data.behaviors === 'string' ? data.behaviors : null,
    images,
    sounds,
    siblings,
  };
}

/**
 * Makes the loader.
 * @param {object} deps
 * @param {(id: string) => Promise<unknown>} deps.fetchCharacter  the back end's character data
 * @param {(dataUrl: string) => Promise<{w: number, h: number}>} deps.measure  a picture's natural
 *        size, 0 by 0 when it does not decode
 * @param {(character: object) => void} deps.loaded  takes each finished load, in the order they end
 */
export function createLoader({ fetchCharacter, measure, loaded }) {
  const loads = new Map(); // id -> promise of the character, or of null for a failed load
  const waitingOn = new Map(); // id -> ids whose loads it waits for

  // Whether `from` waits, directly or through others, for `to`.
  const waitsFor = (from, to, seen = new Set()) => {
    if (from === to) return true;
    if (seen.has(from)) return false;
    seen.add(from);
    for (const next of waitingOn.get(from) ?? []) if (waitsFor(next, to, seen)) return true;
    return false;
  };

  const build = async (id, data) => {
    // The engine's image keys (under its root folder "c") to the back end's picture keys.
    const pictures = new Map();
    const paths = Object.keys(data.images);
    const sizes = await Promise.all(paths.map((path) => measure(data.images[path]).catch(() => ({ w: 0, h: 0 }))));
    const images = {};
    paths.forEach((path, i) => {
      pictures.set(`c${path}`, path);
      const { w, h } = sizes[i];
      images[path] = { w: Number.isFinite(w) ? w : 0, h: Number.isFinite(h) ? h : 0 };
    });
    const actionsXml = decodePackXml(data.actions);
    const behaviorsXml = decodePackXml(data.behaviors);
    return {
      id,
      name: data.name,
      pictures,
      sounds: data.sounds,
      fingerprint: fingerprint(data),
      siblings: bornMascotNames(actionsXml)
        .filter((name) => Object.hasOwn(data.siblings, name))
        .map((name) => data.siblings[name]),
      message: {
        type: 'load',
        character: { id, name: data.name, actionsXml, behaviorsXml, images, names: data.set ? [data.set] : [] },
      },
    };
  };

  const run = async (id) => {
    const data = checkCharacterData(await fetchCharacter(id), id);
    if (data === null) throw new Error('the character data is not usable');
    const character = await build(id, data);
    for (const sibling of character.siblings) {
      if (sibling === id || waitsFor(sibling, id)) continue;
      if (!waitingOn.has(id)) waitingOn.set(id, new Set());
      waitingOn.get(id).add(sibling);
      try {
        await load(sibling);
      } catch {
        // A sibling that does not load is simply not there to breed.
      } finally {
        waitingOn.get(id).delete(sibling);
      }
    }
    waitingOn.delete(id);
    loaded(character);
    return character;
  };

  /**
   * The character's load; resolves with it, or rejects when it failed. A load that failed is
   * forgotten, so that the next request tries again.
   */
  const load = (id) => {
    if (!loads.has(id)) {
      const promise = run(id);
      promise.catch(() => {
        waitingOn.delete(id);
        if (loads.get(id) === promise) loads.delete(id);
      });
      loads.set(id, promise);
    }
    return loads.get(id);
  };

  return {
    load,
    /** Forgets a character's load: the next request fetches and builds it anew. */
    forget(id) {
      loads.delete(id);
    },
    /**
     * Fetches a loaded character again; when its data changed, builds and hands on the new
     * version (resolving with it). Resolves with null otherwise.
     */
    async refresh(id) {
      const before = loads.get(id);
      if (!before) return null;
      const old = await before.catch(() => null);
      if (old === null) return null;
      const data = checkCharacterData(await fetchCharacter(id), id);
      if (data === null || fingerprint(data) === old.fingerprint) return null;
      const character = await build(id, data);
      if (loads.get(id) !== before) return null;
      loads.set(id, Promise.resolve(character));
      loaded(character);
      return character;
    },
  };
}
