import { describe, expect, it, vi } from 'vitest';
import {
  DAMAGED,
  DEFAULT_LINES,
  MISSING_PICTURES,
  NOT_A_PET_FILE,
  TOO_NEW,
  builtinPet,
  checkPetFile,
  loadPet,
  pngSize,
} from './petFile.js';

// A real 1 x 1 PNG.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=';
const pictures = { body: PNG, head1: PNG, head2: PNG };

// A valid version-2 file with `fields` laid over it.
function file(fields = {}) {
  return JSON.stringify({ format: 'zudiduzoz', version: 2, name: 'Bean', layers: pictures, ...fields });
}

function pet(fields) {
  const checked = checkPetFile(file(fields));
  expect(checked.error).toBeUndefined();
  return checked.pet;
}

describe('checkPetFile: what makes a pet file', () => {
  it.each([
    ['not JSON', '{"format":', NOT_A_PET_FILE],
    ['JSON null', 'null', NOT_A_PET_FILE],
    ['an array', JSON.stringify([{ format: 'zudiduzoz', version: 1 }]), NOT_A_PET_FILE],
    ['another format', file({ format: 'zudiduzo' }), NOT_A_PET_FILE],
    ['no format', JSON.stringify({ version: 1, layers: pictures }), NOT_A_PET_FILE],
    ['version as a string', file({ version: '2' }), NOT_A_PET_FILE],
    ['no version', JSON.stringify({ format: 'zudiduzoz', layers: pictures }), NOT_A_PET_FILE],
    ['version 2.5', file({ version: 2.5 }), TOO_NEW],
    ['version 3', file({ version: 3 }), TOO_NEW],
    ['no layers', file({ layers: undefined }), MISSING_PICTURES],
    ['layers as an array', file({ layers: [PNG, PNG, PNG] }), MISSING_PICTURES],
    ['no head2', file({ layers: { body: PNG, head1: PNG } }), MISSING_PICTURES],
    ['a JPEG head2', file({ layers: { ...pictures, head2: 'data:image/jpeg;base64,/9j/' } }), MISSING_PICTURES],
    ['a body that is not text', file({ layers: { ...pictures, body: 7 } }), MISSING_PICTURES],
    ['a PNG link, not a data URL', file({ layers: { ...pictures, head1: 'https://x/head1.png' } }), MISSING_PICTURES],
  ])('%s is refused', (_, text, error) => {
    expect(checkPetFile(text)).toEqual({ error });
  });

  it.each([[2], [1], [0], [-1], [1.5]])('version %s loads', (version) => {
    expect(checkPetFile(file({ version })).pet).toBeDefined();
  });

  it('keeps only the known layers that are PNG data URLs', () => {
    const layers = { ...pictures, head4: PNG, side1: 'data:image/gif;base64,R0lG', ex1p: PNG, tail: PNG, back1: null };
    expect(pet({ layers }).layers).toEqual({ ...pictures, head4: PNG, ex1p: PNG });
  });

  it('gives the defaults for what a minimal file leaves out', () => {
    const minimal = JSON.stringify({ format: 'zudiduzoz', version: 1, layers: pictures });
    expect(checkPetFile(minimal)).toEqual({
      pet: { name: 'My pet', layers: pictures, lines: [...DEFAULT_LINES], icon: 'heart', sound: 'click' },
    });
  });
});

// A PNG data URL whose header claims `width` x `height`; what follows the header is not read.
function claiming(width, height) {
  const bytes = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52];
  for (const side of [width, height]) bytes.push((side >>> 24) & 255, (side >>> 16) & 255, (side >>> 8) & 255, side & 255);
  bytes.push(8, 6, 0, 0, 0, 0, 0, 0, 0);
  return 'data:image/png;base64,' + btoa(String.fromCharCode(...bytes));
}

