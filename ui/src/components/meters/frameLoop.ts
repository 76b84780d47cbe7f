// A display-frame loop for a canvas meter: runs `draw` on every animation frame while mounted.
export function startFrameLoop(draw: (now: number) => void): () => void {
  let id = 0;
  let running = true;
  const frame = (now: number) => {
    if (!running) return;
    draw(now);
    id = requestAnimationFrame(frame);
  };
  id = requestAnimationFrame(frame);
  return () => {
    running = false;
    cancelAnimationFrame(id);
  };
}

export const pixelRatio = (): number => (typeof window !== 'undefined' && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1);

/** Resizes a canvas's backing store only when the wanted size differs. */
export function sizeCanvas(canvas: HTMLCanvasElement, w: number, h: number): void {
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
}
