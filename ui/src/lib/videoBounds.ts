// Where the native video view goes: the picture area in whole device pixels, and whether it may
// show there at all (it lies above the page, so it must hide whenever page content has to be seen).

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export interface VideoBounds {
  x: number;
  y: number;
  w: number;
  h: number;
  visible: boolean;
}

/** A toast overlaps when the rectangles share area; rectangles that only touch do not. */
export function toastOverlaps(area: Box): boolean {
  for (const el of document.querySelectorAll('.toaster .toast')) {
    const t = el.getBoundingClientRect();
    if (t.left < area.right && t.right > area.left && t.top < area.bottom && t.bottom > area.top) return true;
  }
  return false;
}

export function devicePixelRatioOr1(): number {
  const r = window.devicePixelRatio;
  return typeof r === 'number' && r > 0 ? r : 1;
}

export function toDevicePixels(area: Box, ratio: number, visible: boolean): VideoBounds {
  return {
    x: Math.round(area.left * ratio),
    y: Math.round(area.top * ratio),
    w: Math.round(area.width * ratio),
    h: Math.round(area.height * ratio),
    visible,
  };
}
