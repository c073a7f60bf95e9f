// The signaling server against fake agent and viewer WebSocket clients, over loopback.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { startServer, Client, registeredDevice, toolsDir } from './helpers.mjs';

describe('device registration', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(() => server.stop());

  test('register issues a nine-digit id and a secret that hello accepts', async () => {
    const { agent, id, secret } = await registeredDevice(server);
    assert.match(id, /^[1-9]\d{8}$/);
    assert.ok(secret.length >= 32);
    await agent.close();

    const again = await Client.open(server.deviceUrl);
    again.send('hello', { device_id: id, device_secret: secret, name: 'test-pc', os: 'windows', role: 'agent', version: '0.1.0' });
    const ok = await again.next('hello_ok');
    assert.deepEqual(ok.data, { device_id: id });
    await again.close();
  });

  test('two registrations get different ids', async () => {
    const a = await registeredDevice(server);
    const b = await registeredDevice(server);
    assert.notEqual(a.id, b.id);
    await Promise.all([a.agent.close(), b.agent.close()]);
  });

  test('hello with a wrong secret, an unknown id or no data is unauthorized, and register still works', async () => {
    const { agent, id, secret } = await registeredDevice(server);
    await agent.close();
    const cases = [
      { device_id: id, device_secret: secret + 'x' },
      { device_id: id, device_secret: '' },
      { device_id: '999999999', device_secret: secret },
      { device_id: id },
      undefined,
    ];
    const c = await Client.open(server.deviceUrl);
    for (const data of cases) {
      c.send('hello', data === undefined ? undefined : { ...data, name: 'x', os: 'windows', role: 'agent', version: '0.1.0' });
      const err = await c.next('error');
      assert.equal(err.data.code, 'unauthorized', JSON.stringify(data));
      assert.equal(typeof err.data.message, 'string');
    }
    assert.ok(await c.none('hello_ok'));
    // What the agent does after "unauthorized": register again on the same connection.
    c.send('register', { name: 'x', os: 'windows', version: '0.1.0' });
    assert.match((await c.next('registered')).data.device_id, /^\d{9}$/);
    await c.close();
  });

  test('session messages before register or hello are refused', async () => {
    const c = await Client.open(server.deviceUrl);
    c.send('accept', { session_id: 'x' });
    assert.equal((await c.next('error')).data.code, 'not_registered');
    await c.close();
  });

  test('an undecodable frame is logged and the connection goes on', async () => {
    const c = await Client.open(server.deviceUrl);
    c.ws.send('not json');
    c.ws.send('{"data":{}}');
    c.send('register', { name: 'x', os: 'windows', version: '0.1.0' });
    await c.next('registered');
    await server.waitForLog('device frame undecodable');
    await c.close();
  });

  test('the log never shows a device secret', async () => {
    const { agent, id, secret } = await registeredDevice(server);
    agent.send('hello', { device_id: id, device_secret: secret, name: 'n', os: 'windows', role: 'agent', version: '0.1.0' });
    await agent.next('hello_ok');
    await agent.close();
    assert.ok(!server.stderr.join('\n').includes(secret));
  });
});

describe('state file', () => {
  let dir;
  before(() => { dir = mkdtempSync(join(tmpdir(), 'vca-sig-')); });
  after(() => rmSync(dir, { recursive: true, force: true }));

  test('a restart with the state file keeps the device; one without it forgets', async () => {
    const stateFile = join(dir, 'state.json');
    const first = await startServer(['--state', stateFile]);
    const { agent, id, secret } = await registeredDevice(first);
    await agent.close();
    await first.stop();
    const stored = readFileSync(stateFile, 'utf8');
    assert.ok(stored.includes(id));
    assert.ok(!stored.includes(secret), 'the secret is kept only as a digest');

    const hello = { device_id: id, device_secret: secret, name: 'n', os: 'windows', role: 'agent', version: '0.1.0' };
    const second = await startServer(['--state', stateFile]);
    try {
      const c = await Client.open(second.deviceUrl);
      c.send('hello', hello);
      assert.equal((await c.next('hello_ok')).data.device_id, id);
      await c.close();
    } finally {
      await second.stop();
    }

    const fresh = await startServer();
    try {
      const c = await Client.open(fresh.deviceUrl);
      c.send('hello', hello);
      assert.equal((await c.next('error')).data.code, 'unauthorized');
      await c.close();
    } finally {
      await fresh.stop();
    }
  });
});

