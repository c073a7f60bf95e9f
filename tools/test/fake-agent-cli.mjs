#!/usr/bin/env node
// Stands in for the agent binary in the run-demo.sh test: registers at $VELKARION_SERVER, prints
// "registered <id>", and on SIGINT prints "stopping" and exits with status 0, as the agent does.
import WebSocket from 'ws';

const ws = new WebSocket(process.env.VELKARION_SERVER);
ws.on('open', () => ws.send(JSON.stringify({ type: 'register', data: { name: 'demo', os: 'windows', version: '0.1.0' } })));
ws.on('message', (raw) => {
  const env = JSON.parse(raw);
  if (env.type === 'registered') console.log(`registered ${env.data.device_id}`);
});
ws.on('error', (err) => {
  console.error(`fake agent: ${err.message}`);
  process.exit(1);
});
process.on('SIGINT', () => {
  console.log('stopping');
  process.exit(0);
});
