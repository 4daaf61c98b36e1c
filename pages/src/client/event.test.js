import { beforeEach, describe, expect, it, vi } from 'vitest';

globalThis.__WOBBIN__ = { key: 'k123', label: 'pet-3' };
const client = await import('./event.js');

// A fake transport: answers each request from `answer(name, body)` with [status, value].
let calls;
let answer;
beforeEach(() => {
  calls = [];
  answer = () => [200, null];
  globalThis.fetch = vi.fn(async (url, init) => {
    const name = decodeURIComponent(url.replace('ipc://localhost/', ''));
    const body = init.body instanceof Uint8Array ? init.body : JSON.parse(init.body);
    calls.push({ url, name, body, headers: init.headers, method: init.method });
    const [status, value] = answer(name, body);
    return new Response(JSON.stringify(value), { status });
  });
});

describe('invoke', () => {
  it('posts JSON with the key and resolves with the result', async () => {
    answer = () => [200, { id: 'deza' }];
    await expect(client.invoke('my_pet', { a: 1 })).resolves.toEqual({ id: 'deza' });
    expect(calls[0]).toMatchObject({
      url: 'ipc://localhost/my_pet',
      method: 'POST',
      body: { a: 1 },
      headers: { 'X-Wobbin-Key': 'k123', 'Content-Type': 'application/json' },
    });
  });

  it('rejects with the rejection text', async () => {
    answer = () => [400, 'Command foo not found'];
    await expect(client.invoke('foo')).rejects.toBe('Command foo not found');
  });

  it('sends a byte array as the raw body and escapes plugin names', async () => {
    const bytes = new Uint8Array([1, 2, 3]);
    await client.invoke('update_apply', bytes);
    expect(calls[0].body).toBe(bytes);
    expect(calls[0].headers['Content-Type']).toBe('application/octet-stream');
    await client.invoke('plugin:window|start_dragging');
    expect(calls[1].url).toBe('ipc://localhost/plugin%3Awindow%7Cstart_dragging');
  });
});

describe('send', () => {
  it("posts to the shell's message handler with the key, and never fetches", async () => {
    const posted = [];
    globalThis.webkit = { messageHandlers: { wobbin: { postMessage: (m) => posted.push(m) } } };
    try {
      expect(client.send('shimeji_hit', { hit: { rects: [[1, 2, 3, 4]], holding: false } })).toBeUndefined();
      client.send('shimeji_sprites');
    } finally {
      delete globalThis.webkit;
    }
    expect(posted.map((m) => JSON.parse(m))).toEqual([
      { key: 'k123', command: 'shimeji_hit', args: { hit: { rects: [[1, 2, 3, 4]], holding: false } } },
      { key: 'k123', command: 'shimeji_sprites', args: {} },
    ]);
    expect(calls).toEqual([]);
  });

  it('falls back to a request without a handler, and keeps a rejection to itself', async () => {
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    answer = () => [400, 'no overlay window'];
    try {
      client.send('shimeji_sprites', { sprites: [] });
      // The answer is read; a rejection nobody handles is reported as the event loop turns.
      await vi.waitFor(() => expect(globalThis.fetch.mock.results[0]?.value).toBeDefined());
      await globalThis.fetch.mock.results[0].value;
      await new Promise((resolve) => setImmediate(resolve));
    } finally {
      process.off('unhandledRejection', unhandled);
    }
    expect(calls.map((c) => [c.name, c.body])).toEqual([['shimeji_sprites', { sprites: [] }]]);
    expect(unhandled).not.toHaveBeenCalled();
  });
});

describe('events', () => {
  it('delivers dispatched events to listeners until they stop', async () => {
    const got = [];
    const stopA = await client.listen('pet-note', (e) => got.push(['a', e.payload]));
    await client.listen('pet-note', (e) => got.push(['b', e.payload]));
    globalThis.__WOBBIN__.dispatch('pet-note', { text: 'hi', stay: false });
    globalThis.__WOBBIN__.dispatch('other', 1);
    await stopA();
    globalThis.__WOBBIN__.dispatch('pet-note', 2);
    expect(got).toEqual([
      ['a', { text: 'hi', stay: false }],
      ['b', { text: 'hi', stay: false }],
      ['b', 2],
    ]);
    // The back end hears of the first listener only, and of no unlisten while one remains.
    expect(calls.map((c) => c.name)).toEqual(['plugin:event|listen', 'plugin:event|listen']);
  });

  it('tells the back end when the last listener of an event goes', async () => {
    const stop = await client.listen('user-key', () => {});
    await stop();
    expect(calls.map((c) => [c.name, c.body])).toEqual([
      ['plugin:event|listen', { event: 'user-key' }],
      ['plugin:event|unlisten', { event: 'user-key' }],
    ]);
  });

  it('drops a listener the back end refused', async () => {
    answer = () => [400, 'Command plugin:event|listen not allowed by ACL'];
    const handler = vi.fn();
    await expect(client.listen('x', handler)).rejects.toMatch(/not allowed by ACL/);
    globalThis.__WOBBIN__.dispatch('x', 1);
    expect(handler).not.toHaveBeenCalled();
  });

  it('emits to all and to one window', async () => {
    await client.emit('telemetry-flush');
    await client.emitTo('shimeji', 'shimeji-note', { text: 'x' });
    expect(calls.map((c) => [c.name, c.body])).toEqual([
      ['plugin:event|emit', { event: 'telemetry-flush', payload: null }],
      ['plugin:event|emit_to', { target: 'shimeji', event: 'shimeji-note', payload: { text: 'x' } }],
    ]);
  });
});

describe('popupMenu', () => {
  it('describes the items and runs the chosen action', async () => {
    const chosen = vi.fn();
    answer = (name) => (name === 'plugin:menu|new' ? [200, 7] : [200, 'm2']);
    await client.popupMenu([
      { text: 'Change pet', items: [{ text: 'Deza', checked: false, action: vi.fn() }] },
      { separator: true },
      { text: 'Put Wobbin away', action: chosen },
    ]);
    expect(calls[0].body.items).toEqual([
      {
        kind: 'submenu',
        text: 'Change pet',
        enabled: true,
        items: [{ kind: 'check', id: 'm1', text: 'Deza', enabled: true, checked: false }],
      },
      { kind: 'separator' },
      { kind: 'item', id: 'm2', text: 'Put Wobbin away', enabled: true, checked: false },
    ]);
    expect(calls[1]).toMatchObject({ name: 'plugin:menu|popup', body: { rid: 7 } });
    expect(chosen).toHaveBeenCalledOnce();
  });

  it('sends the ids the items give and runs the one chosen by its id', async () => {
    const chosen = vi.fn();
    answer = (name) => (name === 'plugin:menu|new' ? [200, 3] : [200, 'pet-menu-remove']);
    await client.popupMenu([
      { id: 'pet-menu-add', text: 'Add another Wobbin', action: vi.fn() },
      { id: 'pet-menu-remove', text: 'Put Wobbin away', action: chosen },
    ]);
    expect(calls[0].body.items.map((i) => i.id)).toEqual(['pet-menu-add', 'pet-menu-remove']);
    expect(chosen).toHaveBeenCalledOnce();
  });

  it('does nothing when the menu is dismissed', async () => {
    const action = vi.fn();
    answer = (name) => (name === 'plugin:menu|new' ? [200, 1] : [200, null]);
    await client.popupMenu([{ text: 'A', action }]);
    expect(action).not.toHaveBeenCalled();
  });
});

it('knows its window label', () => {
  expect(client.windowLabel()).toBe('pet-3');
});
