import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_HEAD_BOX } from './headBox.js';
import { loadPet } from './petFile.js';
import { createPetPage } from './petPage.js';
import { markFor } from './sleepMark.js';
import { errorMessage } from './stats.js';

// A real 1 x 1 PNG.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=';

// The text of a user pet's file.
function petFile({ layers = ['body', 'head1', 'head2', 'head3', 'head4'], moves, name = 'Bean' } = {}) {
  return JSON.stringify({
    format: 'zudiduzoz',
    version: 2,
    name,
    lines: ['one line'],
    layers: Object.fromEntries(layers.map((layer) => [layer, PNG])),
    moves,
  });
}

// A page on fake timers with a fake back end: `answers` by command (a function of the
// arguments, an Error for a rejection, else the value), the events it listens to, and
// what it counted and reported.
function makePage({ label = 'pet-1', hour = 12, random = () => 0.5, answers = {} } = {}) {
  const calls = [];
  const counts = [];
  const problems = [];
  const menus = [];
  const handlers = new Map();
  const clock = { hour };
  const deps = {
    invoke: vi.fn(async (name, args) => {
      calls.push([name, args]);
      const answer = { my_pet: 'wobbin', ...answers }[name];
      if (answer instanceof Error) throw answer.message;
      return typeof answer === 'function' ? answer(args) : (answer ?? null);
    }),
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    startDragging: vi.fn(async () => null),
    popupMenu: vi.fn(async (items) => {
      menus.push(items);
    }),
    label,
    loadPet: (id) => loadPet(id, deps.invoke),
    measureHead: vi.fn(async () => DEFAULT_HEAD_BOX),
    computeHitMask: vi.fn(async () => {}),
    countStat: (what) => counts.push(what),
    reportProblem: (...problem) => problems.push(problem),
    errorMessage,
    playSound: vi.fn(),
    now: () => Date.now(),
    wallNow: () => Date.now(),
    hour: () => clock.hour,
    random,
    setTimeout: (f, ms) => setTimeout(f, ms),
    clearTimeout: (id) => clearTimeout(id),
    setInterval: (f, ms) => setInterval(f, ms),
    clearInterval: (id) => clearInterval(id),
    requestFrame: vi.fn((f) => setTimeout(f, 16)),
    drawMark: vi.fn((ratio) => ({ png: `picture at ${ratio}`, left: -4, top: -4 })),
  };
  const page = createPetPage(deps);
  const emit = (event, payload = null) => handlers.get(event)({ event, payload });
  const view = () => page.getSnapshot();
  const commands = (name) => calls.filter(([n]) => n === name).map(([, args]) => args);
  return { page, deps, calls, commands, counts, problems, menus, emit, view, clock };
}

const press = (x = 500, y = 500) => ({ button: 0, screenX: x, screenY: y });
const wait = (ms) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2024, 5, 1, 12, 0, 0) });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('page start', () => {
  it('shows the pet that my_pet names and draws its mask', async () => {
    const t = makePage({ answers: { my_pet: 'deza' } });
    await t.page.start();
    expect(t.view().pet).toMatchObject({ id: 'deza', name: 'Deza' });
    expect(t.view().head).toBe('rest');
    expect(t.deps.measureHead).toHaveBeenCalledWith('/pets/deza/head1.png');
    expect(t.deps.computeHitMask).toHaveBeenCalledWith(expect.objectContaining({ id: 'deza' }), expect.anything());
    expect(t.problems).toEqual([]);
  });

  it.each([
    ['my_pet is rejected', { my_pet: new Error('Command my_pet not found') }, 'Command my_pet not found'],
    ['the pet file is gone', { my_pet: 'my-1', pet_file: new Error('no such pet') }, 'no such pet'],
    ['the pet file is damaged', { my_pet: 'my-1', pet_file: '{' }, "This isn't a Wobbin Pet file."],
  ])('reports load_failed and shows Wobbin when %s', async (_, answers, detail) => {
    const t = makePage({ answers });
    await t.page.start();
    expect(t.problems).toEqual([['pet', 'load_failed', detail]]);
    expect(t.view().pet.id).toBe('wobbin');
  });

  it('reports a mask that fails as outline_failed and still shows the pet', async () => {
    const t = makePage();
    t.deps.computeHitMask.mockRejectedValue(new Error("body of a built-in pet didn't load"));
    await t.page.start();
    await wait(0);
    expect(t.problems).toEqual([['pet', 'outline_failed', "body of a built-in pet didn't load"]]);
    expect(t.view().pet.id).toBe('wobbin');
  });

  it('keeps the head box of the shown pet when an older measurement answers late', async () => {
    const t = makePage();
    const late = { left: 0.3, top: 0.3, right: 0.6, bottom: 0.6 };
    const answers = [];
    t.deps.measureHead.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    await t.page.start();
    await t.page.choosePet('veder');
    answers[1]({ left: 0.2, top: 0.1, right: 0.8, bottom: 0.7 });
    answers[0](late);
    await wait(0);
    expect(t.view().headBox).toEqual({ left: 0.2, top: 0.1, right: 0.8, bottom: 0.7 });
  });
});

