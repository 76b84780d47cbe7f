import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import DrawerHost from './fixtures/DrawerHost.svelte';

// jsdom has no animations: each one finishes as soon as the test lets it.
const running: { onfinish: (() => void) | null }[] = [];
async function finishAnimations(): Promise<void> {
  // A transition starts its real animation when a first, empty one has finished.
  for (let round = 0; round < 5; round++) {
    for (const a of running.splice(0)) a.onfinish?.();
    await Promise.resolve();
    flushSync();
  }
}

beforeEach(() => {
  Element.prototype.animate = vi.fn(function () {
    const a = { onfinish: null, cancel() {}, finish() {}, play() {}, pause() {}, currentTime: 0, effect: null };
    running.push(a);
    return a;
  }) as unknown as Element['animate'];
  // Visible to the focus trap's focusable test.
  vi.spyOn(HTMLElement.prototype, 'getClientRects').mockReturnValue([{}] as unknown as DOMRectList);
});
afterEach(() => {
  delete (Element.prototype as Partial<Element>).animate;
  vi.restoreAllMocks();
});

describe('drawer frame', () => {
  it('opens as a named modal dialog, takes focus, closes by Escape, backdrop or button, and gives focus back', async () => {
    const target = document.createElement('div');
    document.body.append(target);
    const state = $state({ open: false, closes: 0 });
    const host = mount(DrawerHost, { target, props: { state } });
    flushSync();
    expect(target.querySelector('[role=dialog]')).toBeNull();
    const opener = target.querySelector<HTMLButtonElement>('#opener')!;

    const openAndCheck = async () => {
      opener.focus();
      state.open = true;
      flushSync();
      await finishAnimations();
      const dialog = target.querySelector<HTMLElement>('[role=dialog]')!;
      expect(dialog.getAttribute('aria-modal')).toBe('true');
      expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)?.textContent).toBe('Settings');
      expect(target.contains(document.activeElement)).toBe(true);
      expect(document.activeElement).not.toBe(opener);
      return dialog;
    };
    const closed = async () => {
      flushSync();
      await finishAnimations();
      expect(target.querySelector('[role=dialog]')).toBeNull();
      expect(document.activeElement).toBe(opener);
    };

    await openAndCheck();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await closed();
    // Escape while closed does nothing.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(state.closes).toBe(1);

    await openAndCheck();
    target.querySelector<HTMLButtonElement>('.drawer-backdrop')!.click();
    await closed();

    const dialog = await openAndCheck();
    expect(dialog.querySelectorAll('[aria-label=Close]')).toHaveLength(1);
    dialog.querySelector<HTMLButtonElement>('.drawer-close')!.click();
    await closed();
    expect(state.closes).toBe(3);

    unmount(host);
    target.remove();
  });
});