describe('sessions', () => {
  let server;
  before(async () => {
    server = await startServer(['--ice-servers', '[{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"}]']);
  });
  after(() => server.stop());

  async function askForSession(id, password = 'pw2345', viewerName = 'Tech') {
    const viewer = await Client.open(server.viewerUrl);
    viewer.send('connect', { device_id: id, password, viewer_name: viewerName });
    const pending = await viewer.next('pending');
    return { viewer, sessionId: pending.data.session_id };
  }

  test('incoming, accept, session_ready, signal both ways, peer_gone when the viewer leaves', async () => {
    const { agent, id } = await registeredDevice(server);
    // The viewer may write the id as it is shown, in groups.
    const shown = `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}`;
    const { viewer, sessionId } = await askForSession(shown, 'pw2345', 'Tech One');

    const incoming = await agent.next('incoming');
    assert.deepEqual(incoming.data, { password: 'pw2345', session_id: sessionId, viewer_name: 'Tech One' });
    assert.ok(agent.raw.some((t) => t === JSON.stringify(incoming)), 'keys leave in byte order');

    agent.send('accept', { session_id: sessionId });
    const ready = await agent.next('session_ready');
    const ice = [{ urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'c' }];
    assert.deepEqual(ready.data, { ice_servers: ice, polite: false, session_id: sessionId, viewer_name: 'Tech One' });
    const accepted = await viewer.next('accepted');
    assert.deepEqual(accepted.data, { ice_servers: ice, session_id: sessionId });

    const offer = { description: { sdp: 'v=0\r\n', type: 'offer' } };
    agent.send('signal', { payload: offer, session_id: sessionId });
    assert.deepEqual((await viewer.next('signal')).data, { payload: offer, session_id: sessionId });

    const cand = { candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMLineIndex: 0, sdpMid: '0' } };
    viewer.send('signal', { payload: cand });
    assert.deepEqual((await agent.next('signal')).data, { payload: cand, session_id: sessionId });

    await viewer.close();
    const gone = await agent.next('peer_gone');
    assert.deepEqual(gone.data, { reason: 'viewer left', session_id: sessionId });
    await agent.close();
    assert.ok(!server.stderr.join('\n').includes('pw2345'), 'the password is never logged');
  });

  test('a viewer that leaves before the answer still gives peer_gone, so the agent can clear the admitted id', async () => {
    const { agent, id } = await registeredDevice(server);
    const { viewer, sessionId } = await askForSession(id);
    await agent.next('incoming');
    viewer.send('leave', {});
    assert.equal((await agent.next('peer_gone')).data.session_id, sessionId);
    // The late accept names a session that is gone.
    agent.send('accept', { session_id: sessionId });
    assert.equal((await agent.next('error')).data.code, 'unknown_session');
    assert.ok(await agent.none('session_ready'));
    // Its candidates still trickling are dropped without a word.
    agent.send('signal', { payload: { candidate: { candidate: 'candidate:x' } }, session_id: sessionId });
    assert.ok(await agent.none('error'));
    await Promise.all([viewer.close(), agent.close()]);
  });

  test('reject reaches the viewer with its reason; the viewer may then ask again on the same socket', async () => {
    const { agent, id } = await registeredDevice(server);
    const { viewer, sessionId } = await askForSession(id, 'wrong');
    await agent.next('incoming');
    agent.send('reject', { reason: 'incorrect password', session_id: sessionId });
    assert.deepEqual((await viewer.next('rejected')).data, { reason: 'incorrect password', session_id: sessionId });

    viewer.send('connect', { device_id: id, password: 'again' });
    const second = (await viewer.next('pending')).data.session_id;
    assert.notEqual(second, sessionId);
    assert.equal((await agent.next('incoming')).data.viewer_name, '');
    // A rejected session is over: closing the viewer now says nothing about it.
    agent.send('reject', { reason: 'device is already in a session', session_id: second });
    await viewer.next('rejected');
    await viewer.close();
    assert.ok(await agent.none('peer_gone'));
    await agent.close();
  });

  test('two viewers at once are both forwarded; the agent decides who is busy', async () => {
    const { agent, id } = await registeredDevice(server);
    const a = await askForSession(id);
    const b = await askForSession(id);
    const first = await agent.next('incoming');
    const second = await agent.next('incoming');
    assert.deepEqual([first.data.session_id, second.data.session_id], [a.sessionId, b.sessionId]);
    agent.send('accept', { session_id: a.sessionId });
    agent.send('reject', { reason: 'device is already in a session', session_id: b.sessionId });
    await a.viewer.next('accepted');
    assert.equal((await b.viewer.next('rejected')).data.reason, 'device is already in a session');
    await Promise.all([a.viewer.close(), b.viewer.close()]);
    assert.equal((await agent.next('peer_gone')).data.session_id, a.sessionId);
    await agent.close();
  });

  test('close from the agent reaches the viewer', async () => {
    const { agent, id } = await registeredDevice(server);
    const s1 = await askForSession(id);
    await agent.next('incoming');
    agent.send('accept', { session_id: s1.sessionId });
    await s1.viewer.next('accepted');
    agent.send('close', { reason: 'agent shutting down', session_id: s1.sessionId });
    assert.deepEqual((await s1.viewer.next('closed')).data, { reason: 'agent shutting down', session_id: s1.sessionId });
    s1.viewer.send('signal', { payload: {} });
    assert.equal((await s1.viewer.next('error')).data.code, 'no_session');
    await Promise.all([s1.viewer.close(), agent.close()]);
  });

  test('a session outlives the device reconnecting; what came meanwhile follows its hello_ok in order', async () => {
    const { agent, id, secret } = await registeredDevice(server);
    const { viewer, sessionId } = await askForSession(id);
    await agent.next('incoming');
    agent.send('accept', { session_id: sessionId });
    await viewer.next('accepted');
    await agent.close();
    await server.waitForLog(`device offline device=${id}`);

    viewer.send('signal', { payload: { candidate: { candidate: 'candidate:a' } } });
    viewer.send('signal', { payload: { candidate: { candidate: 'candidate:b' } } });
    const other = await Client.open(server.viewerUrl);
    other.send('connect', { device_id: id, password: 'x' });
    assert.equal((await other.next('error')).data.code, 'device_offline');
    await other.close();
    assert.ok(await viewer.none('closed', 200));

    const back = await Client.open(server.deviceUrl);
    back.send('hello', { device_id: id, device_secret: secret, name: 'n', os: 'windows', role: 'agent', version: '0.1.0' });
    await back.next('hello_ok');
    await back.next('signal');
    await back.next('signal');
    assert.deepEqual(back.raw.map((t) => JSON.parse(t).type), ['hello_ok', 'signal', 'signal']);
    assert.deepEqual(back.raw.slice(1).map((t) => JSON.parse(t).data.payload.candidate.candidate), ['candidate:a', 'candidate:b']);
    // And the relay goes on both ways.
    back.send('signal', { payload: { x: 1 }, session_id: sessionId });
    assert.deepEqual((await viewer.next('signal')).data.payload, { x: 1 });
    await viewer.close();
    assert.equal((await back.next('peer_gone')).data.session_id, sessionId);
    await back.close();
  });

  test('a viewer that leaves while the device is offline gives peer_gone after the device is back', async () => {
    const { agent, id, secret } = await registeredDevice(server);
    const { viewer, sessionId } = await askForSession(id);
    await agent.next('incoming');
    await agent.close();
    await server.waitForLog(`device offline device=${id}`);
    await viewer.close();
    await server.waitForLog(`viewer left session=${sessionId}`);
    const back = await Client.open(server.deviceUrl);
    back.send('hello', { device_id: id, device_secret: secret, name: 'n', os: 'windows', role: 'agent', version: '0.1.0' });
    assert.deepEqual((await back.next('peer_gone')).data, { reason: 'viewer left', session_id: sessionId });
    await back.close();
  });

  test('a newer connection of a device replaces the older one', async () => {
    const { agent, id, secret } = await registeredDevice(server);
    const newer = await Client.open(server.deviceUrl);
    newer.send('hello', { device_id: id, device_secret: secret, name: 'n', os: 'windows', role: 'agent', version: '0.1.0' });
    await newer.next('hello_ok');
    await agent.closed;
    const { viewer } = await askForSession(id);
    await newer.next('incoming');
    await Promise.all([viewer.close(), newer.close()]);
  });

  test('a device cannot answer or signal into another device\'s session', async () => {
    const owner = await registeredDevice(server);
    const other = await registeredDevice(server);
    const { viewer, sessionId } = await askForSession(owner.id);
    await owner.agent.next('incoming');
    for (const type of ['accept', 'reject', 'signal', 'close']) {
      other.agent.send(type, { payload: {}, reason: 'x', session_id: sessionId });
      assert.equal((await other.agent.next('error')).data.code, 'unknown_session', type);
    }
    assert.ok(await viewer.none('accepted'));
    assert.ok(await viewer.none('closed', 0));
    assert.ok(await viewer.none('signal', 0));
    await Promise.all([viewer.close(), owner.agent.close(), other.agent.close()]);
  });

  test('viewer errors: bad requests, unknown device, signal before accept, a second connect', async () => {
    const { agent, id } = await registeredDevice(server);
    const v = await Client.open(server.viewerUrl);
    const cases = [
      [() => v.ws.send('nope'), 'bad_request'],
      [() => v.send('connect', { device_id: id }), 'bad_request'],
      [() => v.send('connect', { device_id: 5, password: 'x' }), 'bad_request'],
      [() => v.send('connect', { device_id: '000000001', password: 'x' }), 'unknown_device'],
      [() => v.send('leave', {}), 'no_session'],
      [() => v.send('to_device', { device_id: id, envelope: { type: 'pong' } }), 'bad_request'],
    ];
    for (const [act, code] of cases) {
      act();
      assert.equal((await v.next('error')).data.code, code);
    }
    v.send('connect', { device_id: id, password: 'x' });
    await v.next('pending');
    v.send('signal', { payload: {} });
    assert.equal((await v.next('error')).data.code, 'no_session', 'no relay before accept');
    v.send('connect', { device_id: id, password: 'x' });
    assert.equal((await v.next('error')).data.code, 'in_session');
    await agent.next('incoming');
    assert.ok(await agent.none('signal', 0));
    await Promise.all([v.close(), agent.close()]);
  });
});