describe('strokes', () => {
  it('needs 60 px over the head: 59 px gives nothing, 60 px one happy "pet"', async () => {
    const t = makePage();
    await t.page.start();
    t.emit('pet-pointer', { x: 100, y: 180 });
    t.emit('pet-pointer', { x: 159, y: 180 });
    expect(t.view().head).toBe('rest');
    expect(t.counts).toEqual([]);
    t.emit('pet-pointer', { x: 160, y: 180 });
    expect(t.view().head).toBe('happy');
    expect(t.counts).toEqual(['pet']);
    expect(t.view().icons).toHaveLength(1);
    expect(t.page.state.spring.lean).toBe(0); // 160 is right at the pivot
    t.emit('pet-pointer', { x: 200, y: 180 });
    expect(t.page.state.spring.lean).toBeCloseTo((40 / (260 * 0.35)) * 3);
    expect(t.counts).toEqual(['pet']);
    await wait(449);
    expect(t.view().head).toBe('happy');
    await wait(1);
    expect(t.view().head).toBe('rest');
    expect(t.page.state.spring.lean).toBe(0);
  });

  it('adds icons no faster than one per 170 ms and keeps at most 13', async () => {
    const t = makePage();
    await t.page.start();
    let x = 60;
    t.emit('pet-pointer', { x, y: 180 });
    t.emit('pet-pointer', { x: (x += 60), y: 180 });
    t.emit('pet-pointer', { x: (x += 5), y: 180 });
    await wait(169);
    t.emit('pet-pointer', { x: (x += 5), y: 180 });
    expect(t.view().icons).toHaveLength(1);
    await wait(1);
    t.emit('pet-pointer', { x: (x -= 5), y: 180 });
    expect(t.view().icons).toHaveLength(2);
    await wait(1000 - 170);
    expect(t.view().icons).toHaveLength(1); // the first one lived its second
    for (let i = 0; i < 20; i++) {
      await wait(25);
      t.emit('pet-pointer', { x: (x = x === 125 ? 130 : 125), y: 180 });
    }
    expect(t.view().icons.length).toBeLessThanOrEqual(13);
  });

  it('counts once per stroke; pet-pointer-out starts a new one', async () => {
    const t = makePage();
    await t.page.start();
    const stroke = () => [100, 170, 100, 170].forEach((x) => t.emit('pet-pointer', { x, y: 180 }));
    stroke();
    stroke();
    expect(t.counts).toEqual(['pet']);
    t.emit('pet-pointer-out');
    stroke();
    expect(t.counts).toEqual(['pet', 'pet']);
  });

  it('forgets the last point outside the stroke zone', async () => {
    const t = makePage();
    await t.page.start();
    t.emit('pet-pointer', { x: 100, y: 180 });
    t.emit('pet-pointer', { x: 140, y: 180 });
    t.emit('pet-pointer', { x: 160, y: 300 }); // below the head: not counted, no last point
    t.emit('pet-pointer', { x: 100, y: 180 }); // new start: no distance added
    t.emit('pet-pointer', { x: 115, y: 180 });
    expect(t.counts).toEqual([]);
    t.emit('pet-pointer', { x: 120, y: 180 });
    expect(t.counts).toEqual(['pet']);
  });

  it('a pet without head4 never reacts to strokes', async () => {
    const t = makePage({ answers: { my_pet: 'my-1', pet_file: petFile({ layers: ['body', 'head1', 'head2', 'head3'] }) } });
    await t.page.start();
    for (let x = 60; x < 260; x += 20) t.emit('pet-pointer', { x, y: 180 });
    expect(t.counts).toEqual([]);
    expect(t.view().head).toBe('rest');
    expect(t.view().icons).toEqual([]);
  });

  it('ignores strokes while the button is down on the pet', async () => {
    const t = makePage();
    await t.page.start();
    t.page.pointerDown(press());
    for (let x = 60; x < 260; x += 20) t.emit('pet-pointer', { x, y: 180 });
    expect(t.counts).toEqual([]);
    expect(t.view().head).toBe('poked');
  });
});

