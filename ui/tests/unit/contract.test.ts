// The page's wrappers against the command list that the back end's registry is checked
// against as well: the same 57 names, each sending exactly its argument keys.
import { readFileSync } from 'node:fs';
import { fileURLToPath, URL as NodeURL } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { commands } from '../../src/lib/commands';
import { installMockBridge, type MockBridge } from '../support/mock-bridge.js';

interface Arg {
  key: string;
  type: string;
  optional?: boolean;
}
interface Command {
  name: string;
  args: Arg[];
}

const contract = JSON.parse(
  readFileSync(fileURLToPath(new NodeURL('../../../contract/commands.json', import.meta.url)), 'utf8'),
) as { records: Record<string, unknown>; commands: Command[] };

function sample(type: string, i: number): unknown {
  switch (type) {
    case 'bool':
      return i % 2 === 0;
    case 'i32':
    case 'u16':
    case 'u32':
    case 'i64':
    case 'usize':
      return 7 + i;
    case 'number':
      return 0.25 + i;
    case 'string':
      return `text-${i}`;
    case 'any':
      return { any: i };
    case 'Protocol':
      return 'dante';
    default: {
      const record = contract.records[type];
      if (record && typeof record === 'object') {
        return Object.fromEntries(
          Object.entries(record as Record<string, string>).map(([k, t], j) => [
            k,
            t.endsWith('[]') ? [sample(t.slice(0, -2), j)] : sample(t, j),
          ]),
        );
      }
      throw new Error(`no sample for type ${type}`);
    }
  }
}

let mock: MockBridge;
beforeEach(() => {
  mock = installMockBridge(window);
});
afterEach(() => mock.uninstall());

describe('command wrappers', () => {
  it('exist for exactly the 57 commands of the list', () => {
    expect(contract.commands).toHaveLength(57);
    expect(Object.keys(commands).sort()).toEqual(contract.commands.map((c) => c.name).sort());
  });

  it.each(contract.commands.map((c) => [c.name, c] as const))('%s sends exactly its keys', async (name, command) => {
    const values = command.args.map((a, i) => sample(a.type, i));
    const wrapper = commands[name as keyof typeof commands] as (...args: unknown[]) => Promise<unknown>;
    expect(wrapper.length).toBe(command.args.length);
    await wrapper(...values);
    const call = mock.calls.at(-1)!;
    expect(call.cmd).toBe(name);
    expect(Object.keys(call.args)).toEqual(command.args.map((a) => a.key));
    command.args.forEach((a, i) => expect(call.args[a.key]).toEqual(values[i]));
  });

  it('resolves with the answer and rejects with the error untouched', async () => {
    mock.answer('app_version', { value: '35.1009' });
    await expect(commands.app_version()).resolves.toBe('35.1009');
    mock.answer('load_media', { error: { kind: 'tooLarge', limitMb: 16 } });
    await expect(commands.load_media('/a.m3u', true)).rejects.toEqual({ kind: 'tooLarge', limitMb: 16 });
    mock.answer('open_url', { error: 'only http(s) URLs are allowed' });
    await expect(commands.open_url('file:///etc/passwd')).rejects.toBe('only http(s) URLs are allowed');
  });

  it('leaves out an absent audio host rather than sending null', async () => {
    await commands.list_audio_devices();
    expect(mock.calls.at(-1)!.args).toEqual({});
  });
});

// The records and events of this side against contract/events.json: every event with its
// payload type, every record with its keys in the order the back end sends them.
describe('events and records', () => {
  const source = readFileSync(fileURLToPath(new NodeURL('../../src/lib/contract.ts', import.meta.url)), 'utf8');
  const events = JSON.parse(
    readFileSync(fileURLToPath(new NodeURL('../../../contract/events.json', import.meta.url)), 'utf8'),
  ) as { events: { name: string; payload: string }[]; records: Record<string, string[]> };

  function body(name: string): string {
    const match = new RegExp(`export interface ${name} \\{([^}]*)\\}`).exec(source);
    if (!match) throw new Error(`contract.ts declares no interface ${name}`);
    return match[1];
  }

  it.each(Object.entries(events.records))('%s lists its keys in order', (name, keys) => {
    const declared = [...body(name).matchAll(/^\s*(\w+)\??:/gm)].map((m) => m[1]);
    expect(declared).toEqual(keys);
  });

  it('EventMap names every event with its payload', () => {
    const declared = [...body('EventMap').matchAll(/^\s*'([^']+)':\s*([^;]+);/gm)].map((m) => ({
      name: m[1],
      payload: m[2].trim(),
    }));
    expect(declared).toEqual(events.events);
  });
});