describe('checkPetFile: pictures the page can draw', () => {
  it.each([
    ['1 x 1', PNG, { width: 1, height: 1 }],
    ['4096 x 4096', claiming(4096, 4096), { width: 4096, height: 4096 }],
    ['3 000 000 000 wide', claiming(3e9, 1), { width: 3e9, height: 1 }],
    ['white space in the base64 and no padding', PNG.slice(0, 40) + '\n ' + PNG.slice(40, -1), { width: 1, height: 1 }],
    ['the prefix alone', 'data:image/png;base64,', null],
    ['not base64', PNG + '!', null],
    ['a GIF', 'data:image/png;base64,' + btoa('GIF89a and enough bytes to fill a header'), null],
  ])('pngSize: %s', (_, url, size) => {
    expect(pngSize(url)).toEqual(size);
  });

  it.each([
    ['a head1 20,000 pixels square', { head1: claiming(20_000, 20_000) }],
    ['a body 4097 wide', { body: claiming(4097, 1) }],
    ['a head2 4097 high', { head2: claiming(1, 4097) }],
    ['a body that is no PNG', { body: 'data:image/png;base64,AAAA' }],
  ])('%s is refused', (_, layers) => {
    expect(checkPetFile(file({ layers: { ...pictures, ...layers } }))).toEqual({ error: DAMAGED });
  });

  it('draws pictures up to the cap and leaves out optional ones beyond it or broken', () => {
    const big = claiming(4096, 4096);
    const layers = { ...pictures, body: big, head3: claiming(4097, 10), head4: 'data:image/png;base64,AAAA', side1: PNG };
    expect(pet({ layers }).layers).toEqual({ ...pictures, body: big, side1: PNG });
    expect(pet({ icon: claiming(5000, 5000) }).icon).toBe('heart');
  });
});

describe('checkPetFile: icon and sound within the page limits', () => {
  const png = (length) => PNG.slice(0, -1) + 'A'.repeat(length - PNG.length + 1);
  const audio = (type, length) => {
    const head = `data:audio/${type};base64,`;
    return head + 'A'.repeat(length - head.length);
  };

  it.each([
    ['a name', 'sparkle', 'sparkle'],
    ['an unknown name', 'rainbow', 'heart'],
    ['a PNG data URL of 430,080 characters', png(430_080), png(430_080)],
    ['a PNG data URL of 430,081 characters', png(430_081), 'heart'],
    ['a JPEG data URL', 'data:image/jpeg;base64,AAAA', 'heart'],
    ['a number', 3, 'heart'],
  ])('icon: %s', (_, icon, expected) => {
    expect(pet({ icon }).icon).toBe(expected);
  });

  it.each(['mpeg', 'mp3', 'wav', 'x-wav', 'wave', 'ogg', 'webm', 'mp4', 'aac', 'x-m4a'])('sound: type %s is kept', (type) => {
    expect(pet({ sound: audio(type, 100) }).sound).toBe(audio(type, 100));
  });

  it.each([
    ['a name', 'chirp', 'chirp'],
    ['an unknown name', 'moo', 'click'],
    ['a data URL of 860,160 characters', audio('ogg', 860_160), audio('ogg', 860_160)],
    ['a data URL of 860,161 characters', audio('ogg', 860_161), 'click'],
    ['the type flac', audio('flac', 100), 'click'],
    ['a type that only begins like a known one', audio('mp3x', 100), 'click'],
    ['no base64 marker', 'data:audio/mp3,AAAA', 'click'],
    ['null', null, 'click'],
  ])('sound: %s', (_, sound, expected) => {
    expect(pet({ sound }).sound).toBe(expected);
  });
});

describe('checkPetFile: lines and name', () => {
  it.each([
    ['white space runs become one space, empty and non-text dropped', ['  two   words  ', '', 42, 'x'], ['two words', 'x']],
    ['tabs and new lines count as white space', ['a\t\tb\nc'], ['a b c']],
    ['a line is cut to its first 40 characters', ['y'.repeat(45)], ['y'.repeat(40)]],
    ['the cut counts UTF-16 units', ['😀'.repeat(25)], ['😀'.repeat(20)]],
    ['lines that are only white space are dropped', ['   ', 'ok'], ['ok']],
    ['an empty array gives the default lines', [], [...DEFAULT_LINES]],
    ['no text at all gives the default lines', [1, null, {}], [...DEFAULT_LINES]],
    ['a text instead of an array gives the default lines', 'hello', [...DEFAULT_LINES]],
  ])('%s', (_, lines, expected) => {
    expect(pet({ lines }).lines).toEqual(expected);
  });

  it('keeps the first 20 of 25 lines', () => {
    const lines = Array.from({ length: 25 }, (_, i) => `line ${i}`);
    expect(pet({ lines }).lines).toEqual(lines.slice(0, 20));
  });

  it.each([
    ['only spaces', '    ', 'My pet'],
    ['50 letters', 'n'.repeat(50), 'n'.repeat(40)],
    ['surrounding spaces', '  Mr  Bean ', 'Mr  Bean'],
    ['not a text', 12, 'My pet'],
  ])('name: %s', (_, name, expected) => {
    expect(pet({ name }).name).toBe(expected);
  });
});