describe('pokes and drags', () => {
  it('a 50 ms press shows the poked face for 120 ms and counts one "poke"', async () => {
    const t = makePage();
    await t.page.start();
    t.page.pointerDown(press());
    expect(t.view().head).toBe('poked');
    expect(t.deps.playSound).toHaveBeenCalledWith('click');
    expect(t.view().bubble).toMatchObject({ long: false });
    await wait(50);
    t.page.pointerUp();
    expect(t.counts).toEqual(['poke']);
    await wait(69);
    expect(t.view().head).toBe('poked');
    await wait(1);
    expect(t.view().head).toBe('rest');
    expect(t.deps.startDragging).not.toHaveBeenCalled();
  });

  it('a long press rests at once on release', async () => {
    const t = makePage();
    await t.page.start();
    t.page.pointerDown(press());
    await wait(500);
    t.page.pointerUp();
    expect(t.view().head).toBe('rest');
    expect(t.counts).toEqual(['poke']);
  });

  it.each([
    [[5, 0], true],
    [[0, -5], true],
    [[3, 3], true],
    [[4, 0], false],
    [[2, 3], false],
  ])('a move of %o starts a drag: %s', async ([dx, dy], drags) => {
    const t = makePage();
    await t.page.start();
    t.page.pointerDown(press(500, 500));
    t.page.pointerMove({ screenX: 500 + dx, screenY: 500 + dy });
    t.page.pointerUp();
    expect(t.deps.startDragging).toHaveBeenCalledTimes(drags ? 1 : 0);
    expect(t.counts).toEqual(drags ? [] : ['poke']);
  });

  it('a drag rests the head at once and clears the short line', async () => {
    const t = makePage();
    await t.page.start();
    t.page.pointerDown(press(500, 500));
    expect(t.view().bubble).not.toBeNull();
    t.page.pointerMove({ screenX: 510, screenY: 500 });
    expect(t.view().head).toBe('rest');
    expect(t.view().bubble).toBeNull();
    t.page.pointerMove({ screenX: 530, screenY: 500 });
    expect(t.deps.startDragging).toHaveBeenCalledTimes(1);
  });

  it('takes a move without buttons after a drag as its lost release', async () => {
    const t = makePage();
    await t.page.start();
    t.page.pointerDown(press(500, 500));
    t.page.pointerMove({ screenX: 520, screenY: 500, buttons: 1 });
    t.page.pointerMove({ screenX: 560, screenY: 500, buttons: 0 }); // the system moved the window
    [100, 170, 100].forEach((x) => t.emit('pet-pointer', { x, y: 180 }));
    expect(t.counts).toEqual(['pet']);
  });

  it('ignores other buttons', async () => {
    const t = makePage();
    await t.page.start();
    t.page.pointerDown({ button: 2, screenX: 1, screenY: 1 });
    t.page.pointerUp();
    expect(t.view().head).toBe('rest');
    expect(t.counts).toEqual([]);
  });

  it('a press clears the reminder and brings back the staying note', async () => {
    const t = makePage();
    await t.page.start();
    t.emit('pet-note', { text: 'Imported!', stay: true });
    t.emit('pet-note', { text: 'for a moment', stay: false });
    t.emit('pet-remind', 'Stretch');
    t.page.pointerDown(press());
    expect(t.view().bubble).toMatchObject({ text: 'Imported!', long: true });
    expect(t.page.state.reminder).toBeNull();
  });
});

