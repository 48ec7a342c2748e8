// Echo client for the websocket benchmark: node ws_echo_client.js PORT SIZE COUNT.
// Prints the seconds COUNT round trips of SIZE-byte text messages took.
'use strict';
const WebSocket = require('ws');
const [port, size, count] = process.argv.slice(2).map(Number);
const ws = new WebSocket(`ws://127.0.0.1:${port}/echo`, { perMessageDeflate: false, maxPayload: 0 });
const payload = 'Z'.repeat(size);
let left = count + 1;
let start = 0n;
ws.on('open', () => ws.send(payload));
ws.on('message', () => {
  if (left === count + 1) start = process.hrtime.bigint();
  if (--left === 0) {
    console.log((Number(process.hrtime.bigint() - start) / 1e9).toFixed(9));
    ws.close();
    return;
  }
  ws.send(payload);
});
