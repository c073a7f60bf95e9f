#!/usr/bin/env node
// A signaling server that lets the agent down:
//   --silent          completes the upgrade, then never answers anything;
//   --big-frame N     completes the upgrade, then answers the first connection's introduction with
//                     one text frame of N bytes holding a valid envelope of an unknown type, then
//                     stays silent;
//   --refuse-upgrade  answers every upgrade with "403 Forbidden" and a binary body whose first bytes
//                     read as the header of a binary frame of 4 GiB (a 64-bit length).
// The first line on stdout is "listening 127.0.0.1:PORT"; then one line per event, as it happens:
// "connection K", "introduction K <register|hello>" and "refused K".
//
//   TOOLS_DIR=tools node misbehaving_signaling_server.mjs [--port N] (--silent | --big-frame N | --refuse-upgrade)
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.env.TOOLS_DIR || '.', 'package.json'));
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const port = Number(opt('--port', '0'));
const bigFrame = Number(opt('--big-frame', '0'));

const say = (line) => process.stdout.write(line + '\n');

function refuseUpgrades() {
  const body = Buffer.from([0x82, 0x7f, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6e, 0x6f]);
  const server = createServer((req, res) => res.writeHead(404).end());
  let refused = 0;
  server.on('upgrade', (req, socket) => {
    socket.on('error', () => {});
    say(`refused ${++refused}`);
    const head = 'HTTP/1.1 403 Forbidden\r\nContent-Type: application/octet-stream\r\n' +
                 `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n`;
    socket.end(Buffer.concat([Buffer.from(head), body]));
  });
  server.listen(port, '127.0.0.1', () => say(`listening 127.0.0.1:${server.address().port}`));
}

function serveWebSockets() {
  const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false, maxPayload: 1 << 20 });
  wss.on('listening', () => say(`listening 127.0.0.1:${wss.address().port}`));
  let connections = 0;
  wss.on('connection', (ws) => {
    const k = ++connections;
    say(`connection ${k}`);
    ws.on('error', () => {});
    ws.on('message', (raw) => {
      let type = '';
      try {
        type = JSON.parse(raw.toString('utf8')).type;
      } catch {
        return;
      }
      if (type !== 'register' && type !== 'hello') return;
      say(`introduction ${k} ${type}`);
      if (bigFrame > 0 && k === 1) {
        const head = '{"type":"padding","data":"';
        const tail = '"}';
        // ws writes one message as one frame.
        ws.send(head + 'x'.repeat(Math.max(0, bigFrame - head.length - tail.length)) + tail);
      }
    });
  });
}

if (args.includes('--refuse-upgrade')) refuseUpgrades();
else serveWebSockets();
process.on('SIGTERM', () => process.exit(0));