describe('options', () => {
  test('--test-hooks lets a viewer socket send the agent a message verbatim', async () => {
    const server = await startServer(['--test-hooks']);
    try {
      const { agent, id } = await registeredDevice(server);
      const v = await Client.open(server.viewerUrl);
      const envelope = { type: 'session_ready', data: { session_id: 'never-admitted' } };
      v.send('to_device', { device_id: id, envelope });
      assert.deepEqual(await agent.next('session_ready'), envelope);
      // A text goes out as it stands, byte for byte.
      const text = '{ "type" : "pong",\t"data":[[1]] }';
      v.send('to_device', { device_id: id, text });
      await agent.next('pong');
      assert.equal(agent.raw.at(-1), text);
      await Promise.all([v.close(), agent.close()]);
    } finally {
      await server.stop();
    }
  });

  test('bad options are refused with status 2', () => {
    for (const args of [['--port', 'x'], ['--ice-servers', '{"urls":"stun:x"}'], ['--ice-servers', '[{"urls":"stun:x"}]'], ['--bogus']]) {
      const r = spawnSync(process.execPath, [join(toolsDir, 'signaling-server.mjs'), ...args], { encoding: 'utf8' });
      assert.equal(r.status, 2, args.join(' '));
      assert.match(r.stderr, /signaling-server: /);
    }
  });

  test('the viewer page is served and nothing outside it is', async () => {
    const server = await startServer();
    try {
      for (const [path, status] of [['/viewer/', 200], ['/viewer/viewer.js', 200], ['/state', 200],
        ['/viewer/drive.mjs', 404], ['/viewer/../signaling-server.mjs', 404], ['/package.json', 404]]) {
        const res = await fetch(server.httpUrl + path, { redirect: 'manual' });
        assert.equal(res.status, status, path);
      }
      await assert.rejects(Client.open(`ws://127.0.0.1:${server.port}/elsewhere`), /404/);
    } finally {
      await server.stop();
    }
  });
});

