// WebKit keeps an animation made by Element.animate() for as long as it has a timeline,
// whether it was cancelled or has finished, and with it the element it animated. Svelte's
// transitions make such animations each time a drawer opens and closes (a short one for the
// delay, then the transition, held at its end by `fill: forwards`), so every closed drawer
// stayed in memory whole: its elements and, through their handlers, the closures of its
// component, for the page's whole life. Here each animation is let go once it is spent: a
// cancelled one at once, a finished one once its element has left the document, which is
// looked at whenever a new animation starts (so at most the last closing is held).

type Animate = (this: Element, ...args: Parameters<Element['animate']>) => Animation;

function letGo(animation: Animation): void {
  animation.effect = null;
  animation.timeline = null;
}

/** Makes `animate` on `proto` (the page's Element.prototype) let its animations go when spent. */
export function releaseSpentAnimations(proto: { animate?: Animate } = Element.prototype): void {
  const own = proto.animate;
  if (typeof own !== 'function') return;
  const finished = new Set<Animation>();
  const sweep = () => {
    for (const animation of finished) {
      if (animation.playState !== 'finished') {
        finished.delete(animation);
        continue;
      }
      const target = (animation.effect as KeyframeEffect | null)?.target ?? null;
      if (target && target.isConnected) continue;
      finished.delete(animation);
      letGo(animation);
    }
  };
  proto.animate = function (this: Element, ...args: Parameters<Element['animate']>): Animation {
    sweep();
    const animation = own.apply(this, args);
    animation.addEventListener('cancel', () => {
      finished.delete(animation);
      letGo(animation);
    });
    animation.addEventListener('finish', () => {
      if (animation.playState === 'finished') finished.add(animation);
    });
    return animation;
  };
}
