// How About shows the installation serial: groups of four from the start, joined by "-".

const GROUP = 4;

/** "KWEN0123…" shows as "KWEN-0123-…"; a text of four characters or fewer stays as it is. */
export function groupSerial(serial: string): string {
  if (serial.length <= GROUP) return serial;
  const groups: string[] = [];
  for (let i = 0; i < serial.length; i += GROUP) groups.push(serial.slice(i, i + GROUP));
  return groups.join('-');
}
