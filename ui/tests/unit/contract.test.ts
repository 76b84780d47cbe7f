// The page's wrappers against the command list that the back end's registry is checked
// against as well: the same 57 names, each sending exactly its argument keys in their order
// (the type check holds the wrappers to the declarations generated from contract/, but not
// to the order of the keys they send).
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

const readContract = (name: string): unknown =>
  JSON.parse(readFileSync(fileURLToPath(new NodeURL(`../../../contract/${name}`, import.meta.url)), 'utf8'));
const contract = {
  ...(readContract('commands.json') as { commands: Command[] }),
  records: (readContract('records.json') as { records: Record<string, Record<string, string>> }).records,
};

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
      if (record) {
        return Object.fromEntries(
          Object.entries(record).map(([k, t], j) => [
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
