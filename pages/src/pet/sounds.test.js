import { describe, expect, it, vi } from 'vitest';
import { TONES, clickSamples, makeSoundPlayer } from './sounds.js';

// A Web Audio context that records what is built and scheduled.
function fakeContext({ state = 'running' } = {}) {
  const log = [];
  const param = (name) => ({
    value: 0,
    setValueAtTime: (v, t) => log.push([name, 'set', v, t]),
    exponentialRampToValueAtTime: (v, t) => log.push([name, 'ramp', v, t]),
  });
  const node = (kind, extra = {}) => ({ kind, connect: (to) => (log.push([kind, 'connect', to.kind]), to), ...extra });
  const context = {
    state,
    sampleRate: 48000,
    currentTime: 10,
    destination: { kind: 'destination' },
    resume: vi.fn(async () => {}),
    createOscillator: () =>
      node('oscillator', {
        frequency: param('frequency'),
        start: (t) => log.push(['oscillator', 'start', t]),
        stop: (t) => log.push(['oscillator', 'stop', t]),
      }),
    createGain: () => node('gain', { gain: param('gain') }),
    createBiquadFilter: () => node('filter', { frequency: { value: 0 } }),
    createBuffer: (channels, length, rate) => {
      const data = new Float32Array(length);
      log.push(['buffer', channels, length, rate]);
      return { getChannelData: () => data, data };
    },
    createBufferSource: () => node('source', { start: () => log.push(['source', 'start']) }),
  };
  return { context, log };
}

describe('synthesised sounds', () => {
  it.each(Object.keys(TONES))('%s glides each tone and shapes its gain', (name) => {
    const { context, log } = fakeContext();
    makeSoundPlayer({ makeContext: () => context })(name);
    const tones = TONES[name];
    expect(log.filter((e) => e[0] === 'oscillator' && e[1] === 'start')).toHaveLength(tones.length);
    const frequencies = log.filter((e) => e[0] === 'frequency');
    const gains = log.filter((e) => e[0] === 'gain' && e[1] !== 'connect');
    const stops = log.filter((e) => e[0] === 'oscillator' && e[1] === 'stop');
    tones.forEach((tone, i) => {
      const start = 10 + (tone.at ?? 0) / 1000;
      const end = start + tone.ms / 1000;
      expect(frequencies.slice(i * 2, i * 2 + 2)).toEqual([
        ['frequency', 'set', tone.from, start],
        ['frequency', 'ramp', tone.to, end],
      ]);
      const [g0, g1, g2] = gains.slice(i * 3, i * 3 + 3);
      expect(g0).toEqual(['gain', 'set', 0.0001, start]);
      expect(g1[2]).toBe(tone.peak);
      expect(g1[3]).toBeCloseTo(start + 0.006, 10);
      expect(g2[2]).toBe(0.0001);
      expect(g2[3]).toBeCloseTo(end + 0.03, 10);
      expect(stops[i][2]).toBeCloseTo(end + 0.05, 10);
    });
  });

  it('has the recipes of pop, boop and chirp', () => {
    expect(TONES.pop).toEqual([{ type: 'sine', from: 900, to: 220, ms: 70, peak: 0.45 }]);
    expect(TONES.boop).toEqual([{ type: 'triangle', from: 540, to: 380, ms: 120, peak: 0.35 }]);
    expect(TONES.chirp).toEqual([
      { type: 'sine', from: 1400, to: 2500, ms: 55, peak: 0.22 },
      { type: 'sine', from: 1600, to: 2900, ms: 55, peak: 0.22, at: 80 },
    ]);
  });

  it('clicks with 12 ms of fading noise through a high-pass filter at 1,800 Hz and gain 0.35', () => {
    const samples = clickSamples(48000, () => 1);
    expect(samples).toHaveLength(576);
    expect(samples[0]).toBe(1);
    expect(samples[288]).toBeCloseTo(0.125, 6);
    const { context, log } = fakeContext();
    const filters = [];
    const gains = [];
    const make = context.createBiquadFilter;
    context.createBiquadFilter = () => (filters.push(make()), filters.at(-1));
    const makeGain = context.createGain;
    context.createGain = () => (gains.push(makeGain()), gains.at(-1));
    makeSoundPlayer({ makeContext: () => context, random: () => 0.75 })('click');
    expect(log).toContainEqual(['buffer', 1, 576, 48000]);
    expect(filters[0].type).toBe('highpass');
    expect(filters[0].frequency.value).toBe(1800);
    expect(gains[0].gain.value).toBe(0.35);
    expect(log.filter((e) => e[1] === 'connect').map((e) => e[2])).toEqual(['filter', 'gain', 'destination']);
    expect(log).toContainEqual(['source', 'start']);
  });

  it('makes one context on first use and resumes it when suspended', () => {
    const { context } = fakeContext({ state: 'suspended' });
    const makeContext = vi.fn(() => context);
    const play = makeSoundPlayer({ makeContext });
    play('pop');
    play('boop');
    expect(makeContext).toHaveBeenCalledTimes(1);
    expect(context.resume).toHaveBeenCalledTimes(2);
  });
});

describe('data URL sounds', () => {
  it('plays one cached element per URL from the start at volume 0.8', () => {
    const made = [];
    const makeAudio = (url) => {
      const audio = { url, currentTime: 3, volume: 1, play: vi.fn(async () => {}) };
      made.push(audio);
      return audio;
    };
    const play = makeSoundPlayer({ makeAudio, makeContext: () => fakeContext().context });
    play('data:audio/ogg;base64,AAAA');
    made[0].currentTime = 1.5;
    play('data:audio/ogg;base64,AAAA');
    play('data:audio/wav;base64,BBBB');
    expect(made.map((a) => a.url)).toEqual(['data:audio/ogg;base64,AAAA', 'data:audio/wav;base64,BBBB']);
    expect(made[0]).toMatchObject({ currentTime: 0, volume: 0.8 });
    expect(made[0].play).toHaveBeenCalledTimes(2);
  });

  it('ignores failures: no audio support, a refused play', async () => {
    const play = makeSoundPlayer({
      makeContext: () => {
        throw new Error('no AudioContext');
      },
      makeAudio: () => ({ play: () => Promise.reject(new Error('NotAllowedError')) }),
    });
    expect(() => play('chirp')).not.toThrow();
    expect(() => play('data:audio/mp3;base64,AAAA')).not.toThrow();
    await Promise.resolve();
  });
});