describe('viewer-client.mjs', () => {
  let server;
  before(async () => { server = await startServer(['--test-hooks']); });
  after(() => server.stop());

  function client(args, { stdin = 'ignore' } = {}) {
    const child = spawn(process.execPath, [join(toolsDir, 'viewer-client.mjs'), '--port', String(server.port), ...args],
      { stdio: [stdin, 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const done = new Promise((resolve) => child.once('close', (code) => resolve({
      code, err, lines: out.split('\n').filter(Boolean).map((l) => JSON.parse(l)),
    })));
    return { child, done };
  }

  // A fake agent that answers every "incoming" by its password.
  async function answeringDevice() {
    const d = await registeredDevice(server);
    d.agent.ws.on('message', (raw) => {
      const env = JSON.parse(raw);
      if (env.type !== 'incoming') return;
      const ok = env.data.password === 'right1';
      d.agent.send(ok ? 'accept' : 'reject', { reason: ok ? '' : 'incorrect password', session_id: env.data.session_id });
    });
    return d;
  }

  test('--until accepted exits 0 after printing what came; a rejection exits 1 with the reason printed', async () => {
    const { agent, id } = await answeringDevice();
    const good = await client(['--device', id, '--password', 'right1', '--until', 'accepted']).done;
    assert.equal(good.code, 0, good.err);
    assert.deepEqual(good.lines.map((l) => l.type), ['pending', 'accepted']);
    const bad = await client(['--device', id, '--password', 'wrong', '--until', 'accepted']).done;
    assert.equal(bad.code, 1);
    assert.deepEqual(bad.lines.at(-1).data.reason, 'incorrect password');
    const offline = await client(['--device', '000000001', '--password', 'x', '--until', 'accepted']).done;
    assert.equal(offline.code, 1);
    assert.equal(offline.lines[0].data.code, 'unknown_device');
    await agent.close();
  });

  test('--hold stays in the session until stdin ends; --pipe relays stdin lines', async () => {
    const { agent, id } = await answeringDevice();
    const held = client(['--device', id, '--password', 'right1', '--until', 'accepted', '--hold', '--pipe'], { stdin: 'pipe' });
    const sessionId = (await agent.next('session_ready')).data.session_id;
    held.child.stdin.write(JSON.stringify({ type: 'signal', data: { payload: { candidate: { candidate: 'candidate:z' } } } }) + '\n');
    assert.deepEqual((await agent.next('signal')).data.payload, { candidate: { candidate: 'candidate:z' } });
    assert.ok(await agent.none('peer_gone'));
    held.child.stdin.end();
    assert.equal((await held.done).code, 0);
    assert.equal((await agent.next('peer_gone')).data.session_id, sessionId);
    await agent.close();
  });

  test('--to-device sends the agent an envelope verbatim', async () => {
    const { agent, id } = await registeredDevice(server);
    const envelope = { type: 'session_ready', data: { ice_servers: [], session_id: 'never-admitted' } };
    const r = await client(['--to-device', id, JSON.stringify(envelope)]).done;
    assert.equal(r.code, 0, r.err);
    assert.deepEqual(await agent.next('session_ready'), envelope);
    await agent.close();
  });

  test('bad arguments give status 2; no server gives 3', async () => {
    for (const args of [['--device', 'x'], ['--to-device', 'x', '{'], ['--bogus']]) {
      assert.equal((await client(args).done).code, 2, args.join(' '));
    }
    const child = spawn(process.execPath, [join(toolsDir, 'viewer-client.mjs'), '--server', 'ws://127.0.0.1:1/ws/viewer']);
    assert.equal(await new Promise((r) => child.once('close', r)), 3);
  });
});
