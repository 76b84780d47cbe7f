// Toasts: short messages at the bottom right. Errors stay until clicked; the same error is not
// shown twice in a row until a success toast has been shown.

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  msg: string;
  kind: ToastKind;
}

export const toastList = $state<Toast[]>([]);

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
  toastList.push({ id, msg, kind });
  if (kind !== 'error') setTimeout(() => dismissToast(id), durationMs);
}

export function dismissToast(id: number): void {
  const index = toastList.findIndex((t) => t.id === id);
  if (index >= 0) toastList.splice(index, 1);
}
