import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GIVE_UP_MS, GIVE_UP_TEXT, createOverlay } from './overlay.js';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const BUILTIN = 'shimeji:builtin';

function characterData(id, { name = id, set = '', images = ['/shime1.png', '/shime2.png'], sounds = {}, actions = null, siblings = {} } = {}) {
  return {
    id,
    name,
    set,
    actions: actions && Buffer.from(actions).toString('base64'),
    behaviors: null,
    images: Object.fromEntries(images.map((p) => [p, `${PNG}${p}`])),
    sounds,
    siblings,
  };
}

// The page on fake timers with a fake back end, view and engine.
function makePage({ out = [BUILTIN], muted = false, choosing = null, characters = {}, engineFails = false } = {}) {
  const calls = [];
  const handlers = new Map();
  const engines = [];
  const menus = [];
  const bubbles = [];
  const captured = new Set();
  const state = { out, muted, choosing, visible: true, characters: { [BUILTIN]: characterData(BUILTIN, { set: 'Shimeji', name: 'Shimeji' }), ...characters } };

  const invoke = vi.fn(async (name, args) => {
    calls.push([name, args, Date.now()]);
    switch (name) {
      case 'shimeji_muted':
        return state.muted;
      case 'shimeji_out':
        return [...state.out];
      case 'shimeji_choosing':
        return state.choosing;
      case 'shimeji_character': {
        const answer = state.characters[args.id];
        if (answer === undefined) throw 'no such shimeji';
        return typeof answer === 'function' ? answer() : answer;
      }
      default:
        return null;
    }
  });

  const view = {
    viewport: () => ({ width: 1280, height: 800 }),
    ratio: () => state.ratio ?? 1,
    openMenu({ chooser, title, items }) {
      const menu = { chooser, title, texts: items.map((i) => i.text), items, at: null, removed: false };
      menus.push(menu);
      return {
        size: () => ({ width: 180, height: 30 * items.length + 40 }),
        place: (left, top) => (menu.at = [left, top]),
        rect: () => ({ x: menu.at[0], y: menu.at[1], width: 180, height: 30 * items.length + 40 }),
        remove: () => (menu.removed = true),
      };
    },
    showBubble(text) {
      const bubble = { text, at: null, removed: false };
      bubbles.push(bubble);
      return { width: () => 7 * text.length, place: (x, y) => (bubble.at = [x, y]), remove: () => (bubble.removed = true) };
    },
    capture: (id) => captured.add(id),
    releaseCapture: (id) => captured.delete(id),
  };

  // Commands sent one way are recorded with the others.
  const send = vi.fn((name, args) => {
    calls.push([name, args, Date.now()]);
  });

  const page = createOverlay({
    invoke,
    send,
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => {};
    },
    view,
    startEngine({ message, error }) {
      if (engineFails) throw new Error('blocked');
      const engine = { posted: [], terminated: false, message, error };
      engines.push(engine);
      return { post: (m) => engine.posted.push(m), terminate: () => (engine.terminated = true) };
    },
    measure: async () => ({ w: 128, h: 128 }),
    visible: () => state.visible,
    now: () => Date.now(),
    requestFrame: (callback) => setTimeout(callback, 16),
  });

  const engine = () => engines[engines.length - 1];
  const posted = (type) => engine().posted.filter((m) => m.type === type);
  const called = (name) => calls.filter(([n]) => n === name).map(([, args]) => args);
  const invoked = (name) => invoke.mock.calls.filter(([n]) => n === name);
  const emit = (event, payload) => handlers.get(event)({ event, payload });
  // A frame from the engine; sprites as [id, x, y, extra fields].
  const frame = (...entries) =>
    engine().message({
      type: 'frame',
      tick: 1,
      frames: entries.map(([id, x, y, extra = {}]) => ({ id, character: BUILTIN, image: 'c/shime1.png', x, y, w: 128, h: 128, mirror: false, ...extra })),
    });
  const lastHit = () => called('shimeji_hit').at(-1)?.hit;
  const drawn = () => called('shimeji_sprites').map((args) => args.sprites);
  return { page, state, calls, called, invoked, engines, engine, posted, emit, frame, menus, bubbles, captured, lastHit, drawn };
}

