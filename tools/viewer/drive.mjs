#!/usr/bin/env node
// Drives the viewer page of tools/viewer/ in Debian's headless Chromium (never a downloaded browser)
// so that C++ and shell tests can use a real browser as the technician's viewer.
//
//   node tools/viewer/drive.mjs --port PORT --device ID --password PW [options] [steps...]
//
// Where:
//   --server URL        base URL of tools/signaling-server.mjs (http://127.0.0.1:PORT); or --port PORT
//   --device ID         device id to ask for ("123456789"; spaces are allowed)
//   --password PW       the password the technician types
//   --name NAME         viewer name sent to the agent (default "Technician")
//   --policy relay      make the browser use TURN relays only
//   --no-connect        load the page without asking for a session (use the "connect" command)
//   --timeout S         time limit of each --until step, seconds (default 60)
//   --watch MS          while waiting, print the viewer state every MS milliseconds
//   --chromium PATH     browser binary (default $CHROMIUM or /usr/bin/chromium)
//   --verbose           copy the page's console to stderr
// Steps, run in the order given once the page has loaded:
//   --until COND        wait until COND holds (see below); a timeout or an ended session fails
//   --send JSON         send JSON as a text message on "control"
//   --send-on LABEL JSON  send JSON (or text) on the data channel LABEL
//   --sleep MS          wait MS milliseconds
//   --close LABEL       close the data channel LABEL (the agent sees that channel close)
//   --leave             leave the session (the agent gets "peer_gone")
//   --print             print the state now
//   --screenshot FILE   save a PNG of the page
//   --interactive       then read commands from stdin, one JSON object a line (below)
// Conditions:
//   phase:NAME          idle|pending|accepted|rejected|closed|left|error
//   connected           the peer connection's state is "connected"
//   channel:LABEL       that data channel has opened
//   channels:N          at least N data channels have opened
//   frames:N            at least N video frames decoded
//   size:WxH            the decoded frames are W by H pixels
//   control:T[:N]       at least N (default 1) "control" messages with "t" equal to T arrived
//   messages:LABEL:N    at least N messages arrived on LABEL
//   js:EXPR             a JavaScript expression over the state object `s`
// Interactive commands (one reply line each, {"event":"reply","cmd":...,"ok":...}):
//   {"cmd":"state"} {"cmd":"until","cond":C,"timeout":S} {"cmd":"send","label":L,"data":D}
//   {"cmd":"messages","label":L} {"cmd":"connect","device":D,"password":P,"name":N} {"cmd":"leave"}
//   {"cmd":"screenshot","path":F} {"cmd":"quit"}; the end of stdin quits too.
// Output: JSON lines on stdout, each with an "event" member ("loaded", "met", "state", "sent",
// "reply", "final"). The last line is {"event":"final","ok":bool,"reason"?:text,"state":{...}}.
// Exit status: 0 every step held, 1 a step failed (timeout, ended session, send refused),
// 2 bad arguments, 3 the browser or the page failed. The browser and its fresh profile folder are
// removed on every exit, also on SIGINT/SIGTERM.

import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
  '--autoplay-policy=no-user-gesture-required',
  // Last, so that it wins over the launcher's own --disable-features list.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];
const ENDED = new Set(['rejected', 'closed', 'left', 'error']);

class UsageError extends Error {}

function parseArgs(argv) {
  const o = { name: 'Technician', timeout: 60, watch: 0, steps: [], connect: true, verbose: false,
    chromium: process.env.CHROMIUM || '/usr/bin/chromium' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new UsageError(`${a} needs a value`);
      return argv[++i];
    };
    const num = (s) => {
      if (!/^\d+(\.\d+)?$/.test(s)) throw new UsageError(`${a} needs a number`);
      return Number(s);
    };
    switch (a) {
      case '--server': o.server = val().replace(/\/+$/, ''); break;
      case '--port': o.server = `http://127.0.0.1:${num(val())}`; break;
      case '--device': o.device = val(); break;
      case '--password': o.password = val(); break;
      case '--name': o.name = val(); break;
      case '--policy': o.policy = val(); break;
      case '--no-connect': o.connect = false; break;
      case '--timeout': o.timeout = num(val()); break;
      case '--watch': o.watch = num(val()); break;
      case '--chromium': o.chromium = val(); break;
      case '--verbose': o.verbose = true; break;
      case '--until': o.steps.push({ kind: 'until', cond: parseCondition(val()) }); break;
      case '--send': o.steps.push({ kind: 'send', label: 'control', data: parseJson(val()) }); break;
      case '--send-on': { const label = val(); o.steps.push({ kind: 'send', label, data: val() }); break; }
      case '--sleep': o.steps.push({ kind: 'sleep', ms: num(val()) }); break;
      case '--close': o.steps.push({ kind: 'close', label: val() }); break;
      case '--leave': o.steps.push({ kind: 'leave' }); break;
      case '--print': o.steps.push({ kind: 'print' }); break;
      case '--screenshot': o.steps.push({ kind: 'screenshot', path: val() }); break;
      case '--interactive': o.steps.push({ kind: 'interactive' }); break;
      default: throw new UsageError(`unknown option ${a}`);
    }
  }
  if (!o.server) throw new UsageError('--server or --port is required');
  if (o.connect && (o.device === undefined || o.password === undefined)) {
    throw new UsageError('--device and --password are required (or --no-connect)');
  }
  return o;
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    throw new UsageError(`not JSON: ${text}`);
  }
}

