// A character's configuration: what its actions and behaviours XML define, checked, with the
// problems found on the way. The runtime builds actions and behaviours from these records.

import { defaultActionsXml, defaultBehaviorsXml } from './defaults/index.js';
import { languageOf, name as nameIn } from './vocabulary.js';
import { isNumberText, parseNumber, parsePair, parseWhole } from './values.js';
import { readXml } from './xml.js';

/**
 * A size in page pixels.
 * @typedef {{w: number, h: number}} Size
 */

/**
 * One loaded picture: its image key ("c" followed by the page's picture path) and its size.
 * @typedef {{key: string, w: number, h: number}} Picture
 */

/**
 * What a pose's image key shows. Made by the first pose that uses the key.
 * @typedef {object} ImageEntry
 * @property {Picture|null} left   the picture for looking left; null when it is missing
 * @property {Picture|null} right  the picture for looking right (`ImageRight`); null when none is given
 *                                 or it is missing (looking right then mirrors `left`)
 * @property {[number, number]} anchor  `ImageAnchor`, in picture pixels
 * @property {Size} leftSize   the left picture's size, {w: 0, h: 0} when it is missing
 * @property {Size} rightSize  the right picture's size, or the left one's when there is no right picture
 */

/**
 * One step of an animation.
 * @typedef {object} PoseDef
 * @property {string} image  the image key ("" when the pose shows nothing); look it up in `images`
 * @property {[number, number]} velocity  pixels per tick, for a mascot looking left
 * @property {number} duration  ticks
 * @property {string|null} sound  the `Sound` attribute as written, or null
 * @property {number} volume  decibels; 0 when there is no sound
 */

/**
 * A clickable region of an animation's pictures.
 * @typedef {object} HotspotDef
 * @property {'rectangle'|'ellipse'} shape
 * @property {[number, number]} origin  picture pixels
 * @property {[number, number]} size
 * @property {string|null} behavior  the behaviour a press starts, or null
 */

/**
 * @typedef {object} AnimationDef
 * @property {string} condition  the `Condition` text, "true" when absent (may be a script)
 * @property {boolean} turn  `IsTurn` is "true": the turning animation of a move
 * @property {PoseDef[]} poses
 * @property {HotspotDef[]} hotspots
 */

/**
 * A child of a composite action: a reference by name with its attributes (all of them, `Name`
 * included, as written), or an action defined inline.
 * @typedef {{ref: string, params: Map<string, string>} | {inline: ActionDef}} ActionChild
 */

/**
 * An action as its file defines it. Names are as written in the file's language: compare them
 * through vocabulary.js (`is(def.lang, def.type, 'Move')`, `params.get(name(def.lang, 'Duration'))`).
 * @typedef {object} ActionDef
 * @property {string|null} name  null for an unnamed inline action
 * @property {string} type  the `Type` attribute as written, "" when absent
 * @property {string|null} className  the `Class` attribute as written, or null
 * @property {'en'|'ja'} lang  the language of the action's file
 * @property {Map<string, string>} params  every attribute of the element, as written, in order
 * @property {AnimationDef[]} animations
 * @property {ActionChild[]} children
 */

/**
 * A behaviour, or an entry of a behaviour's follow-up list (built the same way from a
 * `BehaviorReference`).
 * @typedef {object} BehaviorDef
 * @property {string} name
 * @property {string} action  the action it starts: the `Action` attribute, else its name
 * @property {number} frequency  0 when the attribute is not a usable whole number
 * @property {string[]} conditions  texts of the enclosing `Condition` elements from the outside in,
 *                                  then its own `Condition` attribute (absent ones are left out)
 * @property {Map<string, string>} params  every other attribute except Name, Action, Frequency,
 *                                         Hidden, Condition and Toggleable, as written
 * @property {boolean} additive  the follow-up list adds to the usual choice (true without a list)
 * @property {BehaviorDef[]} next  the follow-up list
 */

/**
 * A character's whole configuration.
 * @typedef {object} Configuration
 * @property {string} id
 * @property {'en'|'ja'} lang  the language of the last file read; decides the names of `Fall`,
 *                             `Dragged`, `Thrown` and of the borders
 * @property {Map<string, string>} constants
 * @property {Map<string, ActionDef>} actions  the first definition of a name wins
 * @property {BehaviorDef[]} behaviors  a later definition of a name replaces the earlier one in place
 * @property {Map<string, ImageEntry>} images  image key to entry
 * @property {string[]} problems  in the order found, without duplicates
 */