async function started(options) {
  const t = makePage(options);
  await t.page.start();
  await vi.advanceTimersByTimeAsync(0);
  return t;
}

// Lets the engine speak every 40 ms for `ms`, as a running worker does.
async function speak(t, ms, entries = []) {
  for (let i = 0; i < ms; i += 40) {
    t.frame(...entries);
    await vi.advanceTimersByTimeAsync(40);
  }
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('starting the overlay page', () => {
  it('reads the sound switch, starts the engine, then loads and spawns what is out, in order', async () => {
    const t = await started({ out: ['p:1', BUILTIN, 'p:1'], characters: { 'p:1': characterData('p:1', { set: 'Cat' }) } });
    expect(t.calls.map(([n]) => n).slice(0, 2)).toEqual(['shimeji_muted', 'shimeji_out']);
    const sent = t.engine().posted.map((m) => (m.type === 'load' || m.type === 'spawn' ? `${m.type} ${m.character.id ?? m.character}` : m.type));
    expect(sent).toEqual(['env', 'run', 'load p:1', 'spawn p:1', `load ${BUILTIN}`, `spawn ${BUILTIN}`, 'spawn p:1']);
    expect(t.called('shimeji_character').map((a) => a.id)).toEqual(['p:1', BUILTIN]);
    expect(t.posted('load')[0].character.names).toEqual(['Cat']);
    expect(t.posted('env')[0]).toEqual({ type: 'env', workArea: { left: 0, top: 0, right: 1280, bottom: 800 }, screens: [{ left: 0, top: 0, right: 1280, bottom: 800 }], cursor: { x: -1, y: -1 } });
    expect(t.called('shimeji_choosing')).toHaveLength(1);
  });

  it('reports a character the back end does not know, and goes on with the others', async () => {
    const t = await started({ out: ['p:gone', BUILTIN] });
    expect(t.called('shimeji_problem')).toEqual([{ reason: 'other', detail: 'no such shimeji' }]);
    expect(t.posted('spawn')).toEqual([{ type: 'spawn', character: BUILTIN }]);
  });

  it('reports "other" and runs nothing when no worker starts', async () => {
    const t = await started({ engineFails: true });
    expect(t.called('shimeji_problem')[0].reason).toBe('other');
    expect(t.page.inspect().worker).toBe(false);
    const u = await started();
    u.engine().error();
    expect(u.page.inspect().worker).toBe(false);
    expect(u.called('shimeji_problem')).toEqual([{ reason: 'other', detail: 'the engine worker did not start' }]);
  });

  it("passes the engine's problems on, and only the first of a character's XML problems", async () => {
    const t = await started();
    t.engine().message({ type: 'loaded', character: BUILTIN, problems: ['image c/x.png is missing', 'second'] });
    t.engine().message({ type: 'loaded', character: BUILTIN, problems: [] });
    t.engine().message({ type: 'problem', reason: 'unknown_action', detail: 'Shake' });
    expect(t.called('shimeji_problem')).toEqual([
      { reason: 'bad_xml', detail: 'image c/x.png is missing' },
      { reason: 'unknown_action', detail: 'Shake' },
    ]);
  });
});

describe('drawing frames', () => {
  it('hands the back end the drawn sprites when they change, and only then', async () => {
    const t = await started();
    const shime = (id, x, y, image = '/shime1.png', mirror = false) => [id, BUILTIN, image, x, y, 128, 128, mirror];
    t.frame([1, 100, 672]);
    t.frame([1, 100, 672]);
    expect(t.drawn()).toEqual([[shime(1, 100, 672)]]);
    // Each frame's own place, picture and mirror; later sprites (bred later) above earlier ones.
    t.frame([2, 300, 0], [1, 104, 672, { image: 'c/shime2.png', mirror: true }]);
    t.frame([2, 300, 0], [1, 104, 672, { image: 'c/shime2.png', mirror: true }]);
    expect(t.drawn().at(-1)).toEqual([shime(1, 104, 672, '/shime2.png', true), shime(2, 300, 0)]);
    // A sprite the engine no longer lists goes, and so does what it was put out as.
    t.engine().message({ type: 'spawned', character: BUILTIN, mascot: 2 });
    t.frame([1, 104, 672, { image: 'c/shime2.png', mirror: true }]);
    expect(t.page.inspect().spawned).toEqual([]);
    // Nothing drawn: cleared once.
    t.frame();
    t.frame();
    expect(t.drawn().slice(2)).toEqual([[shime(1, 104, 672, '/shime2.png', true)], []]);
    // On a scaled display the corner sits on whole device pixels; a picture of no size is not drawn.
    t.state.ratio = 2;
    t.frame([1, 10.3, -0.2], [2, 0, 0, { w: 0 }]);
    expect(t.drawn().at(-1)).toEqual([[1, BUILTIN, '/shime1.png', 10.5, 0, 128, 128, false]]);
    // Said one way: nothing waits for an answer.
    expect(t.invoked('shimeji_sprites')).toEqual([]);
  });

  it('lets the sprites catch the mouse, and says something every half second while anything is held', async () => {
    // When the back end heard of the sprites or the rectangles.
    const told = (t) => t.calls.filter(([n]) => n === 'shimeji_sprites' || n === 'shimeji_hit').map(([, , at]) => at);
    const longestSilence = (times) => Math.max(...times.slice(1).map((at, i) => at - times[i]));
    const t = await started();
    // Walking: one call a frame, the sprites alone.
    for (let x = 0; x < 25; x += 1) {
      t.frame([1, x, 20]);
      await vi.advanceTimersByTimeAsync(40);
    }
    expect(t.called('shimeji_hit')).toEqual([]);
    // Standing: the page's (empty) rectangles again, every half second.
    await speak(t, 1600, [[1, 24, 20]]);
    expect(t.called('shimeji_hit')).toEqual(Array(3).fill({ hit: { rects: [], holding: false } }));
    expect(longestSilence(told(t))).toBe(500);
    expect(t.invoked('shimeji_sprites').concat(t.invoked('shimeji_hit'))).toEqual([]);
    // Nothing held: silent.
    t.frame();
    const calls = t.calls.length;
    await speak(t, 2000);
    expect(t.calls.length).toBe(calls);
    // An open chooser, without characters, is held too.
    const c = await started({ choosing: { characters: [{ id: 'p:1', name: 'Cat' }], at: [400, 300] } });
    await vi.advanceTimersByTimeAsync(1200);
    expect(c.called('shimeji_hit')).toEqual(Array(3).fill({ hit: { rects: [[400, 300, 180, 100]], holding: false } }));
  });

  it('asks for sounds the character has, at most every 250 ms, and never while muted', async () => {
    const characters = { 'p:1': characterData('p:1', { images: ['/a.png'], sounds: { 'jump.wav': 'data:audio/wav;base64,' } }) };
    const t = await started({ out: ['p:1'], characters });
    const sounding = (extra) => t.engine().message({ type: 'frame', frames: [{ id: 1, character: 'p:1', image: 'c/a.png', x: 0, y: 0, w: 1, h: 1, mirror: false, ...extra }] });
    for (let i = 0; i < 10; i += 1) {
      sounding({ sound: '\\Jump.wav', volume: 50 });
      sounding({ sound: 'other.wav' });
      await vi.advanceTimersByTimeAsync(40);
    }
    expect(t.called('shimeji_sound_play')).toEqual([
      { id: 'p:1', name: '\\Jump.wav', volume: 0 },
      { id: 'p:1', name: '\\Jump.wav', volume: 0 },
    ]);
    const m = await started({ out: ['p:1'], characters, muted: true });
    m.engine().message({ type: 'frame', frames: [{ id: 1, character: 'p:1', image: 'c/a.png', x: 0, y: 0, w: 1, h: 1, sound: 'jump.wav' }] });
    expect(m.called('shimeji_sound_play')).toEqual([]);
    m.engine().message({ type: 'mute', character: 'p:1', sound: 'jump.wav' });
    m.engine().message({ type: 'mute', character: 'p:1', sound: null });
    expect(m.called('shimeji_sound_stop')).toEqual([{ id: 'p:1', name: 'jump.wav' }, { id: null, name: null }]);
  });

  it('places the bubble over the first sprite after every frame, or low in the middle with none', async () => {
    const t = await started();
    t.emit('shimeji-note', 'Updated!');
    expect(t.bubbles[0]).toMatchObject({ text: 'Updated!', at: [640, 660] });
    t.frame([1, 500, 600], [2, 0, 0]);
    expect(t.bubbles[0].at).toEqual([564, 594]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.bubbles[0].removed).toBe(true);
    // A wide one near the side keeps all of its text on the screen.
    t.emit('shimeji-note', 'x'.repeat(60));
    t.frame([1, 0, 600]);
    expect(t.bubbles[1].at).toEqual([210, 594]);
  });
});

describe('pointer input', () => {
  it('drags the sprite under a left press, follows the pointer, and throws on release', async () => {
    const t = await started();
    t.frame([1, 0, 600], [2, 50, 600]);
    t.page.pointerDown({ x: 100, y: 650, button: 0, pointerId: 7 });
    expect(t.posted('press')).toEqual([{ type: 'press', mascot: 2 }]);
    expect(t.posted('env').at(-1).cursor).toEqual({ x: 100, y: 650 });
    expect(t.captured.has(7)).toBe(true);
    expect(t.lastHit().holding).toBe(true);
    // The back end's cursor does not fight the drag.
    t.emit('shimeji-cursor', [5, 5]);
    t.page.pointerMove({ x: 160, y: 500, pointerId: 7 });
    expect(t.posted('env').at(-1).cursor).toEqual({ x: 160, y: 500 });
    t.page.pointerUp({ x: 160, y: 500, pointerId: 7 });
    t.page.lostCapture({ pointerId: 7 });
    expect(t.posted('release')).toHaveLength(1);
    expect(t.lastHit().holding).toBe(false);
    t.emit('shimeji-cursor', [5, 6]);
    expect(t.posted('env').at(-1).cursor).toEqual({ x: 5, y: 6 });
  });

  it('lets go of the drag when the page loses the pointer', async () => {
    const t = await started();
    t.frame([1, 0, 600]);
    t.page.pointerDown({ x: 10, y: 610, button: 0, pointerId: 3 });
    t.page.lostCapture({ pointerId: 3 });
    expect(t.posted('release')).toHaveLength(1);
    expect(t.page.inspect().dragged).toBeNull();
  });

  it('ignores presses beside every sprite (frame rectangles are half-open)', async () => {
    const t = await started();
    t.frame([1, 0, 600]);
    t.page.pointerDown({ x: 128, y: 650, button: 0, pointerId: 1 });
    t.page.pointerDown({ x: 10, y: 728, button: 2, pointerId: 1 });
    expect(t.posted('press')).toEqual([]);
    expect(t.menus).toEqual([]);
  });
});

describe('the context menu', () => {
  async function menuFor(options, press = { x: 10, y: 610 }) {
    const t = await started(options);
    t.frame(...(options.sprites ?? [[1, 0, 600]]));
    t.page.pointerDown({ ...press, button: 2, pointerId: 1 });
    return t;
  }
  const click = (t, text) => t.menus.at(-1).items.find((i) => i.text === text).choose();

  it('offers "Add another" and "Put away" for a character without sounds', async () => {
    const t = await menuFor({});
    expect(t.menus[0]).toMatchObject({ chooser: false, texts: ['Add another', 'Put away'], at: [10, 610] });
    expect(t.lastHit()).toEqual({ rects: [[10, 610, 180, 100]], holding: true });
    click(t, 'Add another');
    expect(t.called('shimeji_add_another')).toEqual([{ id: BUILTIN }]);
    expect(t.menus[0].removed).toBe(true);
  });

  it('offers the sound switch for a character with sounds, and flips it', async () => {
    const characters = { 'p:1': characterData('p:1', { images: ['/shime1.png'], sounds: { 'a.wav': 'x' } }) };
    const t = await menuFor({ out: ['p:1'], characters, sprites: [[1, 1150, 600, { character: 'p:1' }]] }, { x: 1250, y: 700 });
    expect(t.menus[0]).toMatchObject({ texts: ['Add another', 'Mute sounds', 'Put away'], at: [1100, 680] });
    click(t, 'Mute sounds');
    expect(t.called('shimeji_sound_stop')).toEqual([{ id: null, name: null }]);
    expect(t.called('shimeji_set_muted')).toEqual([{ muted: true }]);
    t.page.pointerDown({ x: 1160, y: 610, button: 2, pointerId: 1 });
    expect(t.menus[1].texts).toEqual(['Add another', 'Turn sounds on', 'Put away']);
    click(t, 'Turn sounds on');
    expect(t.called('shimeji_set_muted')).toEqual([{ muted: true }, { muted: false }]);
    expect(t.called('shimeji_sound_stop')).toHaveLength(1);
  });

  it('puts a character away, but a bred child only leaves the screen', async () => {
    const t = await menuFor({ sprites: [[1, 0, 600], [2, 300, 600]] });
    t.engine().message({ type: 'spawned', character: BUILTIN, mascot: 1 });
    click(t, 'Put away');
    expect(t.posted('remove')).toEqual([{ type: 'remove', mascot: 1 }]);
    expect(t.called('shimeji_put_away')).toEqual([{ id: BUILTIN }]);
    t.page.pointerDown({ x: 310, y: 610, button: 2, pointerId: 1 });
    click(t, 'Put away');
    expect(t.posted('remove')).toEqual([{ type: 'remove', mascot: 1 }, { type: 'remove', mascot: 2 }]);
    expect(t.called('shimeji_put_away')).toHaveLength(1);
  });

  it('closes on a press outside it, and leaves a press inside to its buttons', async () => {
    const t = await menuFor({});
    t.page.pointerDown({ x: 20, y: 620, button: 0, pointerId: 2 });
    expect(t.menus[0].removed).toBe(false);
    t.page.pointerDown({ x: 900, y: 100, button: 0, pointerId: 2 });
    expect(t.menus[0].removed).toBe(true);
    expect(t.called('shimeji_choose')).toEqual([]);
    expect(t.lastHit()).toEqual({ rects: [], holding: false });
  });
});

describe('the chooser', () => {
  const choosing = { characters: [{ id: 'p:1', name: '<img src=x onerror=alert(1)>' }, { id: 'p:2', name: 'Dog' }], at: [400, 300] };

  it('asks "Which one?" at the cursor and answers with the choice alone', async () => {
    const t = await started({ choosing });
    expect(t.menus[0]).toMatchObject({ chooser: true, title: 'Which one?', texts: ['<img src=x onerror=alert(1)>', 'Dog', 'Not now'], at: [400, 300] });
    expect(t.lastHit().rects).toEqual([[400, 300, 180, 130]]);
    t.menus[0].items[1].choose();
    expect(t.called('shimeji_choose')).toEqual([{ id: 'p:2' }]);
    expect(t.lastHit().rects).toEqual([]);
  });

  it('answers "not now" for "Not now" and for a press outside it, once', async () => {
    const t = await started({ choosing: { ...choosing, at: null } });
    expect(t.menus[0].at).toEqual([550, 335]);
    t.menus[0].items[2].choose();
    expect(t.called('shimeji_choose')).toEqual([{ id: null }]);
    t.emit('shimeji-choose', null);
    await vi.advanceTimersByTimeAsync(0);
    t.page.pointerDown({ x: 5, y: 5, button: 0, pointerId: 1 });
    t.page.pointerDown({ x: 5, y: 5, button: 0, pointerId: 1 });
    expect(t.called('shimeji_choose')).toEqual([{ id: null }, { id: null }]);
  });

  it('replaces an open chooser with a newer choice without answering the new one', async () => {
    const t = await started({ choosing });
    t.state.choosing = { characters: [{ id: 'p:3', name: 'Fox' }], at: null };
    t.emit('shimeji-choose', null);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.menus[0].removed).toBe(true);
    expect(t.menus[1].texts).toEqual(['Fox', 'Not now']);
    expect(t.called('shimeji_choose')).toEqual([]);
  });

  it('shows nothing without a pending choice or when asking fails', async () => {
    const t = await started({ choosing: { characters: [], at: null } });
    expect(t.menus).toEqual([]);
  });
});

