// A strict websocket server on node's "ws" package (it refuses unmasked or malformed
// client frames). Usage: node ws_node_peer.js [CERT KEY]. Prints its port first.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const tls = process.argv.length >= 4;
const server = tls
  ? https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) })
  : http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 64 * 1024 * 1024 });

wss.on('connection', (ws, req) => {
  const path = req.url;
  const echo = () => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  if (path === '/echo') {
    echo();
  } else if (path === '/push') {
    ws.send('hello from node');
    ws.send(Buffer.from([0, 1, 2]));
    echo();
  } else if (path === '/fragments') {
    ws.send('frag', { fin: false });
    ws.send('ment', { fin: false });
    ws.send('ed', { fin: true });
    echo();
  } else if (path === '/ping') {
    ws.on('pong', (data) => ws.send('pong ' + data.toString()));
    ws.ping('node ping');
    echo();
  } else if (path === '/close') {
    ws.close(4002, 'node bye');
  } else {
    ws.close(1008, 'unknown path');
  }
  // A client frame that breaks the protocol shows here and ends the connection.
  ws.on('error', (err) => process.stderr.write('client error: ' + err.message + '\n'));
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
