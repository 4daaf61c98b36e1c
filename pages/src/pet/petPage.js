// Everything one pet page does over time, without React: loading and applying the pet, the
// head's states and spring, strokes, pokes and drags, naps, typing nods, cursor following,
// blinking, greetings and yawns, wandering, bubbles, sounds, the context menu and the back end's
// events. The component renders the snapshot this keeps and hands it the elements whose
// transforms the frame loop and the breath write directly.

import { BUILTIN_IDS, DEFAULT_MOVES, builtinPet } from './petFile.js';
import { DEFAULT_HEAD_BOX, inStrokeZone, pivot } from './headBox.js';
import { makeSpring, pushSpring, settleSpring, stepSpring } from './spring.js';
import { PET_BOX } from './hitMask.js';
import { BREATH_ASLEEP, BREATH_AWAKE, breathOffsets } from './breath.js';
import { makeStepLoop } from './stepLoop.js';
import { markFor } from './sleepMark.js';

export const BLINK_INTERVAL = 4200;
export const BLINK_LENGTH = 150;
export const SHORTEST_POKE = 120;
export const SHORT_BUBBLE = 1600;
export const LONG_BUBBLE = 20_000;
export const HAPPY_AFTER_STROKE = 450;
export const STROKE_DISTANCE = 60;
export const LARGEST_LEAN = 3;
export const ICON_INTERVAL = 170;
export const ICON_LIFE = 1000;
export const ICONS_KEPT = 12;
export const DRAG_THRESHOLD = 4;
export const LARGEST_TURN = 5;
export const CURSOR_SCALE = 200;
export const NOD_DEPTH = 4;
export const NOD_LENGTH = 180;
export const WANDER_TICK = 33;
export const WANDER_STEP = 1.5;
export const WANDER_BOB = 120;
export const NO_WANDER_AFTER_POKE = 3000;
export const BLOCKED_PAUSE = 1200;
export const YAWN_EVERY = 60_000;
export const YAWN_CHANCE = 1 / 10;
export const YAWN_FACE = 900;
export const WAKE_FACE = 350;
export const REMIND_FACE = 400;
export const GREETING_DELAY = 1500;

export const HEAD_LAYER = { rest: 'head1', poked: 'head2', blink: 'head3', happy: 'head4' };
const FAR_PAST = -Infinity;

function clamp(value, low, high) {
  return Math.max(low, Math.min(high, value));
}

/** Whether the local hour is one for the morning greeting. */
export function isMorning(hour) {
  return hour >= 5 && hour <= 10;
}

/** Whether the local hour is one for yawning. */
export function isNight(hour) {
  return hour === 23 || (hour >= 0 && hour <= 4);
}

/** The tilt group's transform: a typing nod down, then the spring's and the cursor's turn. */
export function tiltTransform(nod, angle) {
  return `translateY(${nod.toFixed(2)}px) rotate(${angle.toFixed(2)}deg)`;
}

/** How deep the typing nod is `sinceKey` ms after a key signal. */
export function nodDepth(sinceKey) {
  return sinceKey >= 0 && sinceKey < NOD_LENGTH ? Math.sin((sinceKey / NOD_LENGTH) * Math.PI) * NOD_DEPTH : 0;
}

/** The pet box's bob while wandering, or none. */
export function bobTransform(frameTime, lastStep) {
  if (frameTime - lastStep >= WANDER_BOB) return '';
  return `translateY(${(-Math.abs(Math.sin(frameTime / 90)) * 3).toFixed(2)}px)`;
}

/**
 * Makes a pet page. `deps` gives the outside world: `invoke`, `listen`, `startDragging`,
 * `popupMenu`, `label`, `loadPet(id)`, `measureHead(url)`, `computeHitMask(pet, { stillWanted })`,
 * `countStat`, `reportProblem`, `errorMessage`, `playSound`, the clocks `now()` (monotonic ms) and
 * `wallNow()` (ms since the epoch), `hour()`, `random()`, timers, `requestFrame`, `drawMark(ratio)`
 * (the sleeping mark's picture, see sleepMark.js), and optionally `visible()` with
 * `onVisibilityChange(f)` (a hidden page breathes, blinks and shows its mark no more).
 */
