import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import PlayerView from '../../src/components/PlayerView.svelte';
import { installMockBridge, type MockBridge } from '../support/mock-bridge.js';

let mock: MockBridge;

beforeEach(() => {
  mock = installMockBridge(window);
  // jsdom has no layout: a size observer that never fires is enough here.
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      disconnect() {}
    },
  );
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
    left: 10.4, top: 20.6, width: 300, height: 200, right: 310.4, bottom: 220.6, x: 10.4, y: 20.6, toJSON: () => ({}),
  } as DOMRect);
});
afterEach(() => {
  mock.uninstall();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('PlayerView', () => {
  it('reports its place at mount and hides the native video when it goes away', async () => {
    const target = document.createElement('div');
    document.body.append(target);
    const view = mount(PlayerView, { target });
    flushSync();
    await Promise.resolve();
    const bounds = () => mock.calls.filter((c) => c.cmd === 'update_video_bounds').map((c) => c.args);
    expect(bounds()).toEqual([{ x: 10, y: 21, w: 300, h: 200, visible: false }]);
    expect(target.querySelector('[role=region]')?.getAttribute('aria-label')).toBe('Player viewport');

    window.dispatchEvent(new Event('resize'));
    expect(bounds()).toHaveLength(2);

    unmount(view);
    await Promise.resolve();
    expect(bounds().at(-1)).toEqual({ x: 0, y: 0, w: 0, h: 0, visible: false });
    // The resize listener went with it.
    const count = bounds().length;
    window.dispatchEvent(new Event('resize'));
    expect(bounds()).toHaveLength(count);
    target.remove();
  });
});
