// The shimeji overlay page without the DOM: loading characters, the engine worker and its watchdog,
// the engine's frames as sprites the back end draws (which catch the mouse there), the rectangles
// besides them that catch the mouse, presses, drags and throws, the chooser, the context menu,
// speech bubbles and sound requests. The view (view.js) owns the elements; main.js hands in the
// browser.

import { MAX_SPRITES, checkMessage } from './messages.js';
import { createLoader } from './loads.js';
import { bubblePoint, chooserPlace, contextMenuPlace } from './placement.js';
import { createSoundGate } from './sounds.js';
import { sameSprites, spriteList } from './sprites.js';
import { CHECK_EVERY_MS, createWatchdog } from './watchdog.js';

/** How many animation frames start-up waits for a usable viewport. */
const VIEWPORT_WAIT_FRAMES = 120;
/** The smallest usable viewport side. */
const SMALLEST_VIEWPORT = 50;
/** How long a note stays, and the bubble after giving up. */
export const NOTE_MS = 3000;
export const GIVE_UP_MS = 6000;
export const GIVE_UP_TEXT = 'A shimeji stopped responding.';
/** The longest character name a bubble shows whole. */
const BUBBLE_NAME_LENGTH = 40;
/**
 * The back end lets go of the characters and rectangles when it has not heard from the page for a
 * second: while they hold something, the page says something at least every half second.
 */
export const HIT_HEARTBEAT_MS = 500;
/** The longest detail of a reported problem. */
const DETAIL_LENGTH = 100;

const errorText = (error) =>
  String(typeof error === 'string' ? error : (error && error.message) || error).slice(0, DETAIL_LENGTH);

/**
 * Makes the overlay page.
 * @param {object} deps
 * @param {(name: string, args?: object) => Promise<unknown>} deps.invoke  back-end commands
 * @param {(name: string, args?: object) => void} deps.send  back-end commands sent one way
 * @param {(event: string, handler: (e: {payload: unknown}) => void) => Promise<unknown>} deps.listen
 * @param {object} deps.view  the elements (see view.js)
 * @param {(handlers: {message: (data: unknown) => void, error: () => void}) => {post: Function, terminate: Function}} deps.startEngine
 *        starts an engine worker, or throws when none starts
 * @param {(dataUrl: string) => Promise<{w: number, h: number}>} deps.measure  a picture's size
 * @param {() => boolean} deps.visible  whether the page is visible
 * @param {() => number} deps.now  monotonic milliseconds
 * @param {(callback: () => void) => void} deps.requestFrame
 */
