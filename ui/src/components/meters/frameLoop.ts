// When a canvas meter draws: on the display frame after its inputs changed (a level event),
// and on frames of its own only while its picture still moves without new input (a bar
// falling after the events stopped, a goniometer trace fading out), at the events' own
// rate, so a fall looks as it does while sound plays. A meter at rest schedules nothing, so
// an idle page leaves the compositor alone.

import { FRAME_MS } from '../../lib/meters';

/** The events' period is 33 ms; after twice that without one, the meter animates itself. */
export const EVENT_GAP_MS = 66;
/** How often a meter that animates itself draws: as often as the events come. */
export const OWN_PERIOD_MS = 33;

export interface MeterLoop {
  /** The inputs changed: draw on the next display frame (one draw however many kicks). */
  kick(): void;
  /** Unmounted: nothing more is drawn or scheduled. */
  stop(): void;
}

export interface Scheduler {
  now(): number;
  frame(cb: (now: number) => void): number;
  cancelFrame(id: number): void;
  timer(cb: () => void, ms: number): ReturnType<typeof setTimeout>;
  cancelTimer(id: ReturnType<typeof setTimeout>): void;
}

const browser: Scheduler = {
  now: () => performance.now(),
  frame: (cb) => requestAnimationFrame(cb),
  cancelFrame: (id) => cancelAnimationFrame(id),
  timer: (cb, ms) => setTimeout(cb, ms),
  cancelTimer: (id) => clearTimeout(id),
};

/**
 * `draw(now)` paints and answers whether the picture would still change on a later frame
 * with the same inputs. While it does and events keep coming, the next event draws; once
 * none has come for EVENT_GAP_MS, the meter draws on the first display frame OWN_PERIOD_MS
 * after its last draw, until it rests.
 */
export function startMeterLoop(draw: (now: number) => boolean, scheduler: Scheduler = browser): MeterLoop {
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let lastKick = -Infinity;
  let stopped = false;

  const clearTimer = () => {
    if (timer !== null) scheduler.cancelTimer(timer);
    timer = null;
  };
  const request = () => {
    if (!frame && !stopped) frame = scheduler.frame(run);
  };
  function run(now: number): void {
    frame = 0;
    if (stopped || !draw(now)) return;
    const sinceKick = scheduler.now() - lastKick;
    if (sinceKick >= EVENT_GAP_MS) {
      // The timer ends between two frames, so the frame after it is about a period after
      // this draw (two frames at 60 per second).
      clearTimer();
      timer = scheduler.timer(() => {
        timer = null;
        request();
      }, OWN_PERIOD_MS - FRAME_MS / 2);
      return;
    }
    clearTimer();
    timer = scheduler.timer(() => {
      timer = null;
      request();
    }, EVENT_GAP_MS - sinceKick);
  }

  return {
    kick() {
      if (stopped) return;
      lastKick = scheduler.now();
      clearTimer();
      request();
    },
    stop() {
      stopped = true;
      clearTimer();
      if (frame) scheduler.cancelFrame(frame);
      frame = 0;
    },
  };
}

export const pixelRatio = (): number => (typeof window !== 'undefined' && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1);

/** Resizes a canvas's backing store only when the wanted size differs. */
export function sizeCanvas(canvas: HTMLCanvasElement, w: number, h: number): void {
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
}
