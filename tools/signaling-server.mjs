#!/usr/bin/env node
// Local signaling server: a test and demo fixture for velkarion-connect-agent, not a product.
//
// One process, bound to 127.0.0.1 only, serving:
//   ws://127.0.0.1:PORT/ws         the device (agent) side, spoken by the agent
//   ws://127.0.0.1:PORT/ws/viewer  the viewer side, a small protocol of this fixture (below)
//   http://127.0.0.1:PORT/viewer/  the viewer page of tools/viewer/ (static files)
//   http://127.0.0.1:PORT/state    a JSON snapshot of devices and sessions, for tests to poll
//
// Every WebSocket frame in either direction is one text frame holding {"type": string, "data": any}.
//
// Device side (what the agent sends and expects):
//   register {name, os, version}            -> registered {device_id, device_secret}
//   hello {device_id, device_secret, ...}   -> hello_ok {device_id}
//                                              or error {code: "unauthorized", message}
//   accept {session_id}                     -> viewer gets "accepted", agent gets
//                                              session_ready {session_id, viewer_name, ice_servers, polite}
//   reject {session_id, reason}             -> viewer gets "rejected" {session_id, reason}
//   signal {session_id, payload}            -> viewer gets "signal" {session_id, payload}
//   close {session_id, reason}              -> viewer gets "closed" {session_id, reason}
//   The server sends the agent "incoming" {session_id, viewer_name, password} when a viewer asks,
//   and "peer_gone" {session_id, reason} when that viewer leaves (or its socket closes) before the
//   session was rejected or closed. A device message naming a session of another device is refused
//   with error "unknown_session" (a "signal" for a session that has ended is dropped). Device ids are nine digits; secrets are kept only as SHA-256 digests.
//   Sessions outlive a device's reconnect (the media runs peer to peer): what is meant for a device
//   while it is offline is held and sent right after its next "hello_ok", in order. A newer connection
//   of the same device replaces the older one.
//
// Viewer side (this fixture's own protocol):
//   connect {device_id, password, viewer_name?} -> pending {session_id}, then accepted
//                                                  {session_id, ice_servers} or rejected {session_id, reason}
//                                                  (device_id may be written with spaces: "123 456 789")
//   signal {payload}                            -> relayed to the agent as signal {session_id, payload}
//                                                  (only once accepted)
//   leave {}                                    -> agent gets peer_gone {session_id, reason: "viewer left"}
//   From the server: signal {session_id, payload}, closed {session_id, reason} (the agent closed it),
//   error {code, message} with the codes
//   "bad_request", "unknown_device", "device_offline", "in_session", "no_session".
//   One session per viewer socket at a time; after rejected/closed the same socket may connect again.
//   With --test-hooks a viewer socket may also send
//     to_device {device_id, envelope: {type, data}}  -> the envelope is sent to that device verbatim
//     to_device {device_id, text}                    -> the text is sent to that device as one frame,
//                                                       as it stands (it need not be JSON at all)
//   so that tests can send the agent messages no well-behaved server would.
//
// Options (flags win over environment):
//   --port N           SIGNALING_PORT, default 0 (pick a free port). The first line on stdout is
//                      "listening 127.0.0.1:PORT".
//   --state FILE       SIGNALING_STATE: keep issued device ids in this JSON file across restarts.
//   --ice-servers JSON SIGNALING_ICE_SERVERS: array of {urls, username, credential}; default [].
//   --test-hooks       enable "to_device" (above).
//   --verbose          log the type of every frame in both directions.
// Logs go to stderr, one line per event; passwords and device secrets are never logged.