export function createOverlay(deps) {
  const { invoke, send, listen, view, now } = deps;

  let worker = null;
  let gaveUp = false;
  let heardFromWorker = false;
  let runningCharacter = null;
  const characters = new Map(); // id -> loaded character
  const loadMessages = new Map(); // id -> its "load" message, in the order first loaded
  const quarantined = new Set(); // characters that stalled the engine; never sent to it again unless brought out anew
  const putAwayLater = new Map(); // a stalled character's id -> the timer that takes its copies out of `out`
  const deleted = new Set(); // characters deleted while the page lives; they come back only when brought out anew
  const sprites = new Map(); // mascot id -> its current frame, in creation order
  const spawned = new Map(); // mascot id -> character id, for mascots put out at top level
  let sentSprites = null; // the sprite list the back end draws
  let cursor = { x: -1, y: -1 };
  let dragged = null; // { mascot, pointerId }
  let menu = null; // { kind: "menu" | "chooser", handle, rect, character }
  let bubble = null; // { handle, timer, point }
  let muted = false;
  let sentHit = null; // the page's own rectangles the back end has, as text
  let lastTold = -Infinity; // when the back end last heard of the sprites or the rectangles
  let heartbeat = null;
  const soundGate = createSoundGate();
  const watchdog = createWatchdog(now());

  const problem = (reason, detail) => {
    invoke('shimeji_problem', { reason, detail: errorText(detail) }).catch(() => {});
  };
  const quietly = (promise) => promise.catch(() => {});
  const post = (message) => {
    if (worker !== null) worker.post(message);
  };

  const loader = createLoader({
    fetchCharacter: (id) => invoke('shimeji_character', { id }),
    measure: deps.measure,
    loaded(character) {
      // A load that ended after its character was deleted.
      if (deleted.has(character.id)) return;
      characters.set(character.id, character);
      loadMessages.set(character.id, character.message);
      // A new version of a character that stalled the engine gets its chance again.
      quarantined.delete(character.id);
      post(character.message);
    },
  });

  // ---- the engine's environment and messages

  const sendEnvironment = () => {
    const { width, height } = view.viewport();
    const area = { left: 0, top: 0, right: width, bottom: height };
    post({ type: 'env', workArea: area, screens: [area], cursor: { x: cursor.x, y: cursor.y } });
  };

  /** Mascots of a deleted character that the engine still runs (not shown then, or bred since) go as they show. */
  const removeDeleted = (data) => {
    if (deleted.size === 0 || !data || data.type !== 'frame' || !Array.isArray(data.frames)) return;
    for (const entry of data.frames.slice(0, MAX_SPRITES)) {
      if (entry && deleted.has(entry.character) && Number.isSafeInteger(entry.id)) post({ type: 'remove', mascot: entry.id });
    }
  };

  const handleMessage = (engine, data) => {
    if (engine !== worker) return;
    heardFromWorker = true;
    watchdog.heard(now());
    removeDeleted(data);
    const message = checkMessage(data, (id) => characters.get(id)?.pictures);
    if (message === null) return;
    switch (message.type) {
      case 'frame':
        drawFrame(message.frames);
        break;
      case 'spawned':
        spawned.set(message.mascot, message.character);
        break;
      case 'mute':
        quietly(invoke('shimeji_sound_stop', message.sound === null ? { id: null, name: null } : { id: message.character, name: message.sound }));
        break;
      case 'problem':
        problem(message.reason, message.detail);
        break;
      case 'loaded':
        if (message.problems.length > 0) problem('bad_xml', message.problems[0]);
        break;
      case 'running':
        runningCharacter = message.character;
        break;
      case 'busy':
        watchdog.busy();
        break;
      default:
        break;
    }
  };

  /** Starts an engine worker and gives it every character it may run; false when none starts. */
  const startWorker = () => {
    let engine = null;
    heardFromWorker = false;
    runningCharacter = null;
    try {
      engine = deps.startEngine({
        message: (data) => handleMessage(engine, data),
        error: () => {
          // A worker that fails before it ever spoke did not start; later errors are the
          // watchdog's business.
          if (engine !== worker || heardFromWorker) return;
          engine.terminate();
          worker = null;
          problem('other', 'the engine worker did not start');
        },
      });
    } catch (error) {
      worker = null;
      problem('other', `the engine worker did not start: ${errorText(error)}`);
      return false;
    }
    worker = engine;
    watchdog.started(now());
    for (const [id, message] of loadMessages) if (!quarantined.has(id)) post(message);
    sendEnvironment();
    post({ type: 'run', running: deps.visible() });
    return true;
  };

  const outList = async () => {
    try {
      const out = await invoke('shimeji_out');
      return Array.isArray(out) ? out.filter((id) => typeof id === 'string') : [];
    } catch {
      return [];
    }
  };

  const spawnCharacter = async (id) => {
    try {
      await loader.load(id);
    } catch (error) {
      problem('other', error);
      return;
    }
    if (!quarantined.has(id) && !deleted.has(id)) post({ type: 'spawn', character: id });
  };

  // ---- drawing

  // The back end catches the mouse over the sprites it draws, and over the page's own rectangles.

  const hitRecord = () => {
    const rects = menu === null ? [] : [[menu.rect.x, menu.rect.y, menu.rect.width, menu.rect.height]];
    // An open context menu catches the whole screen, as a menu does: the next press anywhere
    // closes it. The chooser, which opens by itself after an import, lets clicks through.
    return { rects, holding: dragged !== null || (menu !== null && menu.kind === 'menu') };
  };

  const holdsSomething = () => (sentSprites !== null && sentSprites.length > 0) || menu !== null || dragged !== null;

  const sendHit = (hit) => {
    sentHit = JSON.stringify(hit);
    send('shimeji_hit', { hit });
    told();
  };

  /** After each call: the back end is to hear again within half a second while something is held. */
  const told = () => {
    lastTold = now();
    if (heartbeat === null && holdsSomething()) heartbeat = setTimeout(beat, HIT_HEARTBEAT_MS);
  };

  // While characters walk, their sprites are news enough; one standing still is said again.
  const beat = () => {
    heartbeat = null;
    if (!holdsSomething()) return;
    const quiet = now() - lastTold;
    if (quiet < HIT_HEARTBEAT_MS) heartbeat = setTimeout(beat, HIT_HEARTBEAT_MS - quiet);
    else sendHit(hitRecord());
  };

  /** Hands the back end the sprites to draw when they changed since it last heard. */
  const sendSprites = () => {
    const ratio = view.ratio();
    const list = spriteList(sprites.values(), (frame) => characters.get(frame.character)?.pictures.get(frame.image), ratio);
    if (sameSprites(list, sentSprites)) return;
    sentSprites = list;
    send('shimeji_sprites', { sprites: list });
    told();
  };

  /** Tells the back end the page's own rectangles when they changed. */
  const sendHits = () => {
    const hit = hitRecord();
    if (JSON.stringify(hit) !== sentHit) sendHit(hit);
  };

  const placeBubble = () => {
    if (bubble === null) return;
    const first = sprites.values().next().value;
    const point = bubblePoint(first ?? null, view.viewport(), bubble.width);
    const x = Math.round(point.x);
    const y = Math.round(point.y);
    if (bubble.point !== null && bubble.point.x === x && bubble.point.y === y) return;
    bubble.point = { x, y };
    bubble.handle.place(x, y);
  };

  const showBubble = (text, ms) => {
    if (bubble !== null) {
      clearTimeout(bubble.timer);
      bubble.handle.remove();
    }
    const handle = view.showBubble(text);
    const entry = { handle, width: handle.width(), timer: null, point: null };
    entry.timer = setTimeout(() => {
      if (bubble !== entry) return;
      bubble = null;
      entry.handle.remove();
    }, ms);
    bubble = entry;
    placeBubble();
  };

  const requestSound = (frame) => {
    if (muted) return;
    const sounds = characters.get(frame.character)?.sounds;
    if (!soundGate(frame.character, frame.sound, frame.volume, sounds, now())) return;
    quietly(invoke('shimeji_sound_play', { id: frame.character, name: frame.sound, volume: frame.volume }));
  };

  const drawFrame = (frames) => {
    const present = new Set();
    for (const frame of frames) {
      present.add(frame.id);
      sprites.set(frame.id, frame);
      if (frame.sound !== undefined) requestSound(frame);
    }
    for (const id of sprites.keys()) {
      if (present.has(id)) continue;
      sprites.delete(id);
      spawned.delete(id);
    }
    sendSprites();
    placeBubble();
  };

  const clearSprites = () => {
    sprites.clear();
    spawned.clear();
    sendSprites();
  };

  // ---- menus

  const removeMenu = () => {
    const open = menu;
    menu = null;
    open.handle.remove();
    return open;
  };

  /** Closes the open menu; an open chooser is answered with "not now". */
  const closeMenu = () => {
    if (menu === null) return;
    const closed = removeMenu();
    if (closed.kind === 'chooser') quietly(invoke('shimeji_choose', { id: null }));
    sendHits();
  };

  const showMenu = (kind, handle, place, character = null) => {
    handle.place(place.left, place.top);
    menu = { kind, handle, rect: handle.rect(), character };
    sendHits();
  };

  const openChooser = async () => {
    let choosing = null;
    try {
      choosing = await invoke('shimeji_choosing');
    } catch {
      choosing = null;
    }
    const list = choosing && Array.isArray(choosing.characters) ? choosing.characters : [];
    const choices = list
      .filter((c) => c && typeof c.id === 'string')
      .map((c) => ({ id: c.id, name: typeof c.name === 'string' ? c.name : c.id }));
    if (choices.length === 0) return;
    // A newer choice replaces an open chooser without answering the choice it stands for.
    if (menu !== null && menu.kind === 'chooser') removeMenu();
    else closeMenu();
    let handle = null;
    const answer = (id) => {
      if (menu === null || menu.handle !== handle) return;
      removeMenu();
      sendHits();
      quietly(invoke('shimeji_choose', { id }));
    };
    handle = view.openMenu({
      chooser: true,
      title: 'Which one?',
      items: [...choices.map((c) => ({ text: c.name, choose: () => answer(c.id) })), { text: 'Not now', choose: () => answer(null) }],
    });
    showMenu('chooser', handle, chooserPlace(choosing.at, view.viewport(), handle.size()));
  };

  const toggleSounds = () => {
    muted = !muted;
    if (muted) quietly(invoke('shimeji_sound_stop', { id: null, name: null }));
    quietly(invoke('shimeji_set_muted', { muted }));
  };

  const putAway = (mascot, character) => {
    post({ type: 'remove', mascot });
    if (!spawned.has(mascot)) return;
    spawned.delete(mascot);
    quietly(invoke('shimeji_put_away', { id: character }));
  };

  const openContextMenu = (frame, pointer) => {
    closeMenu();
    const { id: mascot, character } = frame;
    const items = [{ text: 'Add another', choose: () => quietly(invoke('shimeji_add_another', { id: character })) }];
    const sounds = characters.get(character)?.sounds;
    if (sounds && Object.keys(sounds).length > 0) {
      items.push({ text: muted ? 'Turn sounds on' : 'Mute sounds', choose: toggleSounds });
    }
    items.push({ text: 'Put away', choose: () => putAway(mascot, spawned.get(mascot) ?? character) });
    let handle = null;
    const choose = (action) => () => {
      if (menu !== null && menu.handle === handle) closeMenu();
      action();
    };
    handle = view.openMenu({ chooser: false, items: items.map((item) => ({ text: item.text, choose: choose(item.choose) })) });
    showMenu('menu', handle, contextMenuPlace(pointer, view.viewport(), items.length), character);
  };

  // ---- pointer input

  const mascotAt = (x, y) => {
    let found = null;
    for (const current of sprites.values()) {
      if (x >= current.x && x < current.x + current.w && y >= current.y && y < current.y + current.h) found = current;
    }
    return found;
  };

  const endDrag = () => {
    if (dragged === null) return;
    dragged = null;
    post({ type: 'release' });
    sendHits();
  };

  /** Forgets a drag the engine can no longer finish, and lets the pointer go. */
  const dropDrag = () => {
    if (dragged === null) return;
    const { pointerId } = dragged;
    dragged = null;
    view.releaseCapture(pointerId);
    sendHits();
  };

  // ---- deleted characters

  /**
   * A deleted character leaves the screen at once: every copy and child of it, its menu and any
   * drag of it. The page forgets it until it is brought out anew.
   */
  const deleteCharacter = (id) => {
    deleted.add(id);
    characters.delete(id);
    loadMessages.delete(id);
    loader.forget(id);
    if (menu !== null && menu.kind === 'menu' && menu.character === id) closeMenu();
    if (dragged !== null && sprites.get(dragged.mascot)?.character === id) dropDrag();
    const gone = new Set();
    for (const [mascot, frame] of sprites) if (frame.character === id) gone.add(mascot);
    for (const [mascot, of] of spawned) if (of === id) gone.add(mascot);
    for (const mascot of gone) {
      sprites.delete(mascot);
      spawned.delete(mascot);
      post({ type: 'remove', mascot });
    }
    sendSprites();
    placeBubble();
  };

  // ---- the watchdog

  /** A character's name as a bubble shows it: a long one cut short, never inside a character. */
  const nameOf = (id) => {
    const name = characters.get(id)?.name ?? id;
    if (name.length <= BUBBLE_NAME_LENGTH) return name;
    return `${Array.from(name.slice(0, BUBBLE_NAME_LENGTH)).slice(0, BUBBLE_NAME_LENGTH - 1).join('')}…`;
  };

  /**
   * A character whose script stuck the engine leaves `out`: every copy of it, once the bubble that
   * says so has been read (putting the last one away closes the overlay, and the bubble with it).
   */
  const putAwayStuck = async (id) => {
    const copies = (await outList()).filter((entry) => entry === id).length;
    clearTimeout(putAwayLater.get(id));
    putAwayLater.set(
      id,
      setTimeout(async () => {
        putAwayLater.delete(id);
        for (let i = 0; i < copies; i += 1) await quietly(invoke('shimeji_put_away', { id }));
      }, GIVE_UP_MS),
    );
  };

  /** A character that stalled the engine or failed to load, brought out again, is loaded afresh. */
  const retry = (id) => {
    if (!quarantined.delete(id)) return;
    loader.forget(id);
    loadMessages.delete(id);
  };

  const watch = async () => {
    const verdict = watchdog.check(now(), { working: worker !== null, visible: deps.visible() });
    if (verdict === 'ok') return;
    const stuck = runningCharacter;
    worker.terminate();
    worker = null;
    problem('script_timeout', '');
    // The character the engine was running when it stuck stays out of the next worker.
    if (stuck !== null) quarantined.add(stuck);
    clearSprites();
    dropDrag();
    sendHits();
    if (stuck !== null) putAwayStuck(stuck);
    if (verdict === 'give-up') {
      gaveUp = true;
      showBubble(stuck === null ? GIVE_UP_TEXT : `${GIVE_UP_TEXT} ${nameOf(stuck)} was put away.`, GIVE_UP_MS);
      return;
    }
    if (stuck !== null) showBubble(`${nameOf(stuck)} stopped responding and was put away.`, GIVE_UP_MS);
    if (!startWorker()) return;
    // Loads still under way spawn their own characters when they end.
    const loaded = new Set(loadMessages.keys());
    for (const id of await outList()) {
      if (loaded.has(id) && !quarantined.has(id)) post({ type: 'spawn', character: id });
    }
  };

  /** After an import updated a character that is out: a new version runs, from the top. */
  const refreshOut = async () => {
    const out = await outList();
    for (const id of new Set(out)) {
      if (quarantined.has(id)) {
        // Imported again before it was put away: it stays out and gets its chance again.
        clearTimeout(putAwayLater.get(id));
        putAwayLater.delete(id);
        retry(id);
        for (const entry of out) if (entry === id) spawnCharacter(id);
        continue;
      }
      const character = await loader.refresh(id).catch(() => null);
      if (character === null || worker === null) continue;
      const old = new Set();
      for (const current of sprites.values()) if (current.character === id) old.add(current.id);
      for (const [mascot, of] of spawned) if (of === id) old.add(mascot);
      for (const mascot of old) {
        spawned.delete(mascot);
        post({ type: 'remove', mascot });
      }
      for (const entry of out) if (entry === id) post({ type: 'spawn', character: id });
    }
  };

  // ---- the page's life

  const nextFrame = () => new Promise((resolve) => deps.requestFrame(resolve));

  const start = async () => {
    try {
      muted = (await invoke('shimeji_muted')) === true;
    } catch {
      muted = false;
    }
    for (let i = 0; i < VIEWPORT_WAIT_FRAMES; i += 1) {
      const { width, height } = view.viewport();
      if (width >= SMALLEST_VIEWPORT && height >= SMALLEST_VIEWPORT) break;
      await nextFrame();
    }
    startWorker();
    for (const id of await outList()) await spawnCharacter(id);
    const listening = (event, handler) => quietly(listen(event, handler));
    await listening('shimeji-add', ({ payload }) => {
      if (typeof payload !== 'string') return;
      deleted.delete(payload);
      retry(payload);
      spawnCharacter(payload);
    });
    await listening('shimeji-delete', ({ payload }) => {
      if (typeof payload === 'string') deleteCharacter(payload);
    });
    await listening('shimeji-note', ({ payload }) => {
      if (typeof payload !== 'string') return;
      showBubble(payload, NOTE_MS);
      // The back end sends a note when an import brought a new version of a character that is out.
      refreshOut();
    });
    await listening('shimeji-choose', () => {
      openChooser();
    });
    openChooser();
    await listening('shimeji-cursor', ({ payload }) => {
      if (dragged !== null || !Array.isArray(payload)) return;
      const [x, y] = payload;
      if (!Number.isFinite(x) || !Number.isFinite(y)) return;
      cursor = { x, y };
      sendEnvironment();
    });
    setInterval(watch, CHECK_EVERY_MS);
  };

  return {
    start,

    /** A pointer went down at page point (x, y) with `button` (0 left, 2 right). */
    pointerDown({ x, y, button, pointerId }) {
      if (menu !== null) {
        const r = menu.rect;
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return;
      }
      closeMenu();
      const frame = mascotAt(x, y);
      if (frame === null) return;
      if (button === 2) {
        openContextMenu(frame, { x, y });
      } else if (button === 0 && dragged === null) {
        dragged = { mascot: frame.id, pointerId };
        cursor = { x, y };
        sendEnvironment();
        post({ type: 'press', mascot: frame.id });
        view.capture(pointerId);
        sendHits();
      }
    },

    pointerMove({ x, y }) {
      if (dragged === null) return;
      cursor = { x, y };
      sendEnvironment();
    },

    pointerUp({ pointerId }) {
      if (dragged !== null && dragged.pointerId === pointerId) endDrag();
    },

    /** The page lost the captured pointer: a drag cannot go on. */
    lostCapture({ pointerId }) {
      if (dragged !== null && dragged.pointerId === pointerId) endDrag();
    },

    resized() {
      sendEnvironment();
    },

    visibilityChanged() {
      const visible = deps.visible();
      if (visible) watchdog.resumed(now());
      post({ type: 'run', running: visible });
    },

    /** What the page holds, for tests. */
    inspect() {
      return {
        worker: worker !== null,
        gaveUp,
        muted,
        cursor: { ...cursor },
        dragged: dragged && dragged.mascot,
        sprites: [...sprites.keys()],
        spawned: [...spawned.keys()],
        quarantined: [...quarantined],
        loads: [...loadMessages.keys()],
        menu: menu && menu.kind,
      };
    },
  };
}