describe('the watchdog', () => {
  const stallingPack = {
    'p:1': characterData('p:1', { images: ['/shime1.png'], name: 'Cat' }),
    'p:2': characterData('p:2', { images: ['/shime1.png'], name: 'Dog' }),
  };
  const kinds = (engine) => engine.posted.filter((m) => m.type === 'load' || m.type === 'spawn').map((m) => `${m.type} ${m.character.id ?? m.character}`);

  // A first engine that spoke, then stalled in p:1.
  async function stalled(out, characters = stallingPack) {
    const t = await started({ out, characters });
    await speak(t, 1000, [[1, 0, 600]]);
    t.engine().message({ type: 'running', character: 'p:1' });
    await vi.advanceTimersByTimeAsync(2500);
    expect(t.engines).toHaveLength(2);
    return t;
  }

  it('restarts a silent worker without the character it was running, and gives up at the second stall', async () => {
    const t = await started({ out: [BUILTIN, 'p:1', 'p:2'], characters: stallingPack });
    const first = t.engine();
    await speak(t, 1000, [[1, 0, 600]]);
    t.page.pointerDown({ x: 10, y: 610, button: 0, pointerId: 4 });
    first.message({ type: 'running', character: 'p:1' });
    await vi.advanceTimersByTimeAsync(2500);
    expect(first.terminated).toBe(true);
    expect(t.called('shimeji_problem')).toEqual([{ reason: 'script_timeout', detail: '' }]);
    expect(t.bubbles.at(-1)).toMatchObject({ text: 'Cat stopped responding and was put away.', removed: false });
    expect(t.drawn().at(-1)).toEqual([]);
    expect(t.page.inspect()).toMatchObject({ dragged: null, quarantined: ['p:1'] });
    expect(t.captured.has(4)).toBe(false);
    expect(t.lastHit()).toEqual({ rects: [], holding: false });
    const second = t.engine();
    expect(second).not.toBe(first);
    expect(second.posted.filter((m) => m.type === 'load').map((m) => m.character.id)).toEqual([BUILTIN, 'p:2']);
    expect(second.posted.filter((m) => m.type === 'spawn').map((m) => m.character)).toEqual([BUILTIN, 'p:2']);

    // A second stall within the minute: nothing runs any more.
    second.message({ type: 'running', character: 'p:2' });
    await vi.advanceTimersByTimeAsync(2500);
    expect(second.terminated).toBe(true);
    expect(t.engines).toHaveLength(2);
    expect(t.bubbles.at(-1)).toMatchObject({ text: `${GIVE_UP_TEXT} Dog was put away.`, removed: false });
    await vi.advanceTimersByTimeAsync(GIVE_UP_MS);
    expect(t.bubbles.at(-1).removed).toBe(true);
    t.emit('shimeji-add', 'p:2');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.engines).toHaveLength(2);
    expect(second.posted.filter((m) => m.type === 'spawn')).toHaveLength(2);
  });

  it('puts a stuck character away once the bubble was read, and tries it afresh when it is brought out again', async () => {
    const t = await stalled([BUILTIN, 'p:1', 'p:1']);
    expect(t.bubbles.at(-1)).toMatchObject({ text: 'Cat stopped responding and was put away.', removed: false });
    expect(t.called('shimeji_put_away')).toEqual([]);
    await vi.advanceTimersByTimeAsync(GIVE_UP_MS);
    expect(t.bubbles.at(-1).removed).toBe(true);
    expect(t.called('shimeji_put_away')).toEqual([{ id: 'p:1' }, { id: 'p:1' }]);
    t.state.out = [BUILTIN];

    // From the tray, "Add another" or a new import: fetched and loaded anew, and spawned.
    const fetched = t.called('shimeji_character').length;
    t.emit('shimeji-add', 'p:1');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.called('shimeji_character').slice(fetched)).toEqual([{ id: 'p:1' }]);
    expect(kinds(t.engine()).slice(-2)).toEqual(['load p:1', 'spawn p:1']);
    expect(t.page.inspect().quarantined).toEqual([]);
  });

  it('brings every copy of a stuck character back when its pack is imported again before it was put away', async () => {
    const t = await stalled(['p:1', BUILTIN, 'p:1']);
    t.emit('shimeji-note', 'Updated!');
    await vi.advanceTimersByTimeAsync(0);
    expect(kinds(t.engine()).slice(-3)).toEqual(['load p:1', 'spawn p:1', 'spawn p:1']);
    await vi.advanceTimersByTimeAsync(GIVE_UP_MS);
    expect(t.called('shimeji_put_away')).toEqual([]);
  });

  it('tries a character that failed to load again when it is brought out again', async () => {
    const t = await started({ out: ['p:late'] });
    expect(t.called('shimeji_problem')).toEqual([{ reason: 'other', detail: 'no such shimeji' }]);
    t.state.characters['p:late'] = characterData('p:late', { images: ['/shime1.png'] });
    t.emit('shimeji-add', 'p:late');
    await vi.advanceTimersByTimeAsync(0);
    expect(kinds(t.engine())).toEqual(['load p:late', 'spawn p:late']);
  });

  it('does not count the time the page was hidden as silence', async () => {
    const t = await started();
    await speak(t, 500);
    t.state.visible = false;
    t.page.visibilityChanged();
    expect(t.posted('run').at(-1)).toEqual({ type: 'run', running: false });
    await vi.advanceTimersByTimeAsync(30_000);
    t.state.visible = true;
    t.page.visibilityChanged();
    expect(t.posted('run').at(-1)).toEqual({ type: 'run', running: true });
    await vi.advanceTimersByTimeAsync(1000);
    await speak(t, 3000);
    expect(t.engines).toHaveLength(1);
    expect(t.called('shimeji_problem')).toEqual([]);
  });
});

