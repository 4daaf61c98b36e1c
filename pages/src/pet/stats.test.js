import { beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, calls, handlers, resetShell } from '../client/fakeEvent.js';

vi.mock('../client/event.js', () => import('../client/fakeEvent.js'));

const { countStat, errorMessage, reportProblem, sendStats, watchStats } = await import('./stats.js');

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const batch = {
  url: 'https://wobbin.pet/api/app/event',
  install: 'abc',
  version: '0.6.1',
  os: 'linux',
  arch: 'x86_64',
  events: [{ id: 'e1', name: 'app_launch', props: { first: true } }],
};

beforeEach(() => {
  resetShell({ telemetry_take: batch, telemetry_result: null, telemetry_count: null, telemetry_error: null });
});

describe('errorMessage', () => {
  it.each([
    [new Error('boom'), 'boom'],
    [new TypeError('bad type'), 'bad type'],
    ['no such pet', 'no such pet'],
    [42, '42'],
    [null, 'null'],
    [undefined, 'undefined'],
  ])('%o gives %s', (value, text) => {
    expect(errorMessage(value)).toBe(text);
  });
});

describe('countStat and reportProblem', () => {
  it('call their commands without waiting and swallow failures', async () => {
    answers.telemetry_count = new Error('statistics broke');
    answers.telemetry_error = new Error('statistics broke');
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    expect(countStat('poke')).toBeUndefined();
    expect(reportProblem('pet', 'load_failed')).toBeUndefined();
    await flush();
    process.off('unhandledRejection', unhandled);
    expect(calls).toEqual([
      ['telemetry_count', { what: 'poke' }],
      ['telemetry_error', { place: 'pet', reason: 'load_failed', detail: '' }],
    ]);
    expect(unhandled).not.toHaveBeenCalled();
  });
});

describe('sendStats', () => {
  it('posts the batch without its url as text/plain JSON', async () => {
    const post = vi.fn(async () => ({ status: 204 }));
    await sendStats(post);
    expect(post).toHaveBeenCalledTimes(1);
    const [url, init] = post.mock.calls[0];
    expect(url).toBe(batch.url);
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'content-type': 'text/plain' });
    expect(init.body).toBe(
      '{"install":"abc","version":"0.6.1","os":"linux","arch":"x86_64","events":[{"id":"e1","name":"app_launch","props":{"first":true}}]}',
    );
    expect(calls.at(-1)).toEqual(['telemetry_result', { ok: true, events: batch.events }]);
  });

  it.each([
    [200, true],
    [299, true],
    [300, false],
    [400, true],
    [404, true],
    [429, false],
    [499, true],
    [500, false],
    [503, false],
  ])('status %i counts as delivered: %s', async (status, ok) => {
    await sendStats(async () => ({ status }));
    expect(calls.at(-1)).toEqual(['telemetry_result', { ok, events: batch.events }]);
  });

  it('reports a failed request as not delivered', async () => {
    await sendStats(async () => {
      throw new TypeError('Load failed');
    });
    expect(calls.at(-1)).toEqual(['telemetry_result', { ok: false, events: batch.events }]);
  });

  it('stops at a null batch', async () => {
    answers.telemetry_take = null;
    const post = vi.fn();
    await sendStats(post);
    expect(post).not.toHaveBeenCalled();
    expect(calls.map(([name]) => name)).toEqual(['telemetry_take']);
  });

  it('leaves a failed command to the caller', async () => {
    answers.telemetry_result = new Error('Command telemetry_result not found');
    await expect(sendStats(async () => ({ status: 200 }))).rejects.toBe('Command telemetry_result not found');
  });
});

describe('watchStats', () => {
  function page() {
    const target = new EventTarget();
    const fire = (type, fields) => target.dispatchEvent(Object.assign(new Event(type), fields));
    return { target, fire };
  }

  it('uploads once at start and at every telemetry-flush', async () => {
    const post = vi.fn(async () => ({ status: 200 }));
    watchStats(page().target, post);
    await flush();
    expect(post).toHaveBeenCalledTimes(1);
    handlers.get('telemetry-flush')({ event: 'telemetry-flush', payload: null });
    await flush();
    expect(post).toHaveBeenCalledTimes(2);
  });

  it('reports uncaught errors and unhandled rejections', async () => {
    answers.telemetry_take = null;
    const { target, fire } = page();
    watchStats(target, vi.fn());
    fire('error', { lineno: 12, colno: 7, message: 'TypeError: x is undefined' });
    fire('unhandledrejection', { reason: new Error('set_pet failed') });
    fire('unhandledrejection', { reason: 'no such pet' });
    await flush();
    expect(calls.filter(([name]) => name === 'telemetry_error')).toEqual([
      ['telemetry_error', { place: 'js', reason: 'error', detail: '@12:7 TypeError: x is undefined' }],
      ['telemetry_error', { place: 'js', reason: 'rejection', detail: 'set_pet failed' }],
      ['telemetry_error', { place: 'js', reason: 'rejection', detail: 'no such pet' }],
    ]);
  });
});
