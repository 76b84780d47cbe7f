// The page's side of the bridge to the back end. The window layer's bridge script lives in a
// script world of its own and shares only the DOM with the page, so everything goes through
// DOM events on `window` whose `detail` is a JSON string.

import type { CommandError, CommandMap, CommandName, EventMap, EventName } from './contract';

export type Unlisten = () => void;

export interface DragPosition {
  x: number;
  y: number;
}

/** The window layer's drag-and-drop notifications, one union keyed by `type`. */
export type DragNotice =
  | { type: 'enter'; paths: string[]; position: DragPosition }
  | { type: 'over'; position: DragPosition }
  | { type: 'drop'; paths: string[]; position: DragPosition }
  | { type: 'leave' };

/** What the page makes of them: enter and over are one kind, the drop position is not used. */
export type FileDragKind = 'enter' | 'drop' | 'leave';

/** The argument object of a command; may be left out for a command without required keys. */
type ArgsOf<K extends CommandName> = Record<string, never> extends CommandMap[K]['args']
  ? [args?: CommandMap[K]['args']]
  : [args: CommandMap[K]['args']];

interface Reply {
  id: number;
  ok: boolean;
  value?: unknown;
  error?: CommandError;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: CommandError) => void;
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
let nextId = 1;
let installed = false;

function parseDetail(event: Event): unknown {
  const detail = (event as CustomEvent).detail;
  if (typeof detail !== 'string') return undefined;
  try {
    return JSON.parse(detail);
  } catch {
    return undefined;
  }
}

function onReply(event: Event): void {
  const reply = parseDetail(event) as Reply | undefined;
  if (!reply || typeof reply !== 'object' || typeof reply.id !== 'number') return;
  const call = pending.get(reply.id);
  if (!call) return;
  pending.delete(reply.id);
  if (reply.ok) call.resolve(reply.value ?? null);
  else call.reject(reply.error ?? 'the command failed without a reason');
}

function onEvent(event: Event): void {
  const message = parseDetail(event) as { event?: unknown; payload?: unknown } | undefined;
  if (!message || typeof message.event !== 'string') return;
  const handlers = listeners.get(message.event);
  if (!handlers) return; // nobody listens: the event is dropped
  for (const handler of [...handlers]) {
    try {
      handler(message.payload ?? null);
    } catch (error) {
      console.warn(`Event handler for ${message.event} failed:`, error);
    }
  }
}

function install(): void {
  if (installed) return;
  installed = true;
  window.addEventListener('sorvanta:reply', onReply);
  window.addEventListener('sorvanta:event', onEvent);
}

/**
 * Sends a command with one argument object. Resolves with the answer, or rejects with the
 * back end's error value untouched: a string, or an object with a `kind`.
 */
export function invoke<K extends CommandName>(cmd: K, ...rest: ArgsOf<K>): Promise<CommandMap[K]['reply']> {
  install();
  const id = nextId++;
  const args = rest[0] ?? {};
  return new Promise<CommandMap[K]['reply']>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    window.dispatchEvent(
      new CustomEvent('sorvanta:invoke', { detail: JSON.stringify({ id, cmd, args }) }),
    );
  });
}

/** Subscribes to a back-end event; answers the function that ends the subscription. */
export function listen<E extends EventName>(
  name: E,
  handler: (payload: EventMap[E]) => void,
): Promise<Unlisten> {
  install();
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  // A wrapper per subscription, so the same handler subscribed twice is ended one at a time.
  const entry = (payload: unknown) => handler(payload as EventMap[E]);
  handlers.add(entry);
  return Promise.resolve(() => {
    const set = listeners.get(name);
    if (!set) return;
    set.delete(entry);
    if (set.size === 0) listeners.delete(name);
  });
}

/**
 * Subscribes to the files dragged over the web view. Enter and over arrive as "enter" with no
 * paths, a drop as "drop" with the dropped paths, anything else as "leave".
 */
export function onFileDrag(handler: (kind: FileDragKind, paths: string[]) => void): Promise<Unlisten> {
  const onDrag = (event: Event) => {
    const notice = parseDetail(event) as DragNotice | undefined;
    const type = notice && typeof notice === 'object' ? notice.type : undefined;
    if (type === 'enter' || type === 'over') {
      handler('enter', []);
    } else if (type === 'drop') {
      const raw = (notice as { paths?: unknown }).paths;
      const paths = Array.isArray(raw) ? raw.filter((p): p is string => typeof p === 'string') : [];
      handler('drop', paths);
    } else {
      handler('leave', []);
    }
  };
  window.addEventListener('sorvanta:drag', onDrag);
  return Promise.resolve(() => window.removeEventListener('sorvanta:drag', onDrag));
}