export function createPetPage(deps) {
  const {
    invoke,
    listen,
    startDragging,
    popupMenu,
    label,
    loadPet,
    measureHead,
    computeHitMask,
    countStat,
    reportProblem,
    errorMessage,
    playSound,
    now,
    wallNow,
    hour,
    random,
    setTimeout,
    clearTimeout,
    setInterval,
    clearInterval,
    requestFrame,
    drawMark,
  } = deps;
  const visible = () => (deps.visible ? deps.visible() : true);

  // State read by many handlers lives here, so each handler sees the latest values at once.
  const s = {
    pet: null,
    moves: DEFAULT_MOVES,
    head: 'rest',
    asleep: false,
    headBox: DEFAULT_HEAD_BOX,
    spring: makeSpring(),
    press: null, // { x, y, time, dragging }
    stroke: { distance: 0, counted: false, last: null },
    icons: [],
    lastIcon: FAR_PAST,
    iconCount: 0,
    shortLine: null,
    note: null,
    stayingNote: null,
    reminder: null,
    bubbleCount: 0,
    cursorTarget: 0,
    cursorAngle: 0,
    lastKey: FAR_PAST,
    lastWanderStep: FAR_PAST,
    wanderPause: 0,
    greeted: false,
    applied: 0, // counts applied pets, so late measurements of a replaced pet are dropped
    pixelRatio: 1, // device pixels per CSS pixel
  };
  const timers = { rest: null, say: null, note: null, reminder: null };

  // ---- Rendering snapshot -----------------------------------------------------------------
  let snapshot = null;
  const subscribers = new Set();
  function makeSnapshot() {
    let bubble = null;
    const long = s.note?.text ?? s.reminder;
    if (long != null) bubble = { text: long, long: true, key: s.bubbleCount };
    else if (s.shortLine != null) bubble = { text: s.shortLine, long: false, key: s.bubbleCount };
    return {
      pet: s.pet,
      head: s.head,
      asleep: s.asleep,
      headBox: s.headBox,
      icons: s.icons,
      bubble,
    };
  }
  function changed() {
    snapshot = makeSnapshot();
    for (const notify of subscribers) notify();
    syncLoops();
    syncSteps();
  }

  // ---- Small helpers ----------------------------------------------------------------------
  function hasLayer(layer) {
    return Boolean(s.pet?.layers[layer]);
  }
  function setHead(state) {
    s.head = state;
  }
  function cancel(name) {
    if (timers[name] != null) clearTimeout(timers[name]);
    timers[name] = null;
  }

  function say(text, ms = SHORT_BUBBLE) {
    cancel('say');
    s.shortLine = text;
    s.bubbleCount++;
    timers.say = setTimeout(() => {
      timers.say = null;
      s.shortLine = null;
      changed();
    }, ms);
    changed();
  }
  function clearShortLine() {
    cancel('say');
    s.shortLine = null;
  }

  function randomLine() {
    if (!s.pet) return 'click!';
    return s.pet.lines[Math.floor(random() * s.pet.lines.length)];
  }

  function rest() {
    timers.rest = null;
    setHead('rest');
    s.spring.lean = 0;
    wakeFrames();
    changed();
  }
  function scheduleRest(ms = 0) {
    cancel('rest');
    if (ms <= 0) rest();
    else timers.rest = setTimeout(rest, ms);
  }

  function showNote(note) {
    s.note = note;
    s.bubbleCount++;
  }

  // ---- Loading and applying a pet ---------------------------------------------------------
  function applyPet(pet) {
    const token = ++s.applied;
    const stillWanted = () => token === s.applied;
    measureHead(pet.layers.head1).then((box) => {
      if (!stillWanted()) return;
      s.headBox = box;
      changed();
    });
    s.pet = pet;
    s.moves = pet.moves ?? DEFAULT_MOVES;
    s.asleep = false;
    setHead('rest');
    computeHitMask(pet, { stillWanted }).catch((e) => reportProblem('pet', 'outline_failed', errorMessage(e)));
    changed();
  }

  async function showOwnPet() {
    const id = await invoke('my_pet');
    applyPet(await loadPet(id));
  }

  async function loadAtStart() {
    try {
      await showOwnPet();
    } catch (e) {
      reportProblem('pet', 'load_failed', errorMessage(e));
      applyPet(await loadPet('wobbin'));
    }
  }

  async function choosePet(id) {
    await invoke('set_pet', { pet: id });
    applyPet(await loadPet(id));
  }

  // ---- Strokes ------------------------------------------------------------------------------
  function endStroke() {
    s.stroke = { distance: 0, counted: false, last: null };
  }

  function spawnHeart(x) {
    const t = wallNow();
    if (t - s.lastIcon < ICON_INTERVAL) return;
    s.lastIcon = t;
    const box = s.headBox;
    const id = ++s.iconCount;
    const icon = {
      id,
      x: x + (random() - 0.5) * PET_BOX.size * (box.right - box.left) * 0.5,
      y: PET_BOX.y + PET_BOX.size * (box.top + (box.bottom - box.top) * (0.05 + random() * 0.2)),
      size: 34 + random() * 16,
      drift: (random() - 0.5) * 30,
    };
    s.icons = [...s.icons.slice(-ICONS_KEPT), icon];
    setTimeout(() => {
      s.icons = s.icons.filter((other) => other.id !== id);
      changed();
    }, ICON_LIFE);
  }

  function onPointer(point) {
    if (!point || s.press || !hasLayer('head4')) return;
    const { x, y } = point;
    const u = (x - PET_BOX.x) / PET_BOX.size;
    const v = (y - PET_BOX.y) / PET_BOX.size;
    const stroke = s.stroke;
    if (!inStrokeZone(s.headBox, u, v)) {
      stroke.last = null;
      return;
    }
    const dx = stroke.last ? x - stroke.last.x : 0;
    if (stroke.last) stroke.distance += Math.hypot(x - stroke.last.x, y - stroke.last.y);
    stroke.last = { x, y };
    if (stroke.distance < STROKE_DISTANCE) return;
    if (!stroke.counted) {
      stroke.counted = true;
      countStat('pet');
    }
    setHead('happy');
    const box = s.headBox;
    const lean = ((x - (PET_BOX.x + PET_BOX.size * pivot(box).x)) / ((PET_BOX.size * (box.right - box.left)) / 2)) * LARGEST_LEAN;
    pushSpring(s.spring, dx);
    s.spring.lean = clamp(lean, -LARGEST_LEAN, LARGEST_LEAN);
    wakeFrames();
    spawnHeart(x);
    scheduleRest(HAPPY_AFTER_STROKE);
    changed();
  }

  // ---- Pokes and drags ----------------------------------------------------------------------
  function pointerDown(event) {
    if (event.button !== 0) return;
    s.press = { x: event.screenX, y: event.screenY, time: now(), dragging: false };
    s.reminder = null;
    cancel('reminder');
    cancel('note');
    if (s.note !== s.stayingNote) showNote(s.stayingNote);
    cancel('rest');
    if (s.pet) playSound(s.pet.sound);
    setHead('poked');
    s.spring.lean = 0;
    wakeFrames();
    s.wanderPause = Math.max(s.wanderPause, wallNow() + NO_WANDER_AFTER_POKE);
    say(randomLine());
  }

  function pointerMove(event) {
    const press = s.press;
    if (!press) return;
    // A window move run by the system swallows the release; the next plain move stands for it.
    if (event.buttons === 0) {
      pointerUp();
      return;
    }
    if (press.dragging) return;
    if (Math.hypot(event.screenX - press.x, event.screenY - press.y) <= DRAG_THRESHOLD) return;
    press.dragging = true;
    scheduleRest();
    clearShortLine();
    changed();
    startDragging();
  }

  function pointerUp() {
    const press = s.press;
    if (!press) return;
    s.press = null;
    if (!press.dragging) {
      countStat('poke');
      scheduleRest(Math.max(0, SHORTEST_POKE - (now() - press.time)));
    }
    changed();
  }

  function pointerCancel() {
    if (!s.press) return;
    s.press = null;
    scheduleRest();
  }

  // ---- Napping, typing, the cursor --------------------------------------------------------
  function onAway() {
    if (!s.moves.sleep || s.press || s.asleep) return;
    s.asleep = true;
    cancel('rest');
    setHead(hasLayer('head3') ? 'blink' : 'rest');
    s.cursorTarget = 0;
    wakeFrames();
    clearShortLine();
    countStat('nap');
    changed();
  }

  function onBack() {
    if (!s.asleep) return;
    s.asleep = false;
    setHead('poked');
    scheduleRest(WAKE_FACE);
    say(randomLine());
    countStat('wake');
  }

  function onKey() {
    if (!s.moves.type || s.asleep || s.press) return;
    s.lastKey = now();
    wakeFrames();
  }

  function onCursor(point) {
    if (!point || !s.moves.watch || s.asleep || s.press) {
      s.cursorTarget = 0;
    } else {
      const target = ((point.x - (PET_BOX.x + PET_BOX.size * pivot(s.headBox).x)) / CURSOR_SCALE) * LARGEST_TURN;
      s.cursorTarget = clamp(target, -LARGEST_TURN, LARGEST_TURN);
    }
    wakeFrames();
  }

  // ---- Notes and reminders ----------------------------------------------------------------
  function onNote(note) {
    cancel('note');
    const text = note?.text ?? null;
    const shown = text == null ? null : { text };
    showNote(shown);
    if (text == null || note.stay) s.stayingNote = shown;
    else {
      timers.note = setTimeout(() => {
        timers.note = null;
        showNote(s.stayingNote);
        changed();
      }, LONG_BUBBLE);
    }
    changed();
  }

  function onRemind(text) {
    s.asleep = false;
    cancel('reminder');
    s.reminder = String(text);
    s.bubbleCount++;
    timers.reminder = setTimeout(() => {
      timers.reminder = null;
      s.reminder = null;
      changed();
    }, LONG_BUBBLE);
    if (s.pet) playSound(s.pet.sound);
    setHead('poked');
    scheduleRest(REMIND_FACE);
    changed();
  }

  // ---- The context menu -------------------------------------------------------------------
  async function showPetMenu() {
    const pet = s.pet;
    if (!pet) return;
    const builtins = BUILTIN_IDS.map((id) => ({ id, name: builtinPet(id).name }));
    const users = await invoke('list_pets').catch(() => []);
    const pets = [...builtins, ...(Array.isArray(users) ? users : [])];
    await popupMenu([
      {
        text: 'Change pet',
        items: pets.map((other) => ({
          id: `pet-menu-pet-${other.id}`,
          text: other.name,
          checked: other.id === pet.id,
          action: () => choosePet(other.id),
        })),
      },
      { separator: true },
      { id: 'pet-menu-add', text: `Add another ${pet.name}`, action: () => invoke('add_pet').catch(() => {}) },
      { id: 'pet-menu-remove', text: `Put ${pet.name} away`, action: () => invoke('remove_pet').catch(() => {}) },
    ]);
  }

  // ---- Loops that run while their condition holds -----------------------------------------
  const blink = { timer: null, end: null };
  function blinkWait() {
    blink.timer = setTimeout(blinkTick, BLINK_INTERVAL * (0.8 + random() * 0.4));
  }
  function blinkTick() {
    blink.timer = null;
    if (!s.asleep && s.head === 'rest') {
      setHead('blink');
      changed();
      blink.end = setTimeout(() => {
        blink.end = null;
        if (!s.asleep && s.head === 'blink') {
          setHead('rest');
          changed();
        }
        if (blink.running) blinkWait();
      }, BLINK_LENGTH);
    } else {
      blinkWait();
    }
  }
  function setBlinking(on) {
    if (on === Boolean(blink.running)) return;
    blink.running = on;
    if (on) blinkWait();
    else {
      clearTimeout(blink.timer);
      clearTimeout(blink.end);
      blink.timer = blink.end = null;
    }
  }

  const daily = { greet: null, yawn: null, running: false };
  function yawnTick() {
    if (!isNight(hour()) || !hasLayer('head3') || s.asleep || s.press) return;
    if (random() >= YAWN_CHANCE) return;
    setHead('blink');
    say('yawn~', 1400);
    scheduleRest(YAWN_FACE);
  }
  function setDaily(on) {
    if (on === daily.running) return;
    daily.running = on;
    if (on) {
      if (!s.greeted && label === 'pet-1' && isMorning(hour())) {
        s.greeted = true;
        daily.greet = setTimeout(() => {
          daily.greet = null;
          say('Good morning!', 2200);
        }, GREETING_DELAY);
      }
      daily.yawn = setInterval(yawnTick, YAWN_EVERY);
    } else {
      clearTimeout(daily.greet);
      clearInterval(daily.yawn);
      daily.greet = daily.yawn = null;
    }
  }

  const wander = { timer: null, direction: 1, inFlight: false };
  function wanderTick() {
    if (wander.inFlight || s.press) return;
    const tickTime = wallNow();
    if (tickTime < s.wanderPause) return;
    if (random() < 0.004) {
      s.wanderPause = tickTime + 1500 + random() * 3000;
      return;
    }
    wander.inFlight = true;
    invoke('wander', { dx: wander.direction * WANDER_STEP }).then(
      (fitted) => {
        wander.inFlight = false;
        s.lastWanderStep = now();
        wakeFrames();
        if (fitted === false) {
          wander.direction = -wander.direction;
          s.wanderPause = tickTime + BLOCKED_PAUSE;
        }
      },
      () => {
        wander.inFlight = false;
      },
    );
  }
  function setWandering(on) {
    if (on === (wander.timer != null)) return;
    if (on) {
      wander.direction = random() < 0.5 ? -1 : 1;
      wander.timer = setInterval(wanderTick, WANDER_TICK);
    } else {
      clearInterval(wander.timer);
      wander.timer = null;
    }
  }

  function syncLoops() {
    if (!started) return;
    setBlinking(hasLayer('head3') && visible());
    setDaily(Boolean(s.pet) && s.moves.sleep);
    setWandering(Boolean(s.pet) && s.moves.wander && !s.asleep && s.reminder == null);
  }

  // ---- The frame loop ---------------------------------------------------------------------
  // It sleeps while nothing moves (spring at rest, cursor reached, no nod, no bob): the
  // transforms would not change, and each frame costs the web view a rendering pass.
  const elements = { tilt: null, box: null, head: null };
  const written = { tilt: tiltTransform(0, 0), box: '', head: '' };
  // The breath moves the head group by its own `translate`, which composes with the poke's
  // press in its `transform`.
  const property = { tilt: 'transform', box: 'transform', head: 'translate' };
  const frames = { requested: false, last: null };

  function wakeFrames() {
    if (frames.requested || !started) return;
    frames.requested = true;
    frames.last ??= now();
    requestFrame(frame);
  }

  function write(name, value) {
    if (written[name] === value) return;
    written[name] = value;
    if (elements[name]) elements[name].style[property[name]] = value;
  }

  function frame() {
    frames.requested = false;
    const t = now();
    const dt = Math.min(0.05, Math.max(0, (t - frames.last) / 1000));
    frames.last = t;
    stepSpring(s.spring, dt);
    s.cursorAngle += (s.cursorTarget - s.cursorAngle) * Math.min(1, dt * 6);
    const sinceKey = t - s.lastKey;
    write('tilt', tiltTransform(nodDepth(sinceKey), s.spring.angle + s.cursorAngle));
    write('box', bobTransform(t, s.lastWanderStep));

    const springResting = settleSpring(s.spring);
    const cursorResting = Math.abs(s.cursorTarget - s.cursorAngle) < 0.001;
    if (cursorResting) s.cursorAngle = s.cursorTarget;
    const moving = !springResting || !cursorResting || sinceKey < NOD_LENGTH || t - s.lastWanderStep < WANDER_BOB;
    if (moving) {
      frames.requested = true;
      requestFrame(frame);
    } else {
      // Settled values are written exactly once more, then the loop waits for the next change.
      write('tilt', tiltTransform(0, s.spring.angle + s.cursorAngle));
      write('box', '');
      frames.last = null;
    }
  }

  // ---- The breath -------------------------------------------------------------------------
  // Held steps of whole device pixels written at their times; a poke stops it (the head is
  // pressed instead) and it starts again from the top of a breath, as a restarted animation does.
  const breathLoop = makeStepLoop({ now, setTimeout, clearTimeout }, (down) =>
    write('head', down === 0 ? '' : `0px ${down}px`),
  );
  let breathPlan = null;
  function syncBreath() {
    if (!started || !s.pet || !elements.head || s.head === 'poked' || !visible()) {
      breathLoop.stop();
      breathPlan = null;
      write('head', '');
      return;
    }
    const period = s.asleep ? BREATH_ASLEEP : BREATH_AWAKE;
    const plan = `${period} ${s.headBox.top} ${s.headBox.bottom} ${s.pixelRatio}`;
    if (plan === breathPlan) return;
    breathPlan = plan;
    breathLoop.play(breathOffsets(s.headBox, s.pixelRatio), period);
  }

  // ---- The sleeping mark ----
  // Drawn beside the window by the back end while the pet naps and the page can be seen (see
  // sleepMark.js); sent again when its place or the pixel ratio changes. The calls go one after
  // the other, so the last one sent is the one that holds.
  const mark = { shown: null, calls: Promise.resolve() };
  function syncMark() {
    const wanted = started && s.asleep && Boolean(s.pet) && visible();
    const key = wanted ? `${s.headBox.top} ${s.pixelRatio}` : null;
    if (key === mark.shown) return;
    mark.shown = key;
    const args = { mark: wanted ? markFor(s.headBox, s.pixelRatio, drawMark) : null };
    mark.calls = mark.calls.then(() => invoke('sleep_mark', args)).catch(() => {});
  }

  function syncSteps() {
    syncBreath();
    syncMark();
  }

  // ---- Lifetime ---------------------------------------------------------------------------
  let started = false;
  const unlisteners = [];

  function on(event, handler) {
    listen(event, ({ payload }) => handler(payload)).then((stop) => unlisteners.push(stop));
  }

  snapshot = makeSnapshot();

  return {
    subscribe(notify) {
      subscribers.add(notify);
      return () => subscribers.delete(notify);
    },
    getSnapshot: () => snapshot,
    /** The tilt group and the pet box, whose transforms the frame loop writes. */
    setTiltElement(element) {
      elements.tilt = element;
      if (element) element.style.transform = written.tilt;
    },
    setBoxElement(element) {
      elements.box = element;
      if (element) element.style.transform = written.box;
    },
    /** The head group, which the breath moves. */
    setHeadElement(element) {
      elements.head = element;
      if (element) element.style.translate = written.head;
      syncBreath();
    },
    /** Device pixels per CSS pixel, which the whole-pixel steps follow. */
    setPixelRatio(ratio) {
      s.pixelRatio = ratio;
      syncSteps();
    },
    start() {
      if (started) return;
      started = true;
      on('pet-pointer', onPointer);
      on('pet-pointer-out', endStroke);
      on('pet-cursor', onCursor);
      on('user-away', onAway);
      on('user-back', onBack);
      on('user-key', onKey);
      on('pet-note', onNote);
      on('pet-remind', onRemind);
      on('pet-reload', () => {
        showOwnPet();
      });
      deps.onVisibilityChange?.(() => {
        syncLoops();
        syncSteps();
      });
      wakeFrames();
      syncLoops();
      syncSteps();
      return loadAtStart();
    },
    pointerDown,
    pointerMove,
    pointerUp,
    pointerCancel,
    contextMenu() {
      showPetMenu();
    },
    // For tests and the component's own use.
    state: s,
    applyPet,
    choosePet,
    say,
    scheduleRest,
  };
}
