// How bubbles and floating icons look.

const RADIUS = { round: '999px', soft: '14px', square: '4px' };
const BACKGROUND = {
  white: '#fff8fc',
  pink: '#ffd7e8',
  lavender: '#e6e0ff',
  deza: '#cdf3dd',
  yellow: '#ffe99a',
  dark: '#23203a',
};

/** Inline style for a bubble in the pet's `BubbleStyle`; undefined keeps the style sheet's look. */
export function bubbleStyle(bubble) {
  if (!bubble) return undefined;
  return {
    borderRadius: RADIUS[bubble.shape],
    background: BACKGROUND[bubble.color],
    color: bubble.color === 'dark' ? '#fff8fc' : '#23203a',
  };
}

export const ICON_STROKE = '#23203a';

/** The vector shapes of the named icons. */
export const ICON_SHAPES = {
  heart: {
    viewBox: '0 0 32 30',
    fill: '#ff7eb6',
    path: 'M16 27 C6 20 2 14 2 9 C2 5 5 2 9 2 C12 2 14.5 4 16 6.5 C17.5 4 20 2 23 2 C27 2 30 5 30 9 C30 14 26 20 16 27 Z',
  },
  note: {
    viewBox: '0 0 30 32',
    fill: '#8fb4ff',
    path:
      'M12 5 L26 2.5 L26 21 C26 24.5 23 27 19.5 27 C16.5 27 14.5 25 14.5 22.8 C14.5 20 17 18 20 18 ' +
      'C21.3 18 22.3 18.3 23 18.8 L23 9.5 L15 11 L15 24.5 C15 28 12 30.5 8.5 30.5 C5.5 30.5 3.5 28.5 ' +
      '3.5 26.3 C3.5 23.5 6 21.5 9 21.5 C10.3 21.5 11.3 21.8 12 22.3 Z',
  },
  star: {
    viewBox: '0 0 32 31',
    fill: '#ffd84d',
    path: 'M16 1.5 L20 11 L30.3 11.9 L22.5 18.6 L24.8 28.6 L16 23.3 L7.2 28.6 L9.5 18.6 L1.7 11.9 L12 11 Z',
  },
  sparkle: {
    viewBox: '0 0 32 32',
    fill: '#c9a2ff',
    path: 'M16 1 C17.5 10 22 14.5 31 16 C22 17.5 17.5 22 16 31 C14.5 22 10 17.5 1 16 C10 14.5 14.5 10 16 1 Z',
  },
};

/** Where a floating icon sits within the pet box: centred on its stage position. */
export function iconStyle(icon) {
  return {
    left: `${icon.x - 30}px`,
    top: `${icon.y - 100}px`,
    width: `${icon.size}px`,
    height: `${icon.size}px`,
    '--drift': `${icon.drift}px`,
  };
}