describe('napping and waking', () => {
  it('naps on user-away and wakes on user-back, counting each', async () => {
    const t = makePage({ random: () => 0 });
    await t.page.start();
    t.emit('user-away');
    expect(t.view()).toMatchObject({ asleep: true, head: 'blink' });
    t.emit('user-away');
    expect(t.counts).toEqual(['nap']);
    t.emit('user-back');
    expect(t.view()).toMatchObject({ asleep: false, head: 'poked', bubble: { text: 'click!' } });
    await wait(350);
    expect(t.view().head).toBe('rest');
    t.emit('user-back');
    expect(t.counts).toEqual(['nap', 'wake']);
  });

  it('a pet without the sleep move stays awake; one without head3 naps with the rest face', async () => {
    const awake = makePage({ answers: { my_pet: 'my-1', pet_file: petFile({ moves: { sleep: false } }) } });
    await awake.page.start();
    awake.emit('user-away');
    expect(awake.view().asleep).toBe(false);
    expect(awake.counts).toEqual([]);

    const plain = makePage({ answers: { my_pet: 'my-1', pet_file: petFile({ layers: ['body', 'head1', 'head2'] }) } });
    await plain.page.start();
    plain.emit('user-away');
    expect(plain.view()).toMatchObject({ asleep: true, head: 'rest' });
  });

  it('a press pokes a sleeping pet without waking it', async () => {
    const t = makePage();
    await t.page.start();
    t.emit('user-away');
    t.page.pointerDown(press());
    t.page.pointerUp();
    await wait(120);
    expect(t.view()).toMatchObject({ asleep: true, head: 'rest' });
    expect(t.counts).toEqual(['nap', 'poke']);
  });

  it('a reminder wakes the pet, shows for 20 s and pokes the face for 400 ms', async () => {
    const t = makePage();
    await t.page.start();
    t.emit('user-away');
    t.emit('pet-remind', 'Drink water');
    expect(t.view()).toMatchObject({ asleep: false, head: 'poked', bubble: { text: 'Drink water', long: true } });
    expect(t.deps.playSound).toHaveBeenCalledWith('click');
    await wait(400);
    expect(t.view().head).toBe('rest');
    await wait(19_599);
    expect(t.view().bubble).not.toBeNull();
    await wait(1);
    expect(t.view().bubble).toBeNull();
  });
});