describe('a new version of a character that is out', () => {
  it('reloads it on the note and starts its copies again, leaving the others alone', async () => {
    let version = 1;
    const characters = { 'p:1': () => characterData('p:1', { images: ['/shime1.png'], name: `v${version}` }) };
    const t = await started({ out: ['p:1', BUILTIN, 'p:1'], characters });
    t.engine().message({ type: 'spawned', character: 'p:1', mascot: 1 });
    t.engine().message({ type: 'spawned', character: BUILTIN, mascot: 2 });
    t.engine().message({ type: 'spawned', character: 'p:1', mascot: 3 });
    t.engine().message({ type: 'frame', frames: [{ id: 4, character: 'p:1', image: 'c/shime1.png', x: 0, y: 0, w: 1, h: 1 }] });
    const before = t.engine().posted.length;
    t.emit('shimeji-note', 'Updated!');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.engine().posted.length).toBe(before);
    version = 2;
    t.emit('shimeji-note', 'Updated!');
    await vi.advanceTimersByTimeAsync(0);
    const sent = t.engine().posted.slice(before);
    expect(sent.map((m) => m.type)).toEqual(['load', 'remove', 'remove', 'remove', 'spawn', 'spawn']);
    expect(sent[0].character.name).toBe('v2');
    expect(sent.filter((m) => m.type === 'remove').map((m) => m.mascot).sort()).toEqual([1, 3, 4]);
    expect(t.page.inspect().spawned).toEqual([2]);
  });
});

