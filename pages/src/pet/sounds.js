// The pet's sounds: four synthesised ones by name, and audio data URLs from pet files.

/** Tones of the synthesised sounds: a wave gliding from `from` to `to` Hz over `ms`, starting at `at`. */
export const TONES = {
  pop: [{ type: 'sine', from: 900, to: 220, ms: 70, peak: 0.45 }],
  boop: [{ type: 'triangle', from: 540, to: 380, ms: 120, peak: 0.35 }],
  chirp: [
    { type: 'sine', from: 1400, to: 2500, ms: 55, peak: 0.22 },
    { type: 'sine', from: 1600, to: 2900, ms: 55, peak: 0.22, at: 80 },
  ],
};

const QUIET = 0.0001;
const DATA_URL_VOLUME = 0.8;

/** Plays one tone on the audio context. */
export function playTone(context, { type, from, to, ms, peak, at = 0 }) {
  const start = context.currentTime + at / 1000;
  const end = start + ms / 1000;
  const oscillator = context.createOscillator();
  oscillator.type = type;
  oscillator.frequency.setValueAtTime(from, start);
  oscillator.frequency.exponentialRampToValueAtTime(to, end);
  const gain = context.createGain();
  gain.gain.setValueAtTime(QUIET, start);
  gain.gain.exponentialRampToValueAtTime(peak, start + 0.006);
  gain.gain.exponentialRampToValueAtTime(QUIET, end + 0.03);
  oscillator.connect(gain);
  gain.connect(context.destination);
  oscillator.start(start);
  oscillator.stop(end + 0.05);
}

/** The click: a 12 ms burst of fading noise through a high-pass filter. */
export function clickSamples(sampleRate, random = Math.random) {
  const n = Math.floor(sampleRate * 0.012);
  const samples = new Float32Array(n);
  for (let i = 0; i < n; i++) samples[i] = (random() * 2 - 1) * (1 - i / n) ** 3;
  return samples;
}

export function playClick(context, random = Math.random) {
  const samples = clickSamples(context.sampleRate, random);
  const buffer = context.createBuffer(1, samples.length, context.sampleRate);
  buffer.getChannelData(0).set(samples);
  const source = context.createBufferSource();
  source.buffer = buffer;
  const filter = context.createBiquadFilter();
  filter.type = 'highpass';
  filter.frequency.value = 1800;
  const gain = context.createGain();
  gain.gain.value = 0.35;
  source.connect(filter);
  filter.connect(gain);
  gain.connect(context.destination);
  source.start();
}

/**
 * A `playSound(sound)` for one page: names are synthesised on one audio context made on first
 * use, anything else is a data URL played by one cached audio element per URL. Never throws.
 */
export function makeSoundPlayer({
  makeContext = () => new AudioContext(),
  makeAudio = (url) => new Audio(url),
  random = Math.random,
} = {}) {
  let context = null;
  const elements = new Map();
  return function playSound(sound) {
    try {
      if (sound === 'click' || Object.hasOwn(TONES, sound)) {
        context ??= makeContext();
        if (context.state === 'suspended') context.resume().catch(() => {});
        if (sound === 'click') playClick(context, random);
        else for (const tone of TONES[sound]) playTone(context, tone);
        return;
      }
      let audio = elements.get(sound);
      if (!audio) {
        audio = makeAudio(sound);
        elements.set(sound, audio);
      }
      audio.currentTime = 0;
      audio.volume = DATA_URL_VOLUME;
      audio.play()?.catch?.(() => {});
    } catch {
      // A page without sound is still a pet.
    }
  };
}
