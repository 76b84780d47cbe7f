export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
  theme: string | null;
  mode: string | null;
  lang: string | null;
}

export type MockAnswer =
  | { value?: unknown; error?: unknown; delayMs?: number; hang?: boolean }
  | ((args: Record<string, unknown>) => { value?: unknown; error?: unknown; delayMs?: number; hang?: boolean });

export interface MockBridge {
  calls: MockCall[];
  answers: Record<string, MockAnswer>;
  commands(): string[];
  answer(cmd: string, a: MockAnswer): void;
  emit(name: string, payload?: unknown): void;
  drag(notice: unknown): void;
  clear(): void;
  setFullscreen(on: boolean): void;
  uninstall(): void;
}

export function installMockBridge(win: Window, config?: { answers?: Record<string, MockAnswer> }): MockBridge;