describe('blinking, greeting and yawning', () => {
  it('blinks for 150 ms after 4,200 × (0.8 + random × 0.4) ms', async () => {
    const t = makePage({ random: () => 0.5 });
    await t.page.start();
    await wait(4199);
    expect(t.view().head).toBe('rest');
    await wait(1);
    expect(t.view().head).toBe('blink');
    await wait(150);
    expect(t.view().head).toBe('rest');
  });

  it('a pet without head3 never blinks', async () => {
    const t = makePage({ answers: { my_pet: 'my-1', pet_file: petFile({ layers: ['body', 'head1', 'head2', 'head4'] }) } });
    await t.page.start();
    const heads = new Set();
    t.page.subscribe(() => heads.add(t.view().head));
    await wait(30_000);
    expect(heads.has('blink')).toBe(false);
  });

  it.each([
    ['pet-1', 4, false],
    ['pet-1', 5, true],
    ['pet-1', 7, true],
    ['pet-1', 10, true],
    ['pet-1', 11, false],
    ['pet-2', 7, false],
  ])('window %s at %i o\'clock greets: %s', async (label, hour, greets) => {
    const t = makePage({ label, hour });
    await t.page.start();
    await wait(1499);
    expect(t.view().bubble).toBeNull();
    await wait(1);
    expect(t.view().bubble?.text ?? null).toBe(greets ? 'Good morning!' : null);
    if (!greets) return;
    await wait(2199);
    expect(t.view().bubble?.text).toBe('Good morning!');
    await wait(1);
    expect(t.view().bubble).toBeNull();
  });

  it('greets once per page load, and not without the sleep move', async () => {
    const t = makePage({
      hour: 7,
      answers: { pet_file: petFile({ moves: { sleep: false } }) },
    });
    await t.page.start();
    await wait(1500);
    expect(t.view().bubble?.text).toBe('Good morning!');
    await t.page.choosePet('my-1'); // no sleep move: the timer stops
    await t.page.choosePet('deza'); // and starts again, but the page has greeted
    await wait(5000);
    expect(t.view().bubble).toBeNull();

    const sleepless = makePage({ hour: 7, answers: { my_pet: 'my-1', pet_file: petFile({ moves: { sleep: false } }) } });
    await sleepless.page.start();
    await wait(1500);
    expect(sleepless.view().bubble).toBeNull();
  });

  it('yawns at night when the minute\'s draw is below 1 in 10', async () => {
    const draws = { value: 0.5 };
    const t = makePage({ hour: 23, random: () => draws.value });
    await t.page.start();
    await wait(60_000);
    expect(t.view().bubble).toBeNull();
    draws.value = 0.05;
    await wait(60_000 - 200);
    t.page.scheduleRest(); // a blink may be running; the yawn starts from rest
    await wait(200);
    expect(t.view()).toMatchObject({ head: 'blink', bubble: { text: 'yawn~' } });
    await wait(900);
    expect(t.view().head).toBe('rest');
  });

  it.each([
    [12, false],
    [3, true],
  ])('at %i o\'clock a minute with a low draw yawns: %s', async (hour, yawns) => {
    const t = makePage({ hour, random: () => 0.01 });
    await t.page.start();
    const lines = [];
    t.page.subscribe(() => lines.push(t.view().bubble?.text));
    await wait(60_000);
    expect(lines.includes('yawn~')).toBe(yawns);
  });
});

describe('wandering', () => {
  const wanderer = (answers = {}, random = () => 0.9) =>
    makePage({ random, answers: { my_pet: 'my-1', pet_file: petFile({ moves: { wander: true } }), ...answers } });

  it('steps 1.5 px every 33 ms, one request at a time', async () => {
    const t = wanderer({ wander: () => new Promise(() => {}) });
    await t.page.start();
    await wait(33 * 5);
    expect(t.commands('wander')).toEqual([{ dx: 1.5 }]);
  });

  it('a false answer reverses and pauses 1,200 ms', async () => {
    const answers = [false];
    const t = wanderer({ wander: () => answers.shift() ?? true });
    await t.page.start();
    await wait(33);
    expect(t.commands('wander')).toEqual([{ dx: 1.5 }]);
    await wait(1199 - 33);
    expect(t.commands('wander')).toHaveLength(1);
    await wait(33 + 33);
    expect(t.commands('wander')).toEqual([{ dx: 1.5 }, { dx: -1.5 }]);
  });

  it('pauses for 3 s after a poke, and stops while a reminder shows', async () => {
    const t = wanderer({ wander: true });
    await t.page.start();
    await wait(33);
    t.page.pointerDown(press());
    t.page.pointerUp();
    const before = t.commands('wander').length;
    await wait(2990);
    expect(t.commands('wander')).toHaveLength(before);
    await wait(50);
    expect(t.commands('wander').length).toBeGreaterThan(before);

    t.emit('pet-remind', 'Stand up');
    const during = t.commands('wander').length;
    await wait(19_000);
    expect(t.commands('wander')).toHaveLength(during);
    await wait(1100);
    expect(t.commands('wander').length).toBeGreaterThan(during);
  });

  it('does not wander without the move, nor asleep', async () => {
    const plain = makePage();
    await plain.page.start();
    await wait(500);
    expect(plain.commands('wander')).toEqual([]);

    const t = wanderer({ wander: true });
    await t.page.start();
    t.emit('user-away');
    await wait(500);
    expect(t.commands('wander')).toEqual([]);
  });

  it('ignores a rejected step', async () => {
    const t = wanderer({ wander: new Error('window gone') });
    await t.page.start();
    await wait(33 * 3);
    expect(t.commands('wander')).toHaveLength(3);
  });
});

