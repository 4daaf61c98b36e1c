// The pet page's view: the stage with one bubble and the pet box with its layers, floating icons
// and the tilting head. Behaviour lives in petPage.js; the sleeping mark is drawn beside the window
// by the back end (sleepMark.js).

import { useEffect, useState, useSyncExternalStore } from 'react';
import { invoke, listen, popupMenu, startDragging, windowLabel } from '../client/event.js';
import { breatheDepth, measureHead, pivotOrigin, pressDepth } from './headBox.js';
import { computeHitMask } from './hitMask.js';
import { ICON_SHAPES, ICON_STROKE, bubbleStyle, iconStyle } from './looks.js';
import { HEAD_LAYER, createPetPage } from './petPage.js';
import { loadPet } from './petFile.js';
import { drawMark } from './sleepMark.js';
import { makeSoundPlayer } from './sounds.js';
import { countStat, errorMessage, reportProblem } from './stats.js';

/** The page's outside world in the web view. */
export function browserDeps() {
  return {
    invoke,
    listen,
    startDragging,
    popupMenu,
    label: windowLabel(),
    loadPet: (id) => loadPet(id, invoke),
    measureHead: (url) => measureHead(url),
    computeHitMask: (pet, options) => computeHitMask(pet, invoke, options),
    countStat,
    reportProblem,
    errorMessage,
    playSound: makeSoundPlayer(),
    now: () => performance.now(),
    wallNow: () => Date.now(),
    hour: () => new Date().getHours(),
    random: Math.random,
    setTimeout: (f, ms) => window.setTimeout(f, ms),
    clearTimeout: (id) => window.clearTimeout(id),
    setInterval: (f, ms) => window.setInterval(f, ms),
    clearInterval: (id) => window.clearInterval(id),
    requestFrame: (f) => window.requestAnimationFrame(f),
    drawMark,
    visible: () => document.visibilityState !== 'hidden',
    onVisibilityChange: (f) => document.addEventListener('visibilitychange', f),
  };
}

function Picture({ src, hidden, style }) {
  return <img src={src} alt="" draggable={false} hidden={hidden} style={style} />;
}

/** A pair of layers: the second stands in for the first while the head is poked. */
function Pair({ layers, first, second, poked }) {
  if (!layers[first]) return null;
  const showSecond = poked && Boolean(layers[second]);
  return (
    <>
      <Picture src={layers[first]} hidden={showSecond} />
      {layers[second] && <Picture src={layers[second]} hidden={!showSecond} />}
    </>
  );
}

function FloatingIcon({ icon, look }) {
  const style = iconStyle(icon);
  const shape = ICON_SHAPES[look];
  if (!shape) return <img className="heart" src={look} alt="" draggable={false} style={style} />;
  return (
    <svg className="heart" viewBox={shape.viewBox} style={style} aria-hidden="true">
      <path d={shape.path} fill={shape.fill} stroke={ICON_STROKE} />
    </svg>
  );
}

// Device pixels per CSS pixel; it changes when the window moves to a monitor of another scale.
function watchPixelRatio(notify) {
  if (typeof window === 'undefined' || !window.matchMedia) return () => {};
  let query = null;
  const rewatch = () => {
    query?.removeEventListener('change', changed);
    query = window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`);
    query.addEventListener('change', changed);
  };
  const changed = () => {
    rewatch();
    notify();
  };
  rewatch();
  return () => query.removeEventListener('change', changed);
}
const pixelRatio = () => (typeof window === 'undefined' ? 1 : window.devicePixelRatio || 1);

export function PetPage({ page }) {
  const [pet] = useState(() => page ?? createPetPage(browserDeps()));
  const view = useSyncExternalStore(pet.subscribe, pet.getSnapshot);
  const ratio = useSyncExternalStore(watchPixelRatio, pixelRatio);
  useEffect(() => {
    pet.start();
  }, [pet]);
  useEffect(() => {
    pet.setPixelRatio(ratio);
  }, [pet, ratio]);

  if (!view.pet) return <div className="stage" />;
  const { layers } = view.pet;
  const poked = view.head === 'poked';
  const origin = pivotOrigin(view.headBox);
  const bubble = view.bubble;

  return (
    <div className={view.asleep ? 'stage asleep' : 'stage'}>
      {bubble && (
        <div key={bubble.key} className={bubble.long ? 'bubble long' : 'bubble'} style={bubbleStyle(view.pet.bubble)}>
          {bubble.text}
        </div>
      )}
      <div
        className="pet"
        ref={pet.setBoxElement}
        onPointerDown={(e) => {
          if (e.button === 0) e.currentTarget.setPointerCapture?.(e.pointerId);
          pet.pointerDown(e);
        }}
        onPointerMove={pet.pointerMove}
        onPointerUp={pet.pointerUp}
        onPointerCancel={pet.pointerCancel}
        onContextMenu={(e) => {
          e.preventDefault();
          pet.contextMenu();
        }}
      >
        <Pair layers={layers} first="back1" second="back2" poked={poked} />
        <Picture src={layers.body} />
        {view.icons.map((icon) => (
          <FloatingIcon key={icon.id} icon={icon} look={view.pet.icon} />
        ))}
        <div className="tilt" ref={pet.setTiltElement} style={{ transformOrigin: origin }}>
          <div
            className={poked ? 'head poked' : 'head'}
            ref={pet.setHeadElement}
            style={{ transformOrigin: origin, '--press': pressDepth(view.headBox), '--breathe': breatheDepth(view.headBox) }}
          >
            {Object.entries(HEAD_LAYER).map(
              ([state, layer]) =>
                layers[layer] && <Picture key={state} src={layers[layer]} style={{ opacity: view.head === state ? 1 : 0 }} />,
            )}
            <Pair layers={layers} first="side1" second="side2" poked={poked} />
          </div>
        </div>
        <Pair layers={layers} first="ex1" second="ex1p" poked={poked} />
      </div>
    </div>
  );
}
