// A Control API client on the npm ws package: authorises, reads, writes, subscribes and
// prints every text it receives as one line, until it has seen `updates` updates.
//   node ws_client.mjs PORT TOKEN UPDATES
import WebSocket from 'ws';

const [port, token, updates] = process.argv.slice(2);
const wanted = Number(updates);
const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
let seen = 0;
const timer = setTimeout(() => {
  console.log('timeout');
  process.exit(1);
}, 30000);

ws.on('open', () => {
  ws.send(JSON.stringify({ msgID: 'w1', method: 'set', path: '/player/loop', payload: true }));
  ws.send(JSON.stringify({ msgID: 'w2', method: 'auth', token }));
  ws.send(JSON.stringify({ msgID: 'w3', method: 'set', path: '/audio/mixers/0/faders/1/fader', payload: -6 }));
  ws.send(JSON.stringify({ msgID: 'w4', method: 'get', path: '/general/_api_version' }));
  ws.send(JSON.stringify({ msgID: 'w5', method: 'subscribe', path: '/player/time' }));
});
ws.on('message', (data, binary) => {
  if (binary) return;
  const text = data.toString();
  console.log(text);
  if (JSON.parse(text).method === 'update' && ++seen >= wanted) {
    clearTimeout(timer);
    ws.close();
  }
});
ws.on('close', (code) => {
  console.log(`closed ${code}`);
  process.exit(0);
});
ws.on('error', (e) => console.log(`error ${e.message}`));
