import { describe, expect, it } from 'vitest';
import { EVENT_GAP_MS, OWN_PERIOD_MS, startMeterLoop, startTurning, type Scheduler } from '../../src/components/meters/frameLoop';
import {
  FRAME_MS,
  PeakBallistics,
  TRACE_REST,
  channelMoving,
  frameDt,
  freshChannel,
  stepChannel,
  traceFade,
  traceFadeOver,
} from '../../src/lib/meters';

/** A display that shows a frame every 1/60 s, with timers, on a clock the test advances. */
class FakeDisplay implements Scheduler {
  time = 0;
  frames = new Map<number, (now: number) => void>();
  timers = new Map<number, { at: number; cb: () => void }>();
  next = 1;
  now = () => this.time;
  frame = (cb: (now: number) => void) => {
    this.frames.set(this.next, cb);
    return this.next++;
  };
  cancelFrame = (id: number) => void this.frames.delete(id);
  timer = (cb: () => void, ms: number) => {
    this.timers.set(this.next, { at: this.time + ms, cb });
    return this.next++ as unknown as ReturnType<typeof setTimeout>;
  };
  cancelTimer = (id: ReturnType<typeof setTimeout>) => void this.timers.delete(id as unknown as number);
  get idle() {
    return this.frames.size === 0 && this.timers.size === 0;
  }
  /** Runs the clock to `until`, firing timers and one display frame every FRAME_MS. */
  runTo(until: number, everyFrame?: (now: number) => void) {
    while (this.time + FRAME_MS <= until + 1e-9) {
      const frameAt = this.time + FRAME_MS;
      for (;;) {
        const due = [...this.timers].filter(([, t]) => t.at <= frameAt).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        this.timers.delete(due[0]);
        this.time = Math.max(this.time, due[1].at);
        due[1].cb();
      }
      this.time = frameAt;
      everyFrame?.(frameAt);
      const callbacks = [...this.frames.values()];
      this.frames.clear();
      for (const cb of callbacks) cb(frameAt);
    }
  }
}

describe('when a meter draws', () => {
  it('draws once on the next frame however many events came, and schedules nothing at rest', () => {
    const display = new FakeDisplay();
    const draws: number[] = [];
    const loop = startMeterLoop((now) => (draws.push(now), false), display);
    loop.kick();
    loop.kick();
    loop.kick();
    display.runTo(200);
    expect(draws).toHaveLength(1);
    expect(display.idle).toBe(true);
    loop.stop();
  });

  it('draws on the events while they come, on its own frames once they stop, and nothing once at rest', () => {
    const display = new FakeDisplay();
    const draws: number[] = [];
    let movingUntil = Infinity;
    const loop = startMeterLoop((now) => (draws.push(now), now < movingUntil), display);
    // Events every 33 ms for half a second: one draw per event, none in between.
    for (let t = 0; t < 500; t += 33) {
      display.runTo(t);
      loop.kick();
    }
    display.runTo(500);
    expect(draws.length).toBe(Math.ceil(500 / 33));
    // The events stop with the bar still falling: after the gap, a draw at the events' rate,
    // on the first display frame a period after the previous draw.
    const stoppedAt = display.time;
    display.runTo(1000);
    const own = draws.filter((t) => t > stoppedAt);
    expect(own[0] - stoppedAt).toBeGreaterThanOrEqual(EVENT_GAP_MS - 33 - FRAME_MS);
    expect(own[0] - stoppedAt).toBeLessThanOrEqual(EVENT_GAP_MS + OWN_PERIOD_MS + FRAME_MS);
    expect(own.length).toBeGreaterThan(10);
    for (let i = 1; i < own.length; i++) {
      expect(own[i] - own[i - 1]).toBeGreaterThanOrEqual(OWN_PERIOD_MS - FRAME_MS / 2);
      expect(own[i] - own[i - 1]).toBeLessThan(OWN_PERIOD_MS + FRAME_MS);
    }
    // At rest: no frame, no timer.
    movingUntil = display.time + 100;
    display.runTo(1500);
    const count = draws.length;
    expect(display.idle).toBe(true);
    display.runTo(3000);
    expect(draws.length).toBe(count);
    loop.stop();
  });

  it('stops drawing and scheduling once unmounted', () => {
    const display = new FakeDisplay();
    let draws = 0;
    const loop = startMeterLoop(() => (draws++, true), display);
    loop.kick();
    display.runTo(50);
    loop.stop();
    loop.kick();
    expect(display.idle).toBe(true);
    display.runTo(500);
    expect(draws).toBe(1);
  });
});

