// The page's side of the statistics: counting, reporting problems, and uploading the batches the
// back end hands out.

import { invoke, listen } from '../client/event.js';

/** The message of an error object, otherwise the value as text. */
export function errorMessage(value) {
  return value instanceof Error ? value.message : String(value);
}

/** Counts one "pet", "poke", "nap" or "wake"; does not wait and ignores failures. */
export function countStat(what) {
  invoke('telemetry_count', { what }).catch(() => {});
}

/** Reports a problem; does not wait and ignores failures. */
export function reportProblem(place, reason, detail = '') {
  invoke('telemetry_error', { place, reason, detail }).catch(() => {});
}

/** Whether the collector's status counts as delivered: a 4xx other than 429 would be refused again. */
export function delivered(status) {
  return (status >= 200 && status <= 299) || (status >= 400 && status <= 499 && status !== 429);
}

/**
 * One upload: takes a batch, posts it, and reports the outcome. Failures of the two commands
 * are left to the page-wide rejection reporter.
 */
export async function sendStats(post = fetch) {
  const batch = await invoke('telemetry_take');
  if (batch == null) return;
  const { url, install, version, os, arch, events } = batch;
  let ok = false;
  try {
    const response = await post(url, {
      method: 'POST',
      headers: { 'content-type': 'text/plain' },
      body: JSON.stringify({ install, version, os, arch, events }),
    });
    ok = delivered(response.status);
  } catch {
    ok = false;
  }
  await invoke('telemetry_result', { ok, events });
}

/**
 * Runs once at page start: reports uncaught errors and unhandled rejections, uploads whenever
 * the back end asks, and once now.
 */
export function watchStats(target = window, post = fetch) {
  target.addEventListener('error', (event) => {
    reportProblem('js', 'error', `@${event.lineno}:${event.colno} ${event.message}`);
  });
  target.addEventListener('unhandledrejection', (event) => {
    reportProblem('js', 'rejection', errorMessage(event.reason));
  });
  listen('telemetry-flush', () => {
    sendStats(post);
  });
  sendStats(post);
}
