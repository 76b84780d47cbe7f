// Keeps keyboard focus inside an open dialog. Dialogs stack: only the top one traps, and a
// dialog that closes while focus already sits in another trapped dialog hands its return
// target on, so closing the last one returns focus to where the user was before the first.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'iframe',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

interface TrapRecord {
  returnTo: Element | null;
}

const stack: HTMLElement[] = [];
const records = new Map<HTMLElement, TrapRecord>();

export function focusableIn(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.getClientRects().length > 0 && !el.hasAttribute('inert'),
  );
}

function initialTarget(dialog: HTMLElement): HTMLElement {
  return dialog.querySelector<HTMLElement>('[data-autofocus]') ?? focusableIn(dialog)[0] ?? dialog;
}

function focusWithoutScroll(el: Element | null): void {
  (el as HTMLElement | null)?.focus?.({ preventScroll: true });
}

export function focusTrap(dialog: HTMLElement): { destroy(): void } {
  const record: TrapRecord = { returnTo: document.activeElement };
  records.set(dialog, record);
  stack.push(dialog);
  const isTop = () => stack[stack.length - 1] === dialog;

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Tab' || !isTop()) return;
    const items = focusableIn(dialog);
    if (items.length === 0) {
      event.preventDefault();
      focusWithoutScroll(dialog);
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    const outside = !active || !dialog.contains(active);
    if (event.shiftKey) {
      if (active === dialog || active === first || outside) {
        event.preventDefault();
        focusWithoutScroll(last);
      }
    } else if (active === dialog || active === last || outside) {
      event.preventDefault();
      focusWithoutScroll(first);
    }
  };

  const onFocusIn = (event: FocusEvent) => {
    if (!isTop()) return;
    const target = event.target as Node | null;
    if (target && !dialog.contains(target)) focusWithoutScroll(initialTarget(dialog));
  };

  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('focusin', onFocusIn);
  focusWithoutScroll(initialTarget(dialog));

  return {
    destroy() {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn);
      const index = stack.lastIndexOf(dialog);
      if (index >= 0) stack.splice(index, 1);
      records.delete(dialog);

      const active = document.activeElement;
      const other = active && !dialog.contains(active) ? active.closest('[role="dialog"]') : null;
      if (other) {
        const otherRecord = records.get(other as HTMLElement);
        if (otherRecord) otherRecord.returnTo = record.returnTo;
        return;
      }
      if (record.returnTo && record.returnTo.isConnected) focusWithoutScroll(record.returnTo);
    },
  };
}
