// A Control API client on the npm ws package that only listens: it subscribes, then sends
// nothing for SECONDS (ws answers the server's pings by itself), then asks once and prints
// the reply. Prints "closed CODE" and fails when the server ends the connection before.
//   node ws_listener.mjs PORT SECONDS
import WebSocket from 'ws';

const [port, seconds] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
let done = false;
let pings = 0;
ws.on('ping', () => { pings += 1; });
ws.on('open', () => {
  ws.send(JSON.stringify({ msgID: 's', method: 'subscribe', path: '/player/time' }));
  setTimeout(() => {
    ws.send(JSON.stringify({ msgID: 'late', method: 'get', path: '/general/_api_version' }));
  }, Number(seconds) * 1000);
});
ws.on('message', (data) => {
  const reply = JSON.parse(data.toString());
  if (reply.msgID !== 'late') return;
  console.log(`pings ${pings}`);
  console.log(data.toString());
  done = true;
  ws.close();
});
ws.on('close', (code) => {
  if (!done) {
    console.log(`closed ${code}`);
    process.exit(1);
  }
});
ws.on('error', (e) => {
  console.log(`error ${e.message}`);
  process.exit(1);
});