/** The behaviours the engine itself starts, by their English names. */
export const REQUIRED_BEHAVIORS = Object.freeze(['Fall', 'Dragged', 'Thrown']);

/** The folder every picture path of a character is taken from. */
const ROOT = 'c';

class ConfigError extends Error {}

function need(result) {
  if (result.error !== undefined) throw new ConfigError(result.error);
  return result.value;
}

/**
 * A picture path made comparable: backslashes become slashes, empty and "." parts are dropped
 * and ".." removes the part before it.
 */
export function normalisePath(path) {
  const parts = [];
  for (const part of path.replace(/\\/g, '/').split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return parts.join('/');
}

function size(value) {
  const w = Number(value?.w);
  const h = Number(value?.h);
  return { w: Number.isFinite(w) && w > 0 ? w : 0, h: Number.isFinite(h) && h > 0 ? h : 0 };
}

/**
 * Builds and checks a character's configuration. A missing file (null) is replaced by the
 * built-in default; problems never stop the build.
 * @param {{id: string, actionsXml?: string|null, behaviorsXml?: string|null,
 *          images?: Record<string, {w: number, h: number}>}} character
 *        `images` maps the page's picture paths ("/shime1.png") to their sizes.
 * @returns {Configuration}
 */
export function buildConfiguration({ id, actionsXml = null, behaviorsXml = null, images = {} }) {
  const problems = [];
  const seen = new Set();
  const problem = (text) => {
    if (seen.has(text)) return;
    seen.add(text);
    problems.push(text);
  };

  // Loaded pictures by normalised path, ignoring case; the first of two alike wins.
  const pictures = new Map();
  for (const [path, dimensions] of Object.entries(images ?? {})) {
    const key = ROOT + path;
    const found = normalisePath(key).toLowerCase();
    if (!pictures.has(found)) pictures.set(found, { key, ...size(dimensions) });
  }

  /** @type {Configuration} */
  const config = {
    id,
    lang: 'en',
    constants: new Map(),
    actions: new Map(),
    behaviors: [],
    images: new Map(),
    problems,
  };

  const files = [
    [actionsXml, 'actions (given)', defaultActionsXml, 'default actions.xml'],
    [behaviorsXml, 'behaviors (given)', defaultBehaviorsXml, 'default behaviors.xml'],
  ];
  for (const [given, givenLabel, builtIn, builtInLabel] of files) {
    const isGiven = typeof given === 'string';
    readFile(isGiven ? given : builtIn, isGiven ? givenLabel : builtInLabel, config, pictures, problem);
  }

  validate(config, problem);
  for (const english of REQUIRED_BEHAVIORS) {
    const required = nameIn(config.lang, english);
    if (!config.behaviors.some((behavior) => behavior.name === required)) {
      problem(`there is no "${required}" behavior, which Shimeji-ee requires`);
    }
  }
  return config;
}

function readFile(text, label, config, pictures, problem) {
  // The page decodes the bytes; what could not be decoded arrives as replacement characters.
  if (text.includes('\uFFFD')) {
    problem(`${label}: the file is neither valid UTF-8 nor in its declared encoding; unreadable characters were replaced`);
  }
  const read = readXml(text);
  if (read.error !== undefined) {
    problem(`${label}: ${read.error}`);
    return;
  }
  const root = read.root;
  const lang = languageOf(root);
  config.lang = lang;
  const n = (english) => nameIn(lang, english);

  for (const child of root.children) {
    if (child.name !== n('Constant')) continue;
    const constant = child.attributes.get(n('Name'));
    if (constant === undefined) problem(`a ${n('Constant')} has no ${n('Name')}`);
    else config.constants.set(constant, child.attributes.get(n('Value')) ?? '');
  }

  const reader = actionReader(lang, config.images, pictures, problem);
  for (const list of root.children) {
    if (list.name !== n('ActionList')) continue;
    for (const element of list.children) {
      if (element.name !== n('Action')) continue;
      const actionName = element.attributes.get(n('Name')) ?? null;
      let action;
      try {
        action = reader(element);
      } catch (e) {
        if (!(e instanceof ConfigError)) throw e;
        problem(`action "${actionName ?? '(unnamed)'}": ${e.message}`);
        continue;
      }
      if (action.name === null) problem('an action has no name');
      else if (config.actions.has(action.name)) problem(`action "${action.name}" is defined twice (the first one is used)`);
      else config.actions.set(action.name, action);
    }
  }

  const positions = new Map(config.behaviors.map((behavior, index) => [behavior.name, index]));
  const define = (behavior) => {
    const index = positions.get(behavior.name);
    if (index === undefined) {
      positions.set(behavior.name, config.behaviors.length);
      config.behaviors.push(behavior);
    } else {
      config.behaviors[index] = behavior;
    }
  };
  for (const list of root.children) {
    if (list.name === n('BehaviorList')) walkBehaviors(list, [], lang, problem, define);
  }
}

// Makes the reader of one action element in a file's language. Errors throw a ConfigError.
function actionReader(lang, entries, pictures, problem) {
  const n = (english) => nameIn(lang, english);

  const lookup = (joined) => {
    const path = normalisePath(joined);
    const found = pictures.get(path.toLowerCase());
    if (found) return found;
    problem(`image ${path} is missing`);
    return { key: path, missing: true };
  };

  const imageKey = (image, imageRight, anchorText) => {
    if (image === undefined) {
      // Only a right picture: it shows when looking right, given an anchor to place it by.
      const key = `|${imageRight}`;
      const anchor = parsePair(anchorText, n('ImageAnchor'));
      if (!entries.has(key) && anchor.error === undefined) {
        const right = lookup(ROOT + imageRight);
        const rightPicture = right.missing ? null : right;
        entries.set(key, {
          left: null,
          right: rightPicture,
          anchor: anchor.value,
          leftSize: { w: 0, h: 0 },
          rightSize: rightPicture ? { w: right.w, h: right.h } : { w: 0, h: 0 },
        });
      }
      return key;
    }
    const anchor = need(parsePair(anchorText, n('ImageAnchor')));
    const left = lookup(`${ROOT}/${image}`);
    const right = imageRight === undefined ? null : lookup(ROOT + imageRight);
    const key = right === null ? left.key : `${left.key}|${right.key}`;
    if (!entries.has(key)) {
      const leftPicture = left.missing ? null : left;
      const rightPicture = right === null || right.missing ? null : right;
      const leftSize = leftPicture ? { w: left.w, h: left.h } : { w: 0, h: 0 };
      entries.set(key, {
        left: leftPicture,
        right: rightPicture,
        anchor,
        leftSize,
        rightSize: rightPicture ? { w: right.w, h: right.h } : { ...leftSize },
      });
    }
    return key;
  };

  const readPose = (element) => {
    const a = element.attributes;
    const image = a.get(n('Image'));
    const imageRight = a.get(n('ImageRight'));
    const key = image === undefined && imageRight === undefined ? '' : imageKey(image, imageRight, a.get(n('ImageAnchor')));
    const velocity = need(parsePair(a.get(n('Velocity')), n('Velocity')));
    const duration = need(parseWhole(a.get(n('Duration'))));
    const sound = a.get(n('Sound')) ?? null;
    let volume = 0;
    const volumeText = a.get(n('Volume'));
    if (sound !== null && volumeText !== undefined) {
      volume = isNumberText(volumeText) ? parseNumber(volumeText) : NaN;
      if (!Number.isFinite(volume)) throw new ConfigError(`${n('Volume')} "${volumeText}" isn't a number`);
    }
    return { image: key, velocity, duration, sound, volume };
  };

  const readHotspot = (element) => {
    const a = element.attributes;
    const shapeText = a.get(n('Shape')) ?? '';
    const shape = shapeText.toLowerCase();
    if (shape !== 'rectangle' && shape !== 'ellipse') {
      throw new ConfigError(`hotspot shape "${shapeText}" isn't Rectangle or Ellipse`);
    }
    const origin = need(parsePair(a.get(n('Origin')), n('Origin')));
    const extent = need(parsePair(a.get(n('Size')), n('Size')));
    return { shape, origin, size: extent, behavior: a.get(n('Behavior')) ?? null };
  };

  const readAnimation = (element) => {
    const animation = {
      condition: element.attributes.get(n('Condition')) ?? 'true',
      turn: element.attributes.get(n('IsTurn')) === 'true',
      poses: [],
      hotspots: [],
    };
    for (const child of element.children) {
      if (child.name === n('Pose')) animation.poses.push(readPose(child));
      else if (child.name === n('Hotspot')) animation.hotspots.push(readHotspot(child));
    }
    return animation;
  };

  /** @returns {ActionDef} */
  const readAction = (element) => {
    const a = element.attributes;
    const action = {
      name: a.get(n('Name')) ?? null,
      type: a.get(n('Type')) ?? '',
      className: a.get(n('Class')) ?? null,
      lang,
      params: new Map(a),
      animations: [],
      children: [],
    };
    for (const child of element.children) {
      if (child.name === n('Animation')) action.animations.push(readAnimation(child));
      else if (child.name === n('ActionReference')) {
        action.children.push({ ref: child.attributes.get(n('Name')) ?? '', params: new Map(child.attributes) });
      } else if (child.name === n('Action')) action.children.push({ inline: readAction(child) });
    }
    return action;
  };

  return readAction;
}

// Walks a behaviour list: `Condition` elements add their condition to everything inside them.
function walkBehaviors(list, conditions, lang, problem, define) {
  const n = (english) => nameIn(lang, english);
  for (const child of list.children) {
    if (child.name === n('Condition')) {
      walkBehaviors(child, within(child, conditions, n), lang, problem, define);
    } else if (child.name === n('Behavior')) {
      define(readBehavior(child, conditions, lang, problem, true));
    }
  }
}

function walkReferences(list, conditions, lang, problem, out) {
  const n = (english) => nameIn(lang, english);
  for (const child of list.children) {
    if (child.name === n('Condition')) {
      walkReferences(child, within(child, conditions, n), lang, problem, out);
    } else if (child.name === n('BehaviorReference')) {
      out.push(readBehavior(child, conditions, lang, problem, false));
    }
  }
}

function within(element, conditions, n) {
  const condition = element.attributes.get(n('Condition'));
  return condition === undefined ? conditions : [...conditions, condition];
}

/** @returns {BehaviorDef} */
function readBehavior(element, conditions, lang, problem, withFollowUps) {
  const n = (english) => nameIn(lang, english);
  const a = element.attributes;
  const behaviorName = a.get(n('Name')) ?? '';
  const frequencyText = a.get(n('Frequency'));
  const frequency = parseWhole(frequencyText);
  if (frequency.error !== undefined) {
    problem(`behavior "${behaviorName}" has no usable ${n('Frequency')} ("${frequencyText ?? ''}"), treated as 0`);
  }
  const own = a.get(n('Condition'));
  const skipped = new Set([n('Name'), n('Action'), n('Frequency'), n('Hidden'), n('Condition'), n('Toggleable')]);
  const behavior = {
    name: behaviorName,
    action: a.get(n('Action')) ?? behaviorName,
    frequency: frequency.error === undefined ? frequency.value : 0,
    conditions: own === undefined ? [...conditions] : [...conditions, own],
    params: new Map([...a].filter(([key]) => !skipped.has(key))),
    additive: true,
    next: [],
  };
  if (withFollowUps) {
    for (const child of element.children) {
      if (child.name !== n('NextBehaviorList')) continue;
      behavior.additive = child.attributes.get(n('Add')) === 'true';
      walkReferences(child, [], lang, problem, behavior.next);
    }
  }
  return behavior;
}

function validate(config, problem) {
  const eachAction = (visit) => {
    const walk = (top, action) => {
      visit(top, action);
      for (const child of action.children) if (child.inline) walk(top, child.inline);
    };
    for (const [top, action] of config.actions) walk(top, action);
  };
  eachAction((top, action) => {
    for (const child of action.children) {
      if (child.inline === undefined && !config.actions.has(child.ref)) {
        problem(`action "${top}" refers to action "${child.ref}", which doesn't exist`);
      }
    }
  });
  eachAction((top, action) => {
    if (action.animations.some((animation) => animation.poses.length === 0)) {
      problem(`action "${top}" has an animation without poses`);
    }
  });
  for (const behavior of config.behaviors) {
    if (!config.actions.has(behavior.action)) {
      problem(`behavior "${behavior.name}" uses action "${behavior.action}", which doesn't exist`);
    }
  }
}