describe('a turning picture beside the meters', () => {
  const PERIOD = 1000 / 30;

  it('steps only in the frames the meters draw in while they draw, and keeps time', () => {
    const display = new FakeDisplay();
    const meterFrames = new Set<number>();
    const loop = startMeterLoop((now) => (meterFrames.add(now), false), display);
    const steps: { at: number; step: number }[] = [];
    const turning = startTurning((step) => steps.push({ at: display.time, step }), PERIOD, display);
    // Level events every 33 ms for two seconds, at a phase of their own.
    for (let t = 7; t < 2000; t += 33) {
      display.runTo(t);
      loop.kick();
    }
    display.runTo(2000);
    const during = steps.filter((s) => s.at > 100);
    expect(during.length).toBeGreaterThan(50);
    for (const s of during) expect(meterFrames.has(s.at)).toBe(true);
    // Each step shows the time's own step, whatever frame it falls in.
    for (const s of steps) expect(s.step).toBe(Math.floor(s.at / PERIOD));
    turning.stop();
    loop.stop();
  });

  it('takes frames of its own at its rate when the meters rest, and none once stopped', () => {
    const display = new FakeDisplay();
    const steps: number[] = [];
    const turning = startTurning(() => steps.push(display.time), PERIOD, display);
    display.runTo(2000);
    // 30 steps a second from frames at 60 a second: one step every one or two periods.
    expect(steps.length).toBeGreaterThanOrEqual(55);
    expect(steps.length).toBeLessThanOrEqual(61);
    for (let i = 1; i < steps.length; i++) expect(steps[i] - steps[i - 1]).toBeLessThanOrEqual(2 * PERIOD + FRAME_MS);
    turning.stop();
    const count = steps.length;
    expect(display.idle).toBe(true);
    display.runTo(3000);
    expect(steps.length).toBe(count);
  });
});

describe('peak meter drawn on events', () => {
  /** The same ballistics on every display frame, as the meters used to draw. */
  function everyFrame(peakAt: (ms: number) => number, untilMs: number) {
    let left = freshChannel();
    let prev: number | null = null;
    const trace = new Map<number, { level: number; hold: number }>();
    for (let t = FRAME_MS; t <= untilMs + 1e-9; t += FRAME_MS) {
      left = stepChannel(left, peakAt(t), frameDt(t, prev), t);
      prev = t;
      trace.set(Math.round(t), { level: left.level, hold: left.hold });
    }
    return trace;
  }

  it.each([
    // A transient, its fall, and a quieter peak long after the meter came to rest.
    ['transient, rest, then a quieter one', [[0, 1], [100, 0], [9000, 0.5], [9100, 0.1], [9200, 0]], 17000],
    // A steady tone, at rest on a held level, then a drop: the hold stays 1.5 s from the drop.
    ['steady tone, then a drop', [[0, 0.5], [4000, 0.05]], 9000],
    ['silence throughout', [[0, 0]], 2000],
  ] as const)('%s: the same bar and hold mark as a meter drawn on every frame', (_, steps, untilMs) => {
    // The back end's value at a time: the last step at or before it, sent every 33 ms.
    const valueAt = (t: number) => [...steps].reverse().find(([at]) => at <= t)![1];
    const eventAt = (t: number) => valueAt(Math.floor(t / 33) * 33);
    const reference = everyFrame(eventAt, untilMs);

    const display = new FakeDisplay();
    const ballistics = new PeakBallistics();
    let peak = 0;
    const drawn: { t: number; level: number; hold: number }[] = [];
    const loop = startMeterLoop((now) => {
      const moving = ballistics.step(peak, peak, now);
      drawn.push({ t: now, level: ballistics.left.level, hold: ballistics.left.hold });
      return moving;
    }, display);
    loop.kick();
    for (let t = 0; t <= untilMs; t += 33) {
      display.runTo(t);
      const value = valueAt(t);
      // The store only changes, and so the meter is only told, when the value changes.
      if (value !== peak || t === 0) {
        peak = value;
        loop.kick();
      }
    }
    display.runTo(untilMs);
    const visible = (v: number) => Math.max(v, -60);
    for (const d of drawn) {
      const ref = reference.get(Math.round(d.t))!;
      expect(visible(d.level)).toBeCloseTo(visible(ref.level), 0);
      expect(visible(d.hold)).toBeCloseTo(visible(ref.hold), 0);
    }
    // Far fewer draws than display frames, and none once at rest.
    expect(drawn.length).toBeLessThan(reference.size);
    expect(display.idle).toBe(true);
  });

  it.each([
    [{ level: -20, hold: -20, holdAt: 0 }, 0.1, false],
    [{ level: -10, hold: -10, holdAt: 0 }, 0.1, true],
    [{ level: -20, hold: -6, holdAt: 0 }, 0.1, true],
    [{ level: -70, hold: -70, holdAt: 0 }, 0, false],
    [{ level: -70, hold: -50, holdAt: 0 }, 0, true],
  ])('%o at peak %s moves: %s', (ch, peak, moving) => {
    expect(channelMoving(ch, peak)).toBe(moving);
  });
});

describe('goniometer trace drawn on events', () => {
  it('dims by as many per-frame fills as frames passed, so it fades as fast at any draw rate', () => {
    const a = traceFade(0.88);
    expect(traceFadeOver(0.88, null)).toBeCloseTo(a, 12);
    expect(traceFadeOver(0.88, FRAME_MS)).toBeCloseTo(a, 12);
    expect(1 - traceFadeOver(0.88, 2 * FRAME_MS)).toBeCloseTo((1 - a) ** 2, 12);
    // A long gap counts as 0.1 s at most.
    expect(traceFadeOver(0.88, 5000)).toBeCloseTo(traceFadeOver(0.88, 100), 12);
    // From full brightness to dark takes the same time drawn every frame or every 33 ms.
    const darkAfter = (stepMs: number) => {
      let residual = 1;
      let t = 0;
      while (residual > TRACE_REST) {
        residual *= 1 - traceFadeOver(0.88, stepMs);
        t += stepMs;
      }
      return t;
    };
    expect(Math.abs(darkAfter(33) - darkAfter(FRAME_MS))).toBeLessThanOrEqual(33);
  });
});
