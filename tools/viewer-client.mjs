#!/usr/bin/env node
// A viewer without a browser, for tests of admission and signaling that need no media: speaks the
// viewer protocol of signaling-server.mjs over one WebSocket and prints every envelope the server
// sends as one JSON line on stdout.
//
//   node tools/viewer-client.mjs --port PORT [--device ID --password PW [--name NAME]] [options]
//
//   --server URL        ws://127.0.0.1:PORT/ws/viewer; or --port PORT
//   --device, --password, --name   ask for a session ("connect"); the name defaults to "Technician"
//   --until TYPE        exit 0 once an envelope of TYPE arrives (e.g. accepted, rejected, closed);
//                       "rejected", "closed" or "error" arriving instead exits 1
//   --timeout S         time limit for --until, seconds (default 60); exceeding it exits 1
//   --hold              after --until, stay connected (and so in the session) until stdin ends or
//                       SIGTERM/SIGINT; leaving then gives the agent "peer_gone"
//   --pipe              send each stdin line (one envelope of JSON text) to the server as it is, and
//                       end when stdin ends; e.g. {"type":"signal","data":{"payload":{...}}}
//   --to-device ID JSON send the envelope JSON to device ID verbatim (the server needs --test-hooks);
//                       may be given more than once; sent before "connect"
// Exit status: 0 done, 1 the awaited envelope did not come, 2 bad arguments, 3 no connection.
import WebSocket from 'ws';
import { createInterface } from 'node:readline';

const ENDING = new Set(['rejected', 'closed', 'error']);

function parseArgs(argv) {
  const o = { name: 'Technician', timeout: 60, toDevice: [], hold: false, pipe: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--server': o.server = val(); break;
      case '--port': o.server = `ws://127.0.0.1:${val()}/ws/viewer`; break;
      case '--device': o.device = val(); break;
      case '--password': o.password = val(); break;
      case '--name': o.name = val(); break;
      case '--until': o.until = val(); break;
      case '--timeout': o.timeout = Number(val()); break;
      case '--hold': o.hold = true; break;
      case '--pipe': o.pipe = true; break;
      case '--to-device': {
        const id = val();
        const text = val();
        let envelope;
        try {
          envelope = JSON.parse(text);
        } catch {
          throw new Error(`--to-device needs JSON, got ${text}`);
        }
        o.toDevice.push({ device_id: id, envelope });
        break;
      }
      default: throw new Error(`unknown option ${a}`);
    }
  }
  if (!o.server) throw new Error('--server or --port is required');
  if ((o.device === undefined) !== (o.password === undefined)) throw new Error('--device and --password go together');
  if (!(o.timeout > 0)) throw new Error('--timeout needs a positive number');
  return o;
}

function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`viewer-client: ${err.message}\n`);
    process.exit(2);
  }
  const ws = new WebSocket(o.server);
  let opened = false;
  let exitCode = 0;
  const finish = (code) => {
    exitCode = code;
    if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
    else process.exit(exitCode);
  };
  ws.on('close', () => process.exit(opened ? exitCode : 3));
  ws.on('error', (err) => {
    process.stderr.write(`viewer-client: ${err.message}\n`);
    if (!opened) process.exit(3);
  });
  process.on('SIGTERM', () => finish(0));
  process.on('SIGINT', () => finish(0));

  let timer = null;
  const waitStdinEnd = () => {
    const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
    rl.on('line', (line) => { if (o.pipe && line.trim()) ws.send(line); });
    rl.on('close', () => finish(0));
  };

  ws.on('open', () => {
    opened = true;
    for (const t of o.toDevice) ws.send(JSON.stringify({ type: 'to_device', data: t }));
    if (o.device !== undefined) {
      ws.send(JSON.stringify({ type: 'connect', data: { device_id: o.device, password: o.password, viewer_name: o.name } }));
    }
    if (o.until) {
      timer = setTimeout(() => {
        process.stderr.write(`viewer-client: no "${o.until}" within ${o.timeout} s\n`);
        finish(1);
      }, o.timeout * 1000);
    } else if (o.pipe || o.hold) {
      waitStdinEnd();
    } else {
      // Nothing to wait for: let the server answer what was sent, then leave.
      setTimeout(() => finish(0), 500);
    }
  });

  ws.on('message', (raw) => {
    const text = raw.toString('utf8');
    process.stdout.write(text + '\n');
    if (!o.until || timer === null) return;
    let type;
    try {
      type = JSON.parse(text).type;
    } catch {
      return;
    }
    if (type === o.until) {
      clearTimeout(timer);
      timer = null;
      if (o.hold || o.pipe) waitStdinEnd();
      else finish(0);
    } else if (ENDING.has(type)) {
      clearTimeout(timer);
      timer = null;
      finish(1);
    }
  });
}

main();