describe('notes', () => {
  it('a passing note shows for 20 s over the staying one, which then returns', async () => {
    const t = makePage();
    await t.page.start();
    t.emit('pet-note', { text: 'Imported Bean', stay: true });
    t.emit('pet-note', { text: 'Updated!', stay: false });
    expect(t.view().bubble).toMatchObject({ text: 'Updated!', long: true });
    await wait(19_999);
    expect(t.view().bubble.text).toBe('Updated!');
    await wait(1);
    expect(t.view().bubble.text).toBe('Imported Bean');
  });

  it('a null text clears both', async () => {
    const t = makePage();
    await t.page.start();
    t.emit('pet-note', { text: 'stays', stay: true });
    t.emit('pet-note', { text: 'passes', stay: false });
    t.emit('pet-note', { text: null, stay: false });
    expect(t.view().bubble).toBeNull();
    await wait(20_000);
    expect(t.view().bubble).toBeNull();
  });

  it('a note shows over a reminder', async () => {
    const t = makePage();
    await t.page.start();
    t.emit('pet-remind', 'Stretch');
    t.emit('pet-note', { text: 'Hello', stay: true });
    expect(t.view().bubble.text).toBe('Hello');
  });
});

describe('the context menu', () => {
  it('lists the built-in pets, then the user pets, with the shown one checked', async () => {
    const t = makePage({ answers: { my_pet: 'my-2', pet_file: petFile({ name: 'Bean' }), list_pets: [{ id: 'my-1', name: 'Pip' }, { id: 'my-2', name: 'Bean' }] } });
    await t.page.start();
    t.page.contextMenu();
    await wait(0);
    const [change, separator, add, remove] = t.menus[0];
    expect(change.text).toBe('Change pet');
    expect(change.items.map((i) => [i.id, i.text, i.checked])).toEqual([
      ['pet-menu-pet-wobbin', 'Wobbin', false],
      ['pet-menu-pet-deza', 'Deza', false],
      ['pet-menu-pet-veder', 'Veder', false],
      ['pet-menu-pet-my-1', 'Pip', false],
      ['pet-menu-pet-my-2', 'Bean', true],
    ]);
    expect(separator).toEqual({ separator: true });
    expect([add.id, add.text]).toEqual(['pet-menu-add', 'Add another Bean']);
    expect([remove.id, remove.text]).toEqual(['pet-menu-remove', 'Put Bean away']);
    await add.action();
    await remove.action();
    expect(t.calls.map(([name]) => name)).toEqual(expect.arrayContaining(['add_pet', 'remove_pet']));
  });

  it('a rejected list_pets leaves the built-in pets', async () => {
    const t = makePage({ answers: { list_pets: new Error('broken') } });
    await t.page.start();
    t.page.contextMenu();
    await wait(0);
    expect(t.menus[0][0].items.map((i) => i.text)).toEqual(['Wobbin', 'Deza', 'Veder']);
    expect(t.menus[0][2].text).toBe('Add another Wobbin');
  });

  it('choosing a pet sets it and shows it', async () => {
    const t = makePage();
    await t.page.start();
    t.page.contextMenu();
    await wait(0);
    await t.menus[0][0].items[1].action();
    expect(t.commands('set_pet')).toEqual([{ pet: 'deza' }]);
    expect(t.view().pet.id).toBe('deza');
    expect(t.deps.computeHitMask).toHaveBeenCalledTimes(2);
  });

  it('pet-reload shows the pet my_pet names now', async () => {
    const answers = { my_pet: 'wobbin' };
    const t = makePage({ answers: { my_pet: () => answers.my_pet } });
    await t.page.start();
    answers.my_pet = 'veder';
    t.emit('pet-reload');
    await wait(0);
    expect(t.view().pet.id).toBe('veder');
  });
});