import { createServer } from 'node:http';
import { createHash, randomBytes, randomInt, timingSafeEqual } from 'node:crypto';
import { readFileSync, writeFileSync, renameSync, existsSync, realpathSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
const HOST = '127.0.0.1';
const MAX_FRAME = 16 * 1024 * 1024;

function log(event, fields = {}) {
  const parts = Object.entries(fields).map(([k, v]) => {
    const s = typeof v === 'string' ? v : JSON.stringify(v);
    return `${k}=${/^[\w.:\-/]+$/.test(s) ? s : JSON.stringify(s)}`;
  });
  process.stderr.write(`signaling: ${event}${parts.length ? ' ' + parts.join(' ') : ''}\n`);
}

function parseArgs(argv, env) {
  const opts = {
    port: env.SIGNALING_PORT ?? '0',
    state: env.SIGNALING_STATE || null,
    iceServers: env.SIGNALING_ICE_SERVERS ?? '[]',
    testHooks: false,
    verbose: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = value();
    else if (a === '--state') opts.state = value();
    else if (a === '--ice-servers') opts.iceServers = value();
    else if (a === '--test-hooks') opts.testHooks = true;
    else if (a === '--verbose') opts.verbose = true;
    else if (a === '--help' || a === '-h') opts.help = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (!/^\d+$/.test(String(opts.port)) || Number(opts.port) > 65535) {
    throw new Error(`port must be a number from 0 to 65535`);
  }
  opts.port = Number(opts.port);
  let ice;
  try {
    ice = JSON.parse(opts.iceServers);
  } catch {
    throw new Error('ice servers must be a JSON array');
  }
  if (!Array.isArray(ice) || !ice.every(isIceServer)) {
    throw new Error('ice servers must be a JSON array of {urls: [string], username?, credential?}');
  }
  opts.iceServers = ice;
  return opts;
}

function isIceServer(s) {
  return s && typeof s === 'object' && Array.isArray(s.urls) && s.urls.every((u) => typeof u === 'string') &&
    (s.username === undefined || typeof s.username === 'string') &&
    (s.credential === undefined || typeof s.credential === 'string');
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const digest = (secret) => createHash('sha256').update(secret, 'utf8').digest();

// Device registry: device_id -> {secretDigest: Buffer, name}. Persisted only when a state file is given.
class Registry {
  constructor(path) {
    this.path = path;
    this.devices = new Map();
    if (path && existsSync(path)) {
      const doc = JSON.parse(readFileSync(path, 'utf8'));
      for (const [id, d] of Object.entries(doc.devices ?? {})) {
        this.devices.set(id, { secretDigest: Buffer.from(d.secret_sha256, 'hex'), name: d.name ?? '' });
      }
    }
  }

  register(name) {
    let id;
    do id = String(randomInt(100000000, 1000000000)); while (this.devices.has(id));
    const secret = randomBytes(32).toString('base64url');
    this.devices.set(id, { secretDigest: digest(secret), name });
    this.save();
    return { id, secret };
  }

  check(id, secret) {
    const d = this.devices.get(id);
    if (!d || typeof secret !== 'string') return false;
    return timingSafeEqual(d.secretDigest, digest(secret));
  }

  save() {
    if (!this.path) return;
    const devices = {};
    for (const [id, d] of this.devices) devices[id] = { secret_sha256: d.secretDigest.toString('hex'), name: d.name };
    const tmp = `${this.path}.tmp`;
    writeFileSync(tmp, JSON.stringify({ devices }, null, 2) + '\n', { mode: 0o600 });
    renameSync(tmp, this.path);
  }
}

function send(ws, type, data, verbose, who) {
  if (ws.readyState !== ws.OPEN) return false;
  ws.send(JSON.stringify(data === undefined ? { type } : { type, data }));
  if (verbose) log('sent', { to: who, type });
  return true;
}

function decodeFrame(raw, isBinary) {
  if (isBinary) return null;
  let env;
  try {
    env = JSON.parse(raw.toString('utf8'));
  } catch {
    return null;
  }
  if (!isObject(env) || typeof env.type !== 'string') return null;
  return { type: env.type, data: env.data ?? null };
}

export async function startServer(options = {}) {
  const opts = { port: 0, state: null, iceServers: [], testHooks: false, verbose: false, ...options };
  const registry = new Registry(opts.state);
  const online = new Map(); // device_id -> ws of the device's current connection
  const held = new Map(); // device_id -> envelopes for a device in a session that is offline just now
  const sessions = new Map(); // session_id -> {id, deviceId, viewer, viewerName, state}
  const v = opts.verbose;

  const viewerDir = join(here, 'viewer');
  const staticFiles = {
    '/viewer/': ['index.html', 'text/html; charset=utf-8'],
    '/viewer/index.html': ['index.html', 'text/html; charset=utf-8'],
    '/viewer/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
    '/viewer/transfer.js': ['transfer.js', 'text/javascript; charset=utf-8'],
    '/viewer/clipboard.js': ['clipboard.js', 'text/javascript; charset=utf-8'],
  };

  const http = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405).end();
      return;
    }
    if (url.pathname === '/' || url.pathname === '/viewer') {
      res.writeHead(302, { location: '/viewer/' + url.search }).end();
      return;
    }
    if (url.pathname === '/state') {
      const body = JSON.stringify(snapshot());
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(body);
      return;
    }
    const file = staticFiles[url.pathname];
    if (!file) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
      return;
    }
    try {
      const body = await readFile(join(viewerDir, file[0]));
      res.writeHead(200, { 'content-type': file[1], 'cache-control': 'no-store' }).end(body);
    } catch {
      res.writeHead(500, { 'content-type': 'text/plain' }).end('could not read the file\n');
    }
  });

  const wssDevice = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME });
  const wssViewer = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME });
  http.on('upgrade', (req, socket, head) => {
    const path = new URL(req.url, 'http://localhost').pathname;
    const wss = path === '/ws' ? wssDevice : path === '/ws/viewer' ? wssViewer : null;
    if (!wss) {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
  });

  function snapshot() {
    return {
      devices: [...registry.devices.entries()].map(([id, d]) => ({ device_id: id, name: d.name, online: online.has(id) })),
      sessions: [...sessions.values()].map((s) => ({
        session_id: s.id, device_id: s.deviceId, viewer_name: s.viewerName, state: s.state,
      })),
    };
  }

  // Sends to the device, or holds the message until its next hello while it is offline: a session's
  // media runs peer to peer and outlives a signaling reconnect, so nothing of it may be lost meanwhile.
  function toDevice(deviceId, type, data) {
    const ws = online.get(deviceId);
    if (ws) return send(ws, type, data, v, deviceId);
    if (!held.has(deviceId)) held.set(deviceId, []);
    held.get(deviceId).push({ type, data });
    return false;
  }

  function endSession(s, viewerType, viewerData) {
    sessions.delete(s.id);
    if (s.viewer.session === s) s.viewer.session = null;
    if (viewerType) send(s.viewer.ws, viewerType, viewerData, v, 'viewer');
  }

  // ---- device side ----
  wssDevice.on('connection', (ws) => {
    const dev = { ws, id: null };
    ws.on('message', (raw, isBinary) => {
      const env = decodeFrame(raw, isBinary);
      if (!env) {
        log('device frame undecodable');
        return;
      }
      if (v) log('received', { from: dev.id ?? 'device', type: env.type });
      const d = isObject(env.data) ? env.data : {};
      switch (env.type) {
        case 'register': {
          const name = typeof d.name === 'string' ? d.name : '';
          const { id, secret } = registry.register(name);
          bind(id);
          log('device registered', { device: id, name });
          send(ws, 'registered', { device_id: id, device_secret: secret }, v, id);
          return;
        }
        case 'hello': {
          if (!registry.check(d.device_id, d.device_secret)) {
            log('device unauthorized', { device: typeof d.device_id === 'string' ? d.device_id : '?' });
            send(ws, 'error', { code: 'unauthorized', message: 'unknown device or wrong secret' }, v, 'device');
            return;
          }
          bind(d.device_id);
          log('device hello', { device: d.device_id, name: typeof d.name === 'string' ? d.name : '' });
          send(ws, 'hello_ok', { device_id: d.device_id }, v, d.device_id);
          for (const m of held.get(d.device_id) ?? []) send(ws, m.type, m.data, v, d.device_id);
          held.delete(d.device_id);
          return;
        }
        case 'accept':
        case 'reject':
        case 'signal':
        case 'close':
          if (!dev.id) {
            send(ws, 'error', { code: 'not_registered', message: 'say register or hello first' }, v, 'device');
            return;
          }
          onSessionMessage(env.type, d);
          return;
        default:
          log('device message ignored', { device: dev.id ?? '?', type: env.type });
      }
    });
    ws.on('close', () => {
      if (dev.id && online.get(dev.id) === ws) {
        online.delete(dev.id);
        log('device offline', { device: dev.id });
      }
    });
    ws.on('error', (err) => log('device socket error', { err: err.message }));

    function bind(id) {
      if (dev.id === id) return;
      if (dev.id && online.get(dev.id) === ws) online.delete(dev.id);
      dev.id = id;
      const previous = online.get(id);
      online.set(id, ws);
      // A device that reconnects replaces its old connection; sessions stay with the device id.
      if (previous && previous !== ws) previous.close(4000, 'replaced by a newer connection');
    }

    function onSessionMessage(type, d) {
      const s = typeof d.session_id === 'string' ? sessions.get(d.session_id) : undefined;
      if (!s && type === 'signal') {
        // Candidates still trickling after the viewer left: nothing to tell the agent.
        log('signal for an ended session dropped', { device: dev.id });
        return;
      }
      if (!s || s.deviceId !== dev.id) {
        log('device named an unknown session', { device: dev.id, type });
        send(ws, 'error', { code: 'unknown_session', message: `no such session for this device` }, v, dev.id);
        return;
      }
      if (type === 'accept' && s.state === 'pending') {
        s.state = 'ready';
        log('session accepted', { session: s.id, device: dev.id });
        send(ws, 'session_ready',
          { ice_servers: opts.iceServers, polite: false, session_id: s.id, viewer_name: s.viewerName }, v, dev.id);
        send(s.viewer.ws, 'accepted', { ice_servers: opts.iceServers, session_id: s.id }, v, 'viewer');
      } else if (type === 'reject' && s.state === 'pending') {
        const reason = typeof d.reason === 'string' ? d.reason : '';
        log('session rejected', { session: s.id, device: dev.id, reason });
        endSession(s, 'rejected', { reason, session_id: s.id });
      } else if (type === 'signal' && s.state === 'ready') {
        send(s.viewer.ws, 'signal', { payload: d.payload ?? null, session_id: s.id }, v, 'viewer');
      } else if (type === 'close') {
        const reason = typeof d.reason === 'string' ? d.reason : '';
        log('session closed by device', { session: s.id, device: dev.id, reason });
        endSession(s, 'closed', { reason, session_id: s.id });
      } else {
        log('device message out of turn', { session: s.id, type, state: s.state });
      }
    }
  });

  // ---- viewer side ----
  wssViewer.on('connection', (ws) => {
    const viewer = { ws, session: null };
    const fail = (code, message) => send(ws, 'error', { code, message }, v, 'viewer');
    ws.on('message', (raw, isBinary) => {
      const env = decodeFrame(raw, isBinary);
      if (!env) {
        fail('bad_request', 'each frame must be a JSON object with a string "type"');
        return;
      }
      if (v) log('received', { from: 'viewer', type: env.type });
      const d = isObject(env.data) ? env.data : {};
      switch (env.type) {
        case 'connect': {
          if (viewer.session) return fail('in_session', 'leave the current session first');
          if (typeof d.device_id !== 'string' || typeof d.password !== 'string' ||
              (d.viewer_name !== undefined && typeof d.viewer_name !== 'string')) {
            return fail('bad_request', 'connect needs the strings device_id and password');
          }
          const deviceId = d.device_id.replace(/\s+/g, '');
          if (!registry.devices.has(deviceId)) return fail('unknown_device', 'no device has that id');
          const agent = online.get(deviceId);
          if (!agent) return fail('device_offline', 'that device is not connected');
          const s = { id: randomBytes(12).toString('hex'), deviceId, viewer, viewerName: d.viewer_name ?? '', state: 'pending' };
          sessions.set(s.id, s);
          viewer.session = s;
          log('viewer asks for a session', { session: s.id, device: deviceId, viewer: s.viewerName });
          send(ws, 'pending', { session_id: s.id }, v, 'viewer');
          toDevice(deviceId, 'incoming', { password: d.password, session_id: s.id, viewer_name: s.viewerName });
          return;
        }
        case 'signal': {
          const s = viewer.session;
          if (!s || s.state !== 'ready') return fail('no_session', 'no accepted session to signal');
          if (!('payload' in d)) return fail('bad_request', 'signal needs a payload');
          toDevice(s.deviceId, 'signal', { payload: d.payload, session_id: s.id });
          return;
        }
        case 'leave':
          if (!viewer.session) return fail('no_session', 'not in a session');
          leave('viewer left');
          return;
        case 'to_device': {
          if (!opts.testHooks) return fail('bad_request', 'test hooks are off');
          const agent = typeof d.device_id === 'string' ? online.get(d.device_id) : undefined;
          if (agent && typeof d.text === 'string') {
            log('test hook: raw text to device', { device: d.device_id, bytes: Buffer.byteLength(d.text) });
            agent.send(d.text);
            return;
          }
          if (!agent || !isObject(d.envelope) || typeof d.envelope.type !== 'string') {
            return fail('bad_request', 'to_device needs an online device_id and an envelope with a type or a text');
          }
          log('test hook: raw message to device', { device: d.device_id, type: d.envelope.type });
          agent.send(JSON.stringify(d.envelope));
          return;
        }
        default:
          fail('bad_request', `unknown message type`);
      }
    });
    ws.on('close', () => {
      if (viewer.session) leave('viewer left');
    });
    ws.on('error', (err) => log('viewer socket error', { err: err.message }));

    function leave(reason) {
      const s = viewer.session;
      endSession(s);
      log('viewer left', { session: s.id, device: s.deviceId });
      toDevice(s.deviceId, 'peer_gone', { reason, session_id: s.id });
    }
  });

  await new Promise((resolve, reject) => {
    http.once('error', reject);
    http.listen(opts.port, HOST, resolve);
  });
  const port = http.address().port;

  return {
    port,
    url: `ws://${HOST}:${port}/ws`,
    viewerUrl: `http://${HOST}:${port}/viewer/`,
    snapshot,
    async close() {
      for (const c of [...wssDevice.clients, ...wssViewer.clients]) c.terminate();
      await new Promise((resolve) => http.close(resolve));
    },
  };
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2), process.env);
  } catch (err) {
    process.stderr.write(`signaling-server: ${err.message}\n`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write('usage: signaling-server.mjs [--port N] [--state FILE] [--ice-servers JSON] [--test-hooks] [--verbose]\n');
    return;
  }
  let server;
  try {
    server = await startServer(opts);
  } catch (err) {
    process.stderr.write(`signaling-server: ${err.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`listening ${HOST}:${server.port}\n`);
  log('ready', { devices: server.snapshot().devices.length, viewer: server.viewerUrl });
  const stop = async (sig) => {
    log('stopping', { signal: sig });
    await server.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

const isMain = () => {
  try {
    return realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
};
if (process.argv[1] && isMain()) main();
