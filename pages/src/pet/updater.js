// The pet page's part of the updater: the back end never touches the network, so the page
// fetches the manifest when the back end hands out its address, and downloads an update when
// this window is asked to, reporting progress and handing the archive back.

import { invoke, listen } from '../client/event.js';

/**
 * The download gives up when this long passes without `progressBytes` more: a server that falls
 * silent or one that trickles. A real download, however slow its line or busy the machine, brings
 * far more than that in a minute.
 */
export const progressWindowMs = 60000;
export const progressBytes = 64 * 1024;

/** Asks for the manifest's address, fetches it and passes it back; every failure is silent. */
export async function checkForUpdate(get = fetch) {
  try {
    const address = await invoke('update_ask');
    if (!address) return;
    const response = await get(address, { cache: 'no-store' });
    if (!response.ok) return;
    const latest = await response.json();
    if (typeof latest?.version !== 'string') return;
    await invoke('update_found', { latest });
  } catch {
    // The next check comes with the next signal.
  }
}

/**
 * Downloads `address` whole and returns its bytes. Reports the percentage of `size` in steps of
 * at least 5 (never 100: that is the install's). Throws on a bad status, a missing body, or
 * `progressWindowMs` without `progressBytes` more (no response at all included).
 */
export async function downloadUpdate(address, size, get = fetch, timers = globalThis) {
  const controller = new AbortController();
  let timer;
  let received = 0;
  let windowFrom = 0;
  const restartTimer = () => {
    timers.clearTimeout(timer);
    timer = timers.setTimeout(() => controller.abort(), progressWindowMs);
    windowFrom = received;
  };
  restartTimer();
  try {
    const response = await get(address, { cache: 'no-store', signal: controller.signal });
    if (!response.ok || !response.body) throw new Error(`status ${response.status}`);
    const reader = response.body.getReader();
    const chunks = [];
    let reported = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      received += value.length;
      if (received - windowFrom >= progressBytes) restartTimer();
      const percent = size > 0 ? Math.min(99, Math.floor((received / size) * 100)) : 0;
      if (percent >= reported + 5) {
        reported = percent;
        invoke('update_progress', { percent }).catch(() => {});
      }
    }
    const bytes = new Uint8Array(received);
    let at = 0;
    for (const chunk of chunks) {
      bytes.set(chunk, at);
      at += chunk.length;
    }
    return bytes;
  } finally {
    timers.clearTimeout(timer);
  }
}

/** Downloads the offered build and hands it to the back end, or says why it could not. */
export async function installUpdate({ url, bytes }, get = fetch) {
  let archive;
  try {
    archive = await downloadUpdate(url, bytes, get);
  } catch {
    await invoke('update_failed', { reason: 'network' }).catch(() => {});
    return;
  }
  try {
    await invoke('update_apply', archive);
  } catch {
    await invoke('update_failed', { reason: 'other' }).catch(() => {});
  }
}

/** Runs once at page start: checks on every hourly signal, installs when asked, and checks now. */
export function initUpdater(get = fetch) {
  listen('update-check', () => {
    checkForUpdate(get);
  });
  listen('update-install', ({ payload }) => {
    installUpdate(payload, get);
  });
  checkForUpdate(get);
}
