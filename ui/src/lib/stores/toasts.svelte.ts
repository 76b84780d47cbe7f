// Toasts: short messages at the bottom right. Errors stay until clicked; the same error is not
// shown twice in a row until a success toast has been shown.

import type { ReadOnly } from './view';

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  msg: string;
  kind: ToastKind;
}

const toasts = $state<Toast[]>([]);
export const toastList: ReadOnly<Toast[]> = toasts;

let nextId = 1;
let lastError = '';

export function showToast(msg: string, kind: ToastKind = 'info', durationMs = 4000): void {
  if (kind === 'error') {
    if (msg === lastError) return;
    lastError = msg;
  } else if (kind === 'success') {
    lastError = '';
  }
  const id = nextId++;
  toasts.push({ id, msg, kind });
  if (kind !== 'error') setTimeout(() => dismissToast(id), durationMs);
}

export function dismissToast(id: number): void {
  const index = toasts.findIndex((t) => t.id === id);
  if (index >= 0) toasts.splice(index, 1);
}