describe('the frame loop', () => {
  const element = () => ({ style: { transform: '' } });

  it('tilts the head with the spring and sleeps once everything has settled', async () => {
    const t = makePage();
    await t.page.start();
    const tilt = element();
    t.page.setTiltElement(tilt);
    expect(tilt.style.transform).toBe('translateY(0.00px) rotate(0.00deg)');
    await wait(100);
    const idle = t.deps.requestFrame.mock.calls.length;
    await wait(1000);
    expect(t.deps.requestFrame.mock.calls.length).toBe(idle);

    [100, 170, 230].forEach((x) => t.emit('pet-pointer', { x, y: 180 }));
    await wait(100);
    expect(tilt.style.transform).toMatch(/^translateY\(0\.00px\) rotate\(-?\d+\.\d\ddeg\)$/);
    expect(tilt.style.transform).not.toBe('translateY(0.00px) rotate(0.00deg)');
    await wait(10_000);
    expect(tilt.style.transform).toBe('translateY(0.00px) rotate(0.00deg)');
    const settled = t.deps.requestFrame.mock.calls.length;
    await wait(1000);
    expect(t.deps.requestFrame.mock.calls.length).toBe(settled);
  });

  it('turns the head toward the cursor, up to 5 degrees', async () => {
    const t = makePage();
    await t.page.start();
    const tilt = element();
    t.page.setTiltElement(tilt);
    t.emit('pet-cursor', { x: 240, y: 200 }); // (240 - 160) / 200 × 5
    await wait(3000);
    expect(tilt.style.transform).toBe('translateY(0.00px) rotate(2.00deg)');
    t.emit('pet-cursor', { x: -400, y: 200 });
    await wait(3000);
    expect(tilt.style.transform).toBe('translateY(0.00px) rotate(-5.00deg)');
    t.emit('pet-cursor', null);
    await wait(3000);
    expect(tilt.style.transform).toBe('translateY(0.00px) rotate(0.00deg)');
  });

  it('nods up to 4 px for 180 ms on a key, unless the type move is off', async () => {
    const t = makePage();
    await t.page.start();
    const tilt = element();
    t.page.setTiltElement(tilt);
    const depths = [];
    t.emit('user-key');
    for (let i = 0; i < 15; i++) {
      await wait(16);
      depths.push(Number(tilt.style.transform.match(/translateY\(([\d.]+)px\)/)[1]));
    }
    expect(Math.max(...depths)).toBeGreaterThan(3.9);
    expect(Math.max(...depths)).toBeLessThanOrEqual(4);
    expect(depths.at(-1)).toBe(0);

    const still = makePage({ answers: { my_pet: 'my-1', pet_file: petFile({ moves: { type: false } }) } });
    await still.page.start();
    const head = element();
    still.page.setTiltElement(head);
    still.emit('user-key');
    await wait(90);
    expect(head.style.transform).toBe('translateY(0.00px) rotate(0.00deg)');
  });

  it('bobs the pet box for 120 ms after each wander step', async () => {
    const t = makePage({ random: () => 0.9, answers: { my_pet: 'my-1', pet_file: petFile({ moves: { wander: true } }), wander: true } });
    await t.page.start();
    const box = element();
    t.page.setBoxElement(box);
    await wait(60);
    expect(box.style.transform).toMatch(/^translateY\(-?[\d.]+px\)$/);
    t.emit('user-away'); // no more steps
    await wait(200);
    expect(box.style.transform).toBe('');
  });
});

