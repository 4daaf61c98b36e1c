// A character's configuration: what its actions and behaviours XML define, checked, with the
// problems found on the way. The runtime builds actions and behaviours from these records.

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
