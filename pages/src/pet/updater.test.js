import { beforeEach, describe, expect, it, vi } from 'vitest';
import { answers, calls, handlers, resetShell } from '../client/fakeEvent.js';

vi.mock('../client/event.js', () => import('../client/fakeEvent.js'));

const { checkForUpdate, downloadUpdate, initUpdater, installUpdate, progressBytes, progressWindowMs } = await import(
  './updater.js'
);

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const names = () => calls.map(([name]) => name);

const manifest = { version: '0.7.0', mac: { url: 'https://wobbin.pet/a.tar.gz', bytes: 10, signature: 's' }, extra: 1 };
const json = (value, status = 200) => ({ ok: status >= 200 && status <= 299, status, json: async () => value });

// A response whose body gives `chunks` one by one; a chunk `null` never comes.
function streamed(chunks, status = 200) {
  let i = 0;
  return {
    ok: status >= 200 && status <= 299,
    status,
    body: {
      getReader: () => ({
        read: () => {
          if (i >= chunks.length) return Promise.resolve({ done: true });
          const chunk = chunks[i++];
          return chunk === null ? new Promise(() => {}) : Promise.resolve({ done: false, value: chunk });
        },
      }),
    },
  };
}

beforeEach(() => {
  resetShell({
    update_ask: 'https://wobbin.pet/app-latest.json',
    update_found: null,
    update_progress: null,
    update_failed: null,
    update_apply: null,
  });
});

describe('checkForUpdate', () => {
  it('fetches the handed-out address without the cache and passes the manifest back whole', async () => {
    const get = vi.fn(async () => json(manifest));
    await checkForUpdate(get);
    expect(get).toHaveBeenCalledWith('https://wobbin.pet/app-latest.json', { cache: 'no-store' });
    expect(calls).toEqual([
      ['update_ask', undefined],
      ['update_found', { latest: manifest }],
    ]);
  });

  it.each([
    ['no address', () => (answers.update_ask = null), json(manifest)],
    ['an empty address', () => (answers.update_ask = ''), json(manifest)],
    ['a failing server', () => {}, json(manifest, 503)],
    ['a manifest without a string version', () => {}, json({ version: 7 })],
    ['a body that is not JSON', () => {}, { ok: true, status: 200, json: async () => JSON.parse('<html>') }],
  ])('stops silently at %s', async (_, prepare, response) => {
    prepare();
    await checkForUpdate(async () => response);
    expect(names()).not.toContain('update_found');
  });

  it('ignores a network error and a refused manifest', async () => {
    await expect(checkForUpdate(async () => Promise.reject(new TypeError('Load failed')))).resolves.toBeUndefined();
    answers.update_found = new Error('invalid args `latest` for command `update_found`: missing field `bytes`');
    await expect(checkForUpdate(async () => json(manifest))).resolves.toBeUndefined();
  });
});

