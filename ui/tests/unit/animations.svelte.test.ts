import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { releaseSpentAnimations } from '../../src/lib/animations';
import DrawerHost from './fixtures/DrawerHost.svelte';

// jsdom has no animations. These follow WebKit's rule for keeping one: as long as it has a
// timeline, whatever its state, it is kept, and with it its effect's element.
class FakeAnimation extends EventTarget {
  effect: { target: Element } | null;
  timeline: object | null = {};
  playState = 'running';
  currentTime = 0;
  onfinish: ((e: Event) => void) | null = null;
  constructor(target: Element) {
    super();
    this.effect = { target };
  }
  cancel(): void {
    if (this.playState === 'idle') return;
    this.playState = 'idle';
    this.dispatchEvent(new Event('cancel'));
  }
  end(): void {
    if (this.playState !== 'running') return;
    this.playState = 'finished';
    const event = new Event('finish');
    this.onfinish?.(event);
    this.dispatchEvent(event);
  }
}

const made: FakeAnimation[] = [];
async function finishAnimations(): Promise<void> {
  // A transition starts its real animation when a first, empty one has finished.
  for (let round = 0; round < 5; round++) {
    for (const a of [...made]) a.end();
    await Promise.resolve();
    flushSync();
  }
}
// The animations the engine would still keep together with an element that has left the page.
const keptWithClosedDrawers = () => made.filter((a) => a.timeline !== null && a.effect && !a.effect.target.isConnected);

let own: Element['animate'] | undefined;
beforeEach(() => {
  made.length = 0;
  own = Element.prototype.animate;
  Element.prototype.animate = function (this: Element) {
    const a = new FakeAnimation(this);
    made.push(a);
    return a as unknown as Animation;
  } as unknown as Element['animate'];
  releaseSpentAnimations();
});
afterEach(() => {
  if (own) Element.prototype.animate = own;
  else delete (Element.prototype as Partial<Element>).animate;
});

describe('spent animations', () => {
  it('a closed drawer keeps none of its transitions, and so none of its elements, once the next one starts', async () => {
    const target = document.createElement('div');
    document.body.append(target);
    const state = $state({ open: false, closes: 0 });
    const host = mount(DrawerHost, { target, props: { state } });
    flushSync();
    for (let round = 0; round < 3; round++) {
      state.open = true;
      flushSync();
      await finishAnimations();
      expect(target.querySelector('[role=dialog]')).not.toBeNull();
      state.open = false;
      flushSync();
      await finishAnimations();
      expect(target.querySelector('[role=dialog]')).toBeNull();
    }
    expect(made.length).toBeGreaterThan(0);
    // The last closing is let go when the next animation starts.
    state.open = true;
    flushSync();
    expect(keptWithClosedDrawers()).toEqual([]);
    await finishAnimations();
    expect(target.querySelector('[role=dialog]')).not.toBeNull();
    unmount(host);
    target.remove();
  });

  it('a finished animation holds its end while its element is shown, and is let go once it has left', () => {
    const shown = document.createElement('div');
    document.body.append(shown);
    const a = shown.animate([], { fill: 'forwards' }) as unknown as FakeAnimation;
    a.end();
    const next = () => document.createElement('p').animate([], {}) as unknown as FakeAnimation;
    next();
    expect(a.timeline).not.toBeNull();
    expect(a.effect?.target).toBe(shown);
    shown.remove();
    next();
    expect(a.timeline).toBeNull();
    expect(a.effect).toBeNull();
    // A cancelled one is let go at once.
    const b = next();
    b.cancel();
    expect(b.timeline).toBeNull();
    expect(b.effect).toBeNull();
  });
});
