// The names of the shimeji format: element, attribute and value names in English and in the
// format's Japanese. A file's language decides which table every lookup uses.

/**
 * The package prefix packs write in front of every embedded action class name, e.g.
 * `${ACTION_CLASS_PREFIX}Fall`. A class without it is not one the engine knows.
 */
export const ACTION_CLASS_PREFIX = 'com.group_finity.mascot.action.';

/** Every name the engine looks up, by its English form. */
export const ENGLISH_NAMES = Object.freeze([
  'ActionList', 'Action', 'ActionReference', 'Name', 'Type', 'Class', 'Embedded', 'Move', 'Stay',
  'Animate', 'Sequence', 'Select', 'BorderType', 'Ceiling', 'Wall', 'Floor', 'TargetX', 'TargetY',
  'VelocityX', 'VelocityY', 'VelocityParam', 'InitialVX', 'InitialVY', 'Gravity', 'RegistanceX',
  'RegistanceY', 'LookRight', 'IeOffsetX', 'IeOffsetY', 'X', 'Y', 'BornX', 'BornY', 'BornBehavior',
  'BornMascot', 'BornInterval', 'BornTransient', 'BornCount', 'TransformBehavior', 'TransformMascot',
  'Affordance', 'Behavior', 'TargetBehavior', 'Loop', 'Animation', 'Condition', 'Image', 'ImageRight',
  'ImageAnchor', 'Velocity', 'Duration', 'Draggable', 'Sound', 'Volume', 'BehaviorList', 'ChaseMouse',
  'Frequency', 'Hidden', 'NextBehaviorList', 'Add', 'BehaviorReference', 'Fall', 'Dragged', 'Thrown',
  'FootX', 'FootDX', 'OffsetX', 'OffsetY', 'Pose', 'Hotspot', 'Shape', 'Origin', 'Size', 'Constant',
  'Value', 'IsTurn', 'TargetLook', 'Information', 'PreviewImage', 'SplashImage', 'SplashImages',
  'Artist', 'Scripter', 'URL', 'Commissioner', 'Support', 'Toggleable', 'Characteristics', 'Breed',
  'Scan', 'OffsetType', 'Look', 'Arc',
]);

/** The Japanese names; every other name is the same in both languages. */
export const JAPANESE_NAMES = Object.freeze({
  ActionList: '動作リスト', Action: '動作', ActionReference: '動作参照',
  Name: '名前', Type: '種類', Class: 'クラス',
  Embedded: '組み込み', Move: '移動', Stay: '静止',
  Animate: '固定', Sequence: '複合', Select: '選択',
  BorderType: '枠', Ceiling: '天井', Wall: '壁',
  Floor: '地面', TargetX: '目的地X', TargetY: '目的地Y',
  VelocityParam: '速度', InitialVX: '初速X', InitialVY: '初速Y',
  Gravity: '重力', RegistanceX: '空気抵抗X', RegistanceY: '空気抵抗Y',
  LookRight: '右向き', IeOffsetX: 'IEの端X', IeOffsetY: 'IEの端Y',
  X: 'X', Y: 'Y', BornX: '生まれる場所X',
  BornY: '生まれる場所Y', BornBehavior: '生まれた時の行動', Behavior: '行動',
  Loop: '繰り返し', Animation: 'アニメーション', Condition: '条件',
  Image: '画像', ImageAnchor: '基準座標', Velocity: '移動速度',
  Duration: '長さ', BehaviorList: '行動リスト', ChaseMouse: 'マウスの周りに集まる',
  Frequency: '頻度', NextBehaviorList: '次の行動リスト', Add: '追加',
  BehaviorReference: '行動参照', Fall: '落下する', Dragged: 'ドラッグされる',
  Thrown: '投げられる', FootX: 'footX', OffsetX: '端X',
  OffsetY: '端Y', Pose: 'ポーズ', Constant: '定数',
  Value: '値',
});

const KNOWN = new Set(ENGLISH_NAMES);
const FROM_JAPANESE = new Map(Object.entries(JAPANESE_NAMES).map(([english, japanese]) => [japanese, english]));

/**
 * The name `english` in the language `lang` ("en" or "ja"). Only names of the vocabulary are
 * looked up; asking for another is a programming error.
 */
export function name(lang, english) {
  if (!KNOWN.has(english)) throw new Error(`"${english}" is not a name of the shimeji format`);
  if (lang === 'ja') return JAPANESE_NAMES[english] ?? english;
  return english;
}

/**
 * The English form of a name written in `lang`, or null when it is none of the vocabulary's names
 * in that language (a Japanese file that writes "Move" for 移動 does not name `Move`).
 */
export function english(lang, written) {
  if (lang === 'ja') {
    const found = FROM_JAPANESE.get(written);
    if (found !== undefined) return found;
    return KNOWN.has(written) && !Object.hasOwn(JAPANESE_NAMES, written) ? written : null;
  }
  return KNOWN.has(written) ? written : null;
}

/** Whether `written`, in a file of language `lang`, is the name `englishName`. */
export function is(lang, written, englishName) {
  return written === name(lang, englishName);
}

/**
 * A file's language: Japanese when its root element has a child named 動作リスト or 行動リスト,
 * else English. `root` is an element of the XML reader (or null for a file that did not read).
 */
export function languageOf(root) {
  if (!root) return 'en';
  for (const child of root.children) {
    if (child.name === JAPANESE_NAMES.ActionList || child.name === JAPANESE_NAMES.BehaviorList) return 'ja';
  }
  return 'en';
}