// Turns a condition text into {text, test(state) -> bool, phaseWanted}.
function parseCondition(text) {
  const [head, ...rest] = text.split(':');
  const arg = rest.join(':');
  const count = (s, dflt) => {
    if (s === undefined || s === '') return dflt;
    if (!/^\d+$/.test(s)) throw new UsageError(`bad count in condition ${text}`);
    return Number(s);
  };
  const c = { text };
  switch (head) {
    case 'phase':
      if (!arg) throw new UsageError(`condition ${text} needs a phase`);
      c.phaseWanted = arg;
      c.test = (s) => s.phase === arg;
      break;
    case 'connected':
      c.test = (s) => s.pc?.connectionState === 'connected';
      break;
    case 'channel':
      c.test = (s) => s.channels_open.includes(arg);
      break;
    case 'channels': { const n = count(arg); c.test = (s) => s.channels_open.length >= n; break; }
    case 'frames': { const n = count(arg); c.test = (s) => s.video.framesDecoded >= n; break; }
    case 'size': {
      const m = /^(\d+)x(\d+)$/.exec(arg);
      if (!m) throw new UsageError(`condition ${text} needs WxH`);
      c.test = (s) => s.video.frameWidth === Number(m[1]) && s.video.frameHeight === Number(m[2]);
      break;
    }
    case 'control': {
      const [t, n] = arg.split(':');
      const want = count(n, 1);
      c.test = (s) => (s.control.counts[t] ?? 0) >= want;
      break;
    }
    case 'messages': {
      const i = arg.lastIndexOf(':');
      const label = arg.slice(0, i);
      const n = count(arg.slice(i + 1));
      c.test = (s) => (s.channels[label]?.messages ?? 0) >= n;
      break;
    }
    case 'js': {
      let f;
      try {
        f = new Function('s', `return (${arg});`);
      } catch (err) {
        throw new UsageError(`condition ${text}: ${err.message}`);
      }
      c.test = (s) => Boolean(f(s));
      c.any = true;
      break;
    }
    default:
      throw new UsageError(`unknown condition ${text}`);
  }
  return c;
}

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`drive: ${err.message}\n`);
    return 2;
  }

  const profile = mkdtempSync(join(tmpdir(), 'vca-viewer-'));
  let context = null;
  let finished = false;
  const cleanup = async () => {
    if (context) await context.close().catch(() => {});
    context = null;
    rmSync(profile, { recursive: true, force: true });
  };
  for (const [sig, code] of [['SIGINT', 130], ['SIGTERM', 143]]) {
    process.on(sig, () => {
      if (finished) return;
      finished = true;
      cleanup().finally(() => process.exit(code));
    });
  }

  let page;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: o.chromium, headless: true, args: CHROMIUM_FLAGS,
      handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false,
    });
    page = context.pages()[0] ?? (await context.newPage());
    if (o.verbose) {
      page.on('console', (m) => process.stderr.write(`page: ${m.text()}\n`));
    }
    page.on('pageerror', (err) => process.stderr.write(`page error: ${err.message}\n`));
    const q = new URLSearchParams({ name: o.name });
    if (o.device !== undefined) q.set('device', o.device);
    if (o.password !== undefined) q.set('password', o.password);
    if (o.policy) q.set('policy', o.policy);
    if (!o.connect) q.set('autoconnect', '0');
    await page.goto(`${o.server}/viewer/?${q}`, { timeout: 30000 });
    await page.waitForFunction(() => typeof window.viewer === 'object', null, { timeout: 30000 });
    out({ event: 'loaded', url: page.url().replace(/password=[^&]*/, 'password=***') });
  } catch (err) {
    process.stderr.write(`drive: could not open the viewer: ${err.message}\n`);
    finished = true;
    await cleanup();
    return 3;
  }

  const state = () => page.evaluate(() => window.viewer.state());

  async function waitFor(cond, timeoutS) {
    const deadline = Date.now() + timeoutS * 1000;
    let lastWatch = 0;
    for (;;) {
      const s = await state();
      if (cond.test(s)) return { ok: true, state: s };
      // A session that has ended cannot meet a condition about the session any more.
      if (ENDED.has(s.phase) && !cond.any && cond.phaseWanted !== s.phase) {
        return { ok: false, reason: `session ${s.phase} while waiting for ${cond.text}`, state: s };
      }
      if (Date.now() >= deadline) return { ok: false, reason: `timed out waiting for ${cond.text}`, state: s };
      if (o.watch && Date.now() - lastWatch >= o.watch) {
        lastWatch = Date.now();
        out({ event: 'state', state: s });
      }
      await sleep(100);
    }
  }

  const send = (label, data) =>
    page.evaluate(([l, d]) => window.viewer.send(l, d), [label, data]);

  async function interactive() {
    const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
    for await (const line of rl) {
      if (!line.trim()) continue;
      let cmd;
      try {
        cmd = JSON.parse(line);
      } catch {
        out({ event: 'reply', ok: false, error: 'not JSON' });
        continue;
      }
      try {
        switch (cmd.cmd) {
          case 'state': out({ event: 'reply', cmd: 'state', ok: true, state: await state() }); break;
          case 'until': {
            const r = await waitFor(parseCondition(String(cmd.cond)), Number(cmd.timeout ?? o.timeout));
            out({ event: 'reply', cmd: 'until', cond: cmd.cond, ...r });
            break;
          }
          case 'send': {
            const ok = await send(cmd.label ?? 'control', cmd.data);
            out({ event: 'reply', cmd: 'send', ok });
            break;
          }
          case 'messages': {
            const messages = await page.evaluate((l) => window.viewer.messages(l), String(cmd.label ?? 'control'));
            out({ event: 'reply', cmd: 'messages', ok: true, messages });
            break;
          }
          case 'connect':
            await page.evaluate((c) => window.viewer.connect(c),
              { device: cmd.device ?? o.device, password: cmd.password ?? o.password, name: cmd.name ?? o.name });
            out({ event: 'reply', cmd: 'connect', ok: true });
            break;
          case 'leave':
            out({ event: 'reply', cmd: 'leave', ok: await page.evaluate(() => window.viewer.leave()) });
            break;
          case 'screenshot':
            await page.screenshot({ path: String(cmd.path) });
            out({ event: 'reply', cmd: 'screenshot', ok: true });
            break;
          case 'quit':
            out({ event: 'reply', cmd: 'quit', ok: true });
            return;
          default:
            out({ event: 'reply', cmd: cmd.cmd, ok: false, error: 'unknown command' });
        }
      } catch (err) {
        out({ event: 'reply', cmd: cmd.cmd, ok: false, error: err.message });
      }
    }
  }

  let result = { ok: true };
  try {
    for (const step of o.steps) {
      if (step.kind === 'until') {
        const r = await waitFor(step.cond, o.timeout);
        if (!r.ok) {
          result = { ok: false, reason: r.reason };
          break;
        }
        out({ event: 'met', cond: step.cond.text });
      } else if (step.kind === 'send') {
        const ok = await send(step.label, step.data);
        out({ event: 'sent', label: step.label, ok });
        if (!ok) {
          result = { ok: false, reason: `channel ${step.label} is not open` };
          break;
        }
      } else if (step.kind === 'sleep') {
        await sleep(step.ms);
      } else if (step.kind === 'close') {
        const ok = await page.evaluate((l) => window.viewer.closeChannel(l), step.label);
        out({ event: 'closed', label: step.label, ok });
        if (!ok) {
          result = { ok: false, reason: `channel ${step.label} is not there to close` };
          break;
        }
      } else if (step.kind === 'leave') {
        await page.evaluate(() => window.viewer.leave());
      } else if (step.kind === 'print') {
        out({ event: 'state', state: await state() });
      } else if (step.kind === 'screenshot') {
        await page.screenshot({ path: step.path });
      } else if (step.kind === 'interactive') {
        await interactive();
      }
    }
    out({ event: 'final', ...result, state: await state() });
  } catch (err) {
    process.stderr.write(`drive: the page failed: ${err.message}\n`);
    finished = true;
    await cleanup();
    return 3;
  }
  finished = true;
  await cleanup();
  return result.ok ? 0 : 1;
}

main().then((code) => process.exit(code));
