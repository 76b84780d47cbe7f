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

/**
 * What else on the page changes with time alone (the audio card's turning disc) steps in the
 * frames the meters draw in: each display frame the page changes in costs the whole way to the
 * screen once, however little changed in it, so two changes in one frame cost about as much as
 * one. `followFrames` hears of every frame a meter draws in, once, before the meters draw.
 */
type FrameFollower = (now: number) => void;
const followers = new Set<FrameFollower>();
let announced = Number.NaN;

export function followFrames(follower: FrameFollower): () => void {
  followers.add(follower);
  return () => void followers.delete(follower);
}

function frameBegins(now: number): void {
  if (now === announced) return;
  announced = now;
  for (const follower of followers) follower(now);
}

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
    if (stopped) return;
    frameBegins(now);
    if (!draw(now)) return;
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

export interface Turning {
  stop(): void;
}

/**
 * Steps `show(step)` every `period` ms (step: whole periods since the clock's origin, so the
 * picture keeps time whatever the frame rate): in the meters' frames while they draw, and on
 * frames of its own when none came for one and a half periods.
 */
export function startTurning(show: (step: number) => void, period: number, scheduler: Scheduler = browser): Turning {
  let shown = Number.NaN;
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const step = (now: number) => {
    const k = Math.floor(now / period);
    if (k !== shown) {
      shown = k;
      show(k);
    }
  };
  // Alone, the next own frame is the first one after the next step is due.
  const ownFrame = (now: number) => {
    frame = 0;
    if (stopped) return;
    step(now);
    if (timer !== null) scheduler.cancelTimer(timer);
    timer = scheduler.timer(lonely, (shown + 1) * period - now);
  };
  const lonely = () => {
    timer = null;
    if (!frame && !stopped) frame = scheduler.frame(ownFrame);
  };
  // The watch: rearmed at every frame it hears of, so it runs out only when the meters rest.
  const arm = () => {
    if (timer !== null) scheduler.cancelTimer(timer);
    timer = scheduler.timer(lonely, period * 1.5);
  };
  const unfollow = followFrames((now) => {
    if (stopped) return;
    step(now);
    arm();
  });
  arm();
  if (!frame) frame = scheduler.frame(ownFrame);
  return {
    stop() {
      stopped = true;
      unfollow();
      if (timer !== null) scheduler.cancelTimer(timer);
      timer = null;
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