describe('checkPetFile: bubble and moves', () => {
  it.each([
    ['a valid style', { shape: 'soft', color: 'deza' }, { shape: 'soft', color: 'deza' }],
    ['a colour outside the list', { shape: 'round', color: 'blue' }, undefined],
    ['a shape outside the list', { shape: 'star', color: 'pink' }, undefined],
    ['no colour', { shape: 'round' }, undefined],
    ['not an object', 'round', undefined],
  ])('bubble: %s', (_, bubble, expected) => {
    expect(pet({ bubble }).bubble).toEqual(expected);
  });

  it('drops the bubble style\'s other keys', () => {
    expect(pet({ bubble: { shape: 'square', color: 'dark', font: 'x' } }).bubble).toEqual({ shape: 'square', color: 'dark' });
  });

  it.each([
    ['wander true and sleep as a string', { wander: true, sleep: 'no' }, { sleep: true, watch: true, type: true, wander: true }],
    ['all off', { sleep: false, watch: false, type: false, wander: false }, { sleep: false, watch: false, type: false, wander: false }],
    ['an empty object', {}, { sleep: true, watch: true, type: true, wander: false }],
    ['an array', [true], undefined],
    ['absent', undefined, undefined],
  ])('moves: %s', (_, moves, expected) => {
    expect(pet({ moves }).moves).toEqual(expected);
  });
});

describe('loadPet', () => {
  it.each([
    ['wobbin', 'Wobbin', 'heart', 'click', 5],
    ['deza', 'Deza', 'star', 'pop', 7],
    ['veder', 'Veder', 'note', 'boop', 6],
  ])('gives the built-in %s from the embedded pictures without a command', async (id, name, icon, sound, lines) => {
    const invoke = vi.fn();
    const loaded = await loadPet(id, invoke);
    expect(invoke).not.toHaveBeenCalled();
    expect(loaded).toMatchObject({ id, name, icon, sound });
    expect(loaded.lines).toHaveLength(lines);
    expect(loaded.layers).toEqual({
      body: `/pets/${id}/body.png`,
      head1: `/pets/${id}/head1.png`,
      head2: `/pets/${id}/head2.png`,
      head3: `/pets/${id}/head3.png`,
      head4: `/pets/${id}/head4.png`,
    });
    expect(loaded.bubble).toBeUndefined();
    expect(loaded.moves).toBeUndefined();
  });

  it('reads a user pet through pet_file and keeps the requested id', async () => {
    const invoke = vi.fn(async () => file({ id: 'shop:other', name: 'Bean' }));
    const loaded = await loadPet('my-0123456789abcdef', invoke);
    expect(invoke).toHaveBeenCalledWith('pet_file', { id: 'my-0123456789abcdef' });
    expect(loaded).toMatchObject({ id: 'my-0123456789abcdef', name: 'Bean', layers: pictures });
  });

  it('fails with the check\'s text or the rejection', async () => {
    await expect(loadPet('my-1', async () => file({ version: 9 }))).rejects.toThrow(TOO_NEW);
    await expect(
      loadPet('my-1', async () => {
        throw 'no such pet';
      }),
    ).rejects.toBe('no such pet');
  });

  it('gives each caller its own copy of a built-in pet', () => {
    const first = builtinPet('deza');
    first.lines.push('changed');
    expect(builtinPet('deza').lines).not.toContain('changed');
  });
});