describe('the breath', () => {
  // A head group that records what the page writes to its `translate`, with the time.
  function head() {
    const writes = [];
    let value = '';
    return {
      writes,
      style: {
        get translate() {
          return value;
        },
        set translate(v) {
          value = v;
          writes.push([Date.now() % 100_000, v]);
        },
      },
    };
  }
  const DOWN = ['0px 1px', '0px 2px', '0px 3px', '0px 2px', '0px 1px', ''];

  it('sinks by whole pixels and rises again, 3.2 s a breath awake and 5.5 s asleep', async () => {
    const t = makePage();
    await t.page.start();
    const h = head();
    const start = Date.now() % 100_000;
    t.page.setHeadElement(h);
    await wait(3200);
    expect(h.writes.map(([, v]) => v)).toEqual(['', ...DOWN]);
    const times = h.writes.slice(1).map(([at]) => (at - start) / 3200);
    expect(times[2]).toBeLessThan(0.5); // the deepest pixel holds over the middle
    expect(times[3]).toBeCloseTo(1 - times[2], 2);
    expect(times[5]).toBeCloseTo(1 - times[0], 2);

    t.emit('user-away');
    h.writes.length = 0;
    await wait(5500 * 2);
    expect(h.writes.map(([, v]) => v)).toEqual([...DOWN, ...DOWN]);
    const first = h.writes[0][0];
    expect(h.writes[6][0] - first).toBe(5500);
  });

  it('holds still while poked or hidden, then starts again from the top', async () => {
    const t = makePage();
    let shown = true;
    let changed;
    t.deps.visible = () => shown;
    t.deps.onVisibilityChange = (f) => (changed = f);
    const page = createPetPage(t.deps);
    await page.start();
    const h = head();
    page.setHeadElement(h);
    await wait(1000);
    page.pointerDown(press());
    expect(h.style.translate).toBe('');
    h.writes.length = 0;
    await wait(400);
    expect(h.writes).toEqual([]);
    page.pointerUp();
    await wait(120); // the poked face rests
    expect(page.getSnapshot().head).toBe('rest');
    await wait(3200);
    expect(h.writes.map(([, v]) => v)).toEqual(DOWN);

    shown = false;
    changed();
    expect(h.style.translate).toBe('');
    h.writes.length = 0;
    const faces = [];
    page.subscribe(() => faces.push(page.getSnapshot().head));
    await wait(10_000);
    expect(h.writes).toEqual([]);
    expect(faces).not.toContain('blink');
    shown = true;
    changed();
    await wait(3200);
    expect(h.writes.map(([, v]) => v)).toEqual(DOWN);
  });
});

describe('the sleeping mark', () => {
  const drawn = (ratio) => ({ png: `picture at ${ratio}`, left: -4, top: -4 });
  const shown = (box = DEFAULT_HEAD_BOX, ratio = 1) => ({ mark: markFor(box, ratio, drawn) });

  it('is handed to the back end once when the pet naps, and taken back when it wakes', async () => {
    const t = makePage();
    await t.page.start();
    t.emit('user-away');
    await wait(0);
    expect(t.commands('sleep_mark')).toEqual([shown()]);
    expect(shown().mark).toMatchObject({ x: 196.4 - 4, y: 100 + 260 * DEFAULT_HEAD_BOX.top - 4, period: 2600 });
    // Nothing more while it naps: the back end plays the turn.
    await wait(20_000);
    expect(t.commands('sleep_mark')).toHaveLength(1);
    t.emit('user-back');
    await wait(0);
    expect(t.commands('sleep_mark')).toEqual([shown(), { mark: null }]);
  });

  it('follows the head box and the pixel ratio, and goes while the page is hidden', async () => {
    const t = makePage();
    let visible = true;
    let changed;
    t.deps.visible = () => visible;
    t.deps.onVisibilityChange = (f) => (changed = f);
    const box = { left: 0.2, top: 0.25, right: 0.8, bottom: 0.7 };
    let measured;
    t.deps.measureHead.mockImplementation(() => new Promise((resolve) => (measured = resolve)));
    const page = createPetPage(t.deps);
    await page.start();
    t.emit('user-away');
    await wait(0);
    measured(box);
    await wait(0);
    page.setPixelRatio(2);
    await wait(0);
    visible = false;
    changed();
    await wait(0);
    visible = true;
    changed();
    await wait(0);
    expect(t.commands('sleep_mark')).toEqual([shown(), shown(box), shown(box, 2), { mark: null }, shown(box, 2)]);
  });

  it('is never shown for a pet that does not nap, nor before a pet is shown', async () => {
    const t = makePage({ answers: { my_pet: 'my-1', pet_file: petFile({ moves: { sleep: false } }) } });
    await t.page.start();
    t.emit('user-away');
    await wait(5000);
    expect(t.commands('sleep_mark')).toEqual([]);
  });
});