describe('a deleted character', () => {
  const pair = () => ({
    'p:1': characterData('p:1', { images: ['/shime1.png'], sounds: { 'a.wav': 'x' } }),
    'p:2': characterData('p:2', { images: ['/shime1.png'] }),
  });
  const entry = (id, character, x, extra = {}) => ({ id, character, image: 'c/shime1.png', x, y: 600, w: 128, h: 128, mirror: false, ...extra });
  const removed = (t) => t.posted('remove').map((m) => m.mascot);

  it('leaves the screen at once with its copies and children, its menu closes, and the others go on', async () => {
    const t = await started({ out: ['p:1', 'p:2', 'p:1'], characters: pair() });
    for (const [mascot, character] of [[1, 'p:1'], [2, 'p:2'], [3, 'p:1']]) t.engine().message({ type: 'spawned', character, mascot });
    // Copy 3 is not shown this frame; 4 is a child copy 1 bred.
    const frames = [entry(1, 'p:1', 0), entry(2, 'p:2', 300), entry(4, 'p:1', 600)];
    t.engine().message({ type: 'frame', frames });
    // Its child held by the pointer, and its menu open.
    t.page.pointerDown({ x: 610, y: 610, button: 0, pointerId: 5 });
    t.page.pointerDown({ x: 10, y: 610, button: 2, pointerId: 1 });
    expect(t.menus[0].texts).toEqual(['Add another', 'Mute sounds', 'Put away']);
    expect(t.page.inspect().dragged).toBe(4);

    t.emit('shimeji-delete', 'p:1');
    expect(t.drawn().at(-1)).toEqual([[2, 'p:2', '/shime1.png', 300, 600, 128, 128, false]]);
    expect(removed(t).sort()).toEqual([1, 3, 4]);
    expect(t.menus[0].removed).toBe(true);
    expect(t.captured.has(5)).toBe(false);
    expect(t.lastHit()).toEqual({ rects: [], holding: false });
    expect(t.page.inspect()).toMatchObject({ dragged: null, spawned: [2], loads: ['p:2'] });
    // The engine answers with what it still had: none of it is drawn or heard, and what shows goes.
    const sprites = t.drawn().length;
    t.engine().message({ type: 'frame', frames: [...frames, entry(3, 'p:1', 900, { sound: 'a.wav' }), entry(5, 'p:1', 50)] });
    expect(t.drawn()).toHaveLength(sprites);
    expect(removed(t).slice(3).sort()).toEqual([1, 3, 4, 5]);
    expect(t.called('shimeji_sound_play')).toEqual([]);
    t.engine().message({ type: 'frame', frames: [entry(2, 'p:2', 304)] });
    expect(t.drawn().at(-1)).toEqual([[2, 'p:2', '/shime1.png', 304, 600, 128, 128, false]]);
    // A restarted engine is not given it again.
    await vi.advanceTimersByTimeAsync(2500);
    expect(t.engines).toHaveLength(2);
    expect(t.posted('load').map((m) => m.character.id)).toEqual(['p:2']);
  });

  it('keeps a load that ends after the deletion off the screen, and comes back loaded afresh when brought out again', async () => {
    let answer;
    const characters = { ...pair(), 'p:1': () => new Promise((resolve) => (answer = resolve)) };
    const t = await started({ out: ['p:2'], characters });
    t.emit('shimeji-add', 'p:1');
    await vi.advanceTimersByTimeAsync(0);
    t.emit('shimeji-delete', 'p:1');
    answer(pair()['p:1']);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.posted('load').map((m) => m.character.id)).toEqual(['p:2']);
    expect(t.posted('spawn').map((m) => m.character)).toEqual(['p:2']);

    t.state.characters['p:1'] = pair()['p:1'];
    const fetched = t.called('shimeji_character').length;
    t.emit('shimeji-add', 'p:1');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.called('shimeji_character').slice(fetched)).toEqual([{ id: 'p:1' }]);
    expect(t.posted('spawn').map((m) => m.character)).toEqual(['p:2', 'p:1']);
    t.engine().message({ type: 'frame', frames: [entry(7, 'p:1', 0)] });
    expect(t.drawn().at(-1)).toEqual([[7, 'p:1', '/shime1.png', 0, 600, 128, 128, false]]);
    expect(removed(t)).toEqual([]);
  });
});
