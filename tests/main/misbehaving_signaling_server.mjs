#!/usr/bin/env node
// A signaling server that completes the WebSocket upgrade and then lets the agent down:
//   --silent          never answers anything;
//   --big-frame N     answers the first connection's introduction with one text frame of N bytes
//                     holding a valid envelope of an unknown type, then stays silent.
// The first line on stdout is "listening 127.0.0.1:PORT"; then one line per event, as it happens:
// "connection K" and "introduction K <register|hello>".
//
//   TOOLS_DIR=tools node misbehaving_signaling_server.mjs [--port N] (--silent | --big-frame N)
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
process.on('SIGTERM', () => process.exit(0));