describe('downloadUpdate', () => {
  it('joins the chunks and reports progress in steps of five, never 100', async () => {
    const chunks = [1, 3, 1, 2, 2, 1].map((n) => new Uint8Array(n).fill(n));
    const bytes = await downloadUpdate('u', 10, async () => streamed(chunks));
    expect(Array.from(bytes)).toEqual([1, 3, 3, 3, 1, 2, 2, 2, 2, 1]);
    await flush();
    expect(calls.map(([, a]) => a.percent)).toEqual([10, 40, 50, 70, 90, 99]);
  });

  it('reports nothing when the size is unknown', async () => {
    await downloadUpdate('u', 0, async () => streamed([new Uint8Array(4)]));
    await flush();
    expect(calls).toEqual([]);
  });

  it.each([
    ['a bad status', streamed([], 404), 'status 404'],
    ['no body', { ok: true, status: 204, body: null }, 'status 204'],
  ])('throws on %s', async (_, response, message) => {
    await expect(downloadUpdate('u', 10, async () => response)).rejects.toThrow(message);
  });

  // A server that sends each of `chunks` after `gapMs` (a chunk `null` never comes); the read
  // fails once the download is aborted.
  const paced = (chunks, gapMs) => async (_, options) => {
    const response = streamed(chunks);
    const reader = response.body.getReader();
    response.body.getReader = () => ({
      read: () =>
        new Promise((resolve, reject) => {
          options.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
          setTimeout(() => reader.read().then(resolve), gapMs);
        }),
    });
    return response;
  };
  const bytes = (n) => new Uint8Array(n);

  it.each([
    // 64 KiB every 50 s: far slower than any real line, and it goes on for minutes.
    ['a slow download', Array.from({ length: 6 }, () => bytes(progressBytes)), 50000, null],
    // A byte every 20 s never ends by silence.
    ['a download that trickles', Array.from({ length: 100 }, () => bytes(1)), 20000, progressWindowMs],
    [
      'a download that trickles after a good start',
      [bytes(progressBytes), ...Array.from({ length: 100 }, () => bytes(1))],
      20000,
      20000 + progressWindowMs,
    ],
    ['a download that falls silent', [bytes(progressBytes), null], 1000, 1000 + progressWindowMs],
  ])('%s ends a minute after its last real progress, or not at all', async (_, chunks, gapMs, abortsAt) => {
    vi.useFakeTimers();
    try {
      const get = paced(chunks, gapMs);
      let signal;
      const result = downloadUpdate('u', 0, async (address, options) => {
        signal = options.signal;
        return get(address, options);
      }).then(
        (value) => ({ value }),
        (error) => ({ error }),
      );
      if (abortsAt === null) {
        // The last chunk, then the end of the body.
        await vi.advanceTimersByTimeAsync((chunks.length + 1) * gapMs);
        expect(signal.aborted).toBe(false);
        expect((await result).value.length).toBe(chunks.length * progressBytes);
        return;
      }
      await vi.advanceTimersByTimeAsync(abortsAt - 1);
      expect(signal.aborted).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(signal.aborted).toBe(true);
      expect((await result).error.name).toBe('AbortError');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('installUpdate', () => {
  const payload = { url: 'https://wobbin.pet/a.tar.gz', bytes: 2, signature: 's' };

  it('hands the archive over as raw bytes', async () => {
    await installUpdate(payload, async () => streamed([new Uint8Array([7, 8])]));
    const apply = calls.find(([name]) => name === 'update_apply');
    expect(apply[1]).toBeInstanceOf(Uint8Array);
    expect(Array.from(apply[1])).toEqual([7, 8]);
    expect(names()).not.toContain('update_failed');
  });

  it('says "network" when the download fails and "other" when the archive is refused', async () => {
    await installUpdate(payload, async () => streamed([], 500));
    expect(calls.at(-1)).toEqual(['update_failed', { reason: 'network' }]);
    expect(names()).not.toContain('update_apply');

    calls.length = 0;
    answers.update_apply = new Error('rejected');
    await installUpdate(payload, async () => streamed([new Uint8Array(2)]));
    expect(calls.at(-1)).toEqual(['update_failed', { reason: 'other' }]);
  });
});

describe('initUpdater', () => {
  it('checks at once and on every signal, and installs when asked', async () => {
    const get = vi.fn(async (url) => (url.endsWith('.json') ? json(manifest) : streamed([new Uint8Array(2)])));
    initUpdater(get);
    await flush();
    expect(names().filter((n) => n === 'update_ask')).toHaveLength(1);
    handlers.get('update-check')({ event: 'update-check', payload: null });
    await flush();
    expect(names().filter((n) => n === 'update_ask')).toHaveLength(2);
    handlers.get('update-install')({ event: 'update-install', payload: manifest.mac });
    await flush();
    await flush();
    expect(get).toHaveBeenLastCalledWith(manifest.mac.url, expect.objectContaining({ cache: 'no-store' }));
    expect(names()).toContain('update_apply');
  });
});
