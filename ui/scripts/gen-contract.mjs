#!/usr/bin/env node
// Writes src/lib/contract.ts, the page's declarations of everything that crosses the bridge,
// from contract/records.json, contract/events.json and contract/commands.json: the records
// with their keys in the order the back end sends them, the error objects, the events with
// their payloads, and every command with its arguments, answer and error. The page is typed
// against these declarations, so the type check fails where the page and the contract part.
// Runs before every build, type check and test run (package.json); the output is not
// committed. A type the contract does not define fails the generation.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const contractDir = join(here, '..', '..', 'contract');
const target = join(here, '..', 'src', 'lib', 'contract.ts');

const read = (name) => JSON.parse(readFileSync(join(contractDir, name), 'utf8'));
const { types: aliases, records, errors } = read('records.json');
const { events } = read('events.json');
const { commands } = read('commands.json');

const NUMBERS = new Set(['i32', 'u16', 'u32', 'i64', 'u64', 'usize', 'number']);
const PRIMITIVES = { bool: 'boolean', string: 'string', null: 'null', any: 'unknown' };

/** Splits a type expression at `sep` outside brackets. */
function splitTop(text, sep) {
  const out = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '[') depth++;
    else if (text[i] === ']') depth--;
    else if (depth === 0 && text.startsWith(sep, i)) {
      out.push(text.slice(start, i));
      start = i + sep.length;
      i = start - 1;
    }
  }
  out.push(text.slice(start));
  return out;
}

/** The TypeScript form of a contract type expression. */
function ts(type, where) {
  const alternatives = splitTop(type, ' | ');
  if (alternatives.length > 1) return alternatives.map((a) => ts(a, where)).join(' | ');
  if (type.endsWith('[]')) {
    const inner = ts(type.slice(0, -2), where);
    return inner.includes(' | ') ? `(${inner})[]` : `${inner}[]`;
  }
  if (type.startsWith('[')) {
    return `[${splitTop(type.slice(1, -1), ', ').map((p) => ts(p, where)).join(', ')}]`;
  }
  if (type.startsWith('"')) return `'${JSON.parse(type)}'`;
  if (NUMBERS.has(type)) return 'number';
  if (type in PRIMITIVES) return PRIMITIVES[type];
  if (type in aliases || type in records || type in errors) return type;
  throw new Error(`${where}: unknown type ${type}`);
}

const key = (k) => (/^[A-Za-z_$][\w$]*$/.test(k) ? k : `'${k}'`);

const out = [
  '// Generated from contract/ by scripts/gen-contract.mjs before every build, check and test run.',
  '// Do not edit: change the files in contract/ instead.',
  '',
];

for (const [name, type] of Object.entries(aliases)) out.push(`export type ${name} = ${ts(type, name)};`, '');

for (const [name, fields] of Object.entries(records)) {
  out.push(`export interface ${name} {`);
  for (const [k, type] of Object.entries(fields)) out.push(`  ${key(k)}: ${ts(type, `${name}.${k}`)};`);
  out.push('}', '');
}

for (const [family, variants] of Object.entries(errors)) {
  out.push(`export type ${family} =`);
  for (const [kind, fields] of Object.entries(variants)) {
    const own = Object.entries(fields).map(([k, t]) => `${key(k)}: ${ts(t, `${family}.${kind}.${k}`)}`);
    const members = [`kind: '${kind}'`, ...own];
    out.push(`  | { ${members.join('; ')} }`);
  }
  out[out.length - 1] += ';';
  out.push('');
}

out.push('/** An error as the back end returns it: plain text, or one of the error objects. */');
out.push(`export type CommandError = string | ${Object.keys(errors).join(' | ')};`, '');

out.push('/** The back end\'s events and their payloads. */', 'export interface EventMap {');
for (const e of events) out.push(`  '${e.name}': ${ts(e.payload, e.name)};`);
out.push('}', '', 'export type EventName = keyof EventMap;', '');

const errorType = (e, where) => (e === 'none' ? 'never' : e === 'text' ? 'string' : ts(e, where));
out.push('/** Every command: the argument object it takes, its answer and its error. */');
out.push('export interface CommandMap {');
for (const c of commands) {
  const args = c.args.map((a) =>
    a.optional ? `${key(a.key)}?: ${ts(a.type, c.name)} | null` : `${key(a.key)}: ${ts(a.type, c.name)}`,
  );
  out.push(`  ${c.name}: {`);
  out.push(`    args: ${args.length ? `{ ${args.join('; ')} }` : 'Record<string, never>'};`);
  out.push(`    reply: ${ts(c.reply, c.name)};`);
  out.push(`    error: ${errorType(c.error, c.name)};`);
  out.push('  };');
}
out.push('}', '', 'export type CommandName = keyof CommandMap;', '');

const text = out.join('\n');
// Written only when it changed, so that the build's inputs keep their times.
if (!existsSync(target) || readFileSync(target, 'utf8') !== text) writeFileSync(target, text);
