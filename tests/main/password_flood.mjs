#!/usr/bin/env node
// Floods an agent with wrong passwords through the signaling server's viewer side, as a hostile viewer
// would: SOCKETS viewer sockets ask for sessions side by side, each asking again the moment it is
// refused, until COUNT requests have been answered. Prints one JSON line:
//   {"answered":N,"reasons":{"<reason>":count,...},"other":[...]}   ("other": anything but a refusal)
//
//   TOOLS_DIR=tools node password_flood.mjs --port PORT --device ID --count N [--sockets S]
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.env.TOOLS_DIR || '.', 'package.json'));
const WebSocket = require('ws');

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const port = opt('--port');
const device = opt('--device');
const count = Number(opt('--count', '1000'));
const sockets = Number(opt('--sockets', '20'));

let asked = 0;
let answered = 0;
const reasons = {};
const other = [];
const done = () => {
  process.stdout.write(JSON.stringify({ answered, reasons, other }) + '\n');
  process.exit(0);
};
setTimeout(() => {
  other.push('time limit');
  done();
}, 180000);

function ask(ws) {
  if (asked >= count) return;
  asked += 1;
  ws.send(JSON.stringify({ type: 'connect', data: { device_id: device, password: `guess-${asked}`, viewer_name: 'Flood' } }));
}

for (let i = 0; i < sockets; i++) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/viewer`);
  ws.on('open', () => ask(ws));
  ws.on('error', (err) => other.push(`socket: ${err.message}`));
  ws.on('message', (raw) => {
    const env = JSON.parse(raw.toString('utf8'));
    if (env.type === 'pending') return;
    answered += 1;
    if (env.type === 'rejected') reasons[env.data.reason] = (reasons[env.data.reason] || 0) + 1;
    else other.push(env);
    if (answered >= count) done();
    else ask(ws);
  });
}
