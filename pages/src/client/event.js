// The pages' link to the back end: commands, events, the own window and context menus.
//
// The shell injects `__WOBBIN__` = { key, label } into its own pages. Commands travel as
// POST requests to ipc://localhost/<name> carrying the key; an answer with status 200 holds the
// JSON result, any other status the rejection (a JSON string). Commands nobody waits for may go
// one way instead, as a message to the shell's script message handler, also with the key. The
// back end delivers events by calling `__WOBBIN__.dispatch(event, payload)`.

const bridge = (globalThis.__WOBBIN__ ??= {});
const listeners = new Map(); // event name -> Map(id -> handler)
let nextId = 1;

/** The label of the window this page runs in ("pet-1", "shimeji"). */
export function windowLabel() {
  return bridge.label ?? '';
}

/**
 * Calls a back-end command. `args` is an object sent as JSON, or a Uint8Array sent as the raw
 * body. Resolves with the JSON result; rejects with the rejection value (a text).
 */
export async function invoke(name, args = {}) {
  const raw = args instanceof Uint8Array;
  const response = await fetch(`ipc://localhost/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: {
      'Content-Type': raw ? 'application/octet-stream' : 'application/json',
      'X-Wobbin-Key': bridge.key ?? '',
    },
    body: raw ? args : JSON.stringify(args),
  });
  const text = await response.text();
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    value = text;
  }
  if (response.ok) return value;
  throw value;
}

/**
 * Sends a command without waiting for its answer, which is dropped: far cheaper than `invoke`
 * for what a page says many times a second. The back end takes only the commands it lets this
 * window send so. Never throws.
 */
export function send(name, args = {}) {
  const handler = globalThis.webkit?.messageHandlers?.wobbin;
  if (handler) {
    handler.postMessage(JSON.stringify({ key: bridge.key ?? '', command: name, args }));
  } else {
    invoke(name, args).catch(() => {});
  }
}

/**
 * Calls `handler({ event, payload })` for every `event` that reaches this window, whether sent
 * to it alone or to every window. Resolves with a function that stops listening.
 */
export async function listen(event, handler) {
  const id = nextId++;
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(id, handler);
  try {
    await invoke('plugin:event|listen', { event });
  } catch (e) {
    listeners.get(event).delete(id);
    throw e;
  }
  return () => unlisten(event, id);
}

function unlisten(event, id) {
  const handlers = listeners.get(event);
  if (!handlers?.delete(id) || handlers.size > 0) return Promise.resolve();
  listeners.delete(event);
  return invoke('plugin:event|unlisten', { event }).catch(() => {});
}

/** Sends an event to every window and to the back end's listeners. */
export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload });
}

/** Sends an event to the window labelled `target`. */
export function emitTo(target, event, payload = null) {
  return invoke('plugin:event|emit_to', { target, event, payload });
}

/** Moves the window with the pointer while the primary button stays down. */
export function startDragging() {
  return invoke('plugin:window|start_dragging', {});
}

/**
 * Pops up a context menu at the cursor. Items: { id?, text, action, enabled?, checked? } (a check
 * item when `checked` is a boolean; the id defaults to one made up here), { text, items: [...] } for
 * a submenu, or { separator: true }.
 * Calls the chosen item's action; resolves when the menu has closed.
 */
export async function popupMenu(items) {
  const actions = new Map();
  const describe = (list) =>
    list.map((item) => {
      if (item.separator) return { kind: 'separator' };
      if (item.items) return { kind: 'submenu', text: item.text, enabled: item.enabled ?? true, items: describe(item.items) };
      const id = item.id ?? `m${actions.size + 1}`;
      actions.set(id, item.action);
      const kind = typeof item.checked === 'boolean' ? 'check' : 'item';
      return { kind, id, text: item.text, enabled: item.enabled ?? true, checked: item.checked ?? false };
    });
  const rid = await invoke('plugin:menu|new', { items: describe(items) });
  const chosen = await invoke('plugin:menu|popup', { rid });
  const action = chosen == null ? undefined : actions.get(chosen);
  if (action) await action();
}

bridge.dispatch = (event, payload) => {
  for (const handler of [...(listeners.get(event)?.values() ?? [])]) {
    try {
      handler({ event, payload });
    } catch (e) {
      queueMicrotask(() => {
        throw e;
      });
    }
  }
};
