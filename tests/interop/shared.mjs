// What the interop tests share: where the programs are, the bounds that end a
// hang, the development host as a process, and a client session through
// `kalvorn mcp`.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

// CTest passes both paths; by hand, the debug preset's build is the default.
const here = path.dirname(fileURLToPath(import.meta.url));
export const KALVORN_BIN = process.env.KALVORN_BIN || path.resolve(here, '../../build/debug/kalvorn');
export const DEVHOST_BIN = process.env.KALVORN_DEVHOST_BIN ||
  path.join(path.dirname(KALVORN_BIN), 'tools/devhost/kalvorn-devhost');

// Bounds that only end a hang: the machine may be many times slower than
// when idle (other builds and tests share it), so each has ample room, and
// no check leans on how long another step took.
export const REQUEST_MS = 120_000;
export const STEP_MS = 2 * REQUEST_MS;
export const HOST_TEST_MS = 1_200_000;
export const EXIT_MS = 60_000;
// The stdio client refuses a line over its read buffer (10 MiB unless raised).
export const MAX_BUFFER = 64 * 1024 * 1024;
// A cancelled call must have stopped on the host within this.
export const STOP_WITHIN_MS = 20_000;

export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Starts the devhost on an ephemeral port and reads its settings from the
// lines it prints once it listens.
export async function startDevhost(more = []) {
  assert.ok(fs.existsSync(DEVHOST_BIN), `devhost binary not found: ${DEVHOST_BIN} (set KALVORN_DEVHOST_BIN)`);
  // With sessions, as the 2025 servers keep them: every request after
  // initialize must carry the session and the version it agreed, or the
  // devhost refuses it and says so.
  const child = spawn(DEVHOST_BIN, ['--no-runtime-file', '--print-env', '--sessions', ...more], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  // Every stdout line with the time it was read, for the calls it reports.
  const lines = [];
  const waiters = new Set();
  let partial = '';
  child.stdout.on('data', (c) => {
    const at = performance.now();
    const parts = (partial + c).split('\n');
    partial = parts.pop();
    for (const text of parts) {
      lines.push({ at, text });
      for (const w of waiters) w(lines.at(-1));
    }
  });
  // The first line from `since` on matching re, or null after ms.
  const waitLine = (re, ms, since = 0) => new Promise((resolve) => {
    const found = lines.find((l) => l.at >= since && re.test(l.text));
    if (found) return resolve(found);
    let timer;
    const w = (l) => {
      if (l.at < since || !re.test(l.text)) return;
      waiters.delete(w);
      clearTimeout(timer);
      resolve(l);
    };
    waiters.add(w);
    timer = setTimeout(() => { waiters.delete(w); resolve(null); }, ms);
  });
  child.stderr.on('data', (c) => { err += c; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM');
    const done = await withTimeout(exited, 5000, 'devhost stop').catch(() => null);
    if (!done) process.kill(child.pid, 'SIGKILL');
  };
  try {
    const env = await withTimeout(new Promise((resolve, reject) => {
      child.stdout.on('data', (c) => {
        out += c;
        const vars = {};
        for (const m of out.matchAll(/^(?:export )?(KALVORN_API_PORT|KALVORN_API_TOKEN)=(.*)$/gm)) {
          vars[m[1]] = m[2].replace(/^'(.*)'$/, '$1');
        }
        if (vars.KALVORN_API_PORT && vars.KALVORN_API_TOKEN) resolve(vars);
      });
      child.once('error', reject);
      exited.then(({ code, signal }) => reject(new Error(`devhost exited (${code ?? signal}): ${err}`)));
    }), REQUEST_MS, 'devhost start');
    const url = `http://127.0.0.1:${env.KALVORN_API_PORT}`;
    const post = (where, body, headers = {}) => fetch(`${url}${where}`, {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${env.KALVORN_API_TOKEN}`,
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        ...headers,
      },
      body: JSON.stringify(body),
    });
    // What the bridge is handed for a large answer, asked directly (small),
    // in a session of its own.
    const largeContentType = async () => {
      const init = await post('/mcp', { jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: LATEST_PROTOCOL_VERSION, capabilities: {}, clientInfo: { name: 'probe', version: '1' } } });
      await init.arrayBuffer();
      const r = await post('/mcp', { jsonrpc: '2.0', id: 2, method: 'tools/call',
        params: { name: 'large', arguments: { bytes: 16, sse: true } } },
      { 'Mcp-Session-Id': init.headers.get('mcp-session-id'), 'MCP-Protocol-Version': LATEST_PROTOCOL_VERSION });
      await r.arrayBuffer();
      return r.headers.get('content-type');
    };
    // Forgets every session, as a restart would.
    const forgetSessions = async () => (await post('/admin/forget-sessions', {})).json();
    const refusals = () => lines.filter((l) => / refused: /.test(l.text)).map((l) => l.text);
    return { env, stop, largeContentType, waitLine, forgetSessions, refusals, lines };
  } catch (e) {
    await stop();
    throw e;
  }
}

// One `kalvorn mcp` process with an SDK client on it, of either generation:
// the caller makes the client and names its stdio transport. Every message in
// either direction is logged in the order the client saw it, with every error
// the client reported.
export function openSession(env, client, Transport) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kalvorn-interop-'));
  const s = { errors: [], log: [], stderr: '', raw: null, child: null, closing: 0 };
  // A temp HOME keeps any real runtime file out of it: only the environment
  // may supply the settings.
  const transport = new Transport({
    command: KALVORN_BIN,
    args: ['mcp'],
    env: { ...env, HOME: home },
    stderr: 'pipe',
    maxBufferSize: MAX_BUFFER,
  });
  transport.stderr.on('data', (c) => { s.stderr += c; });
  // Set before connect, so the client's own handling runs after these.
  transport.onmessage = (m) => s.log.push({ dir: 'in', m });
  transport.onerror = (error) => s.errors.push({ source: 'transport', error });
  const send = transport.send.bind(transport);
  transport.send = (m, o) => { s.log.push({ dir: 'out', m }); return send(m, o); };
  // The transport keeps its process private; the SDK versions are pinned.
  const start = transport.start.bind(transport);
  transport.start = async () => {
    await start();
    s.child = transport._process;
    s.child.stdout.on('data', (c) => s.raw?.push(c));
  };
  s.transport = transport;
  s.client = client;
  s.client.onerror = (error) => s.errors.push({ source: 'client', error });
  s.diagnostics = () => {
    const errs = s.errors.map((e) => `${e.source}: ${e.error?.stack ?? e.error}`).join('\n');
    return `client errors:\n${errs || '(none)'}\nkalvorn stderr:\n${s.stderr || '(empty)'}`;
  };
  s.close = async () => {
    s.closing = s.errors.length;
    // End of input, then time to exit: the client's own close allows 2 s
    // before it signals, too little on a busy machine.
    const child = s.child;
    if (child && child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await withTimeout(exited, EXIT_MS, 'kalvorn exit at end of input').catch((error) => s.errors.push({ source: 'close', error }));
    }
    await withTimeout(s.client.close(), REQUEST_MS, 'client close').catch((error) => s.errors.push({ source: 'close', error }));
    if (s.child && s.child.exitCode === null && s.child.signalCode === null) process.kill(s.child.pid, 'SIGKILL');
    fs.rmSync(home, { recursive: true, force: true });
  };
  // End of input: the bridge exits by itself, cleanly, having logged nothing.
  s.assertCleanExit = () => {
    assert.ok(s.child, 'kalvorn never started');
    assert.deepEqual({ code: s.child.exitCode, signal: s.child.signalCode }, { code: 0, signal: null }, s.diagnostics());
    assert.equal(s.errors.length, s.closing, s.diagnostics());
    const expected = s.sessionLost ? '[kalvorn mcp] upstream 404: session lost, setting it up again\n' : '';
    assert.equal(s.stderr, expected, 'kalvorn logged failures');
  };
  return s;
}

// The SDK's clients handle a response at once but a notification a
// microtask later, so progress that shares a read with its result finds its
// handler gone and is reported through onerror (SDK #2580). Removes those
// reports for `token` from errors[first..] and returns their progress values.
export function takeRaced(errors, first, token) {
  const raced = [];
  for (const e of errors.splice(first)) {
    const m = /progress notification for an unknown token: (\{.*\})$/.exec(e.error?.message ?? '');
    const n = m && JSON.parse(m[1]);
    if (n?.params?.progressToken === token) raced.push(n.params.progress);
    else errors.push(e);
  }
  return raced;
}

// What the devhost prints about a call, by the call's JSON-RPC id.
export const callLine = (id, rest) =>
  new RegExp(`^\\[mcp\\] call ${JSON.stringify(id).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} ${rest}$`);

// A host of the tests' own on 127.0.0.1 at an ephemeral port: POSTs to /mcp
// that carry `token` and a JSON body go to `handle(req, res, body)`, other
// methods with the token to `others(req, res)` when given; the rest is
// refused here, and a handler that throws answers 500.
export async function serveMcp(token, handle, { others } = {}) {
  const server = http.createServer(async (req, res) => {
    if (req.url !== '/mcp') return void res.writeHead(404).end();
    if (req.headers.authorization !== `Bearer ${token}`) {
      return void res.writeHead(401, { 'Content-Type': 'application/json', 'WWW-Authenticate': 'Bearer' })
        .end('{"error":"unauthorized"}');
    }
    if (req.method !== 'POST' && others) {
      return void others(req, res).catch((e) => { if (!res.headersSent) res.writeHead(500).end(String(e)); });
    }
    const chunks = [];
    for await (const c of req) chunks.push(c);
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return void res.writeHead(400, { 'Content-Type': 'application/json' }).end('{"error":"bad json"}');
    }
    try {
      await handle(req, res, body);
    } catch (e) {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return server;
}

// Starts a host with `start(token)` behind a fresh token and gives it with
// the environment that points kalvorn at it. Without the token it must
// refuse, or a session through it proves nothing about the bearer header.
export async function startWithToken(start) {
  const token = randomBytes(16).toString('hex');
  const host = await start(token);
  const refused = await fetch(`http://127.0.0.1:${host.port}/mcp`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
  });
  assert.equal(refused.status, 401);
  return { host, env: { KALVORN_API_PORT: String(host.port), KALVORN_API_TOKEN: token } };
}

// Progress relayed live: every step in order, each callback before the
// result's, the first well ahead of it (the events span (count - 1) * delay;
// half of that is loose).
export function assertLiveProgress(seen, resultAt, count, delayMs) {
  assert.deepEqual(seen.map((x) => x.progress), Array.from({ length: count }, (_, i) => i + 1));
  assert.ok(seen.every((x) => !x.settled), 'a progress callback ran after the result');
  const lead = resultAt - seen[0].at;
  assert.ok(lead >= (count - 1) * delayMs / 2, `the first progress came only ${lead.toFixed(0)} ms before the result`);
}

// Steps of a session as subtests of `t`, each with its bound; a step also
// fails when the client reported errors of its own meanwhile, and a failure
// carries the session's diagnostics.
export function stepper(t, errors, session) {
  return (name, fn, ms = STEP_MS) => t.test(name, async (st) => {
    const first = errors.length;
    try {
      await withTimeout(fn(st, first), ms, name);
      assert.equal(errors.length, first, 'the client reported errors of its own');
    } catch (e) {
      e.message += `\n${session.diagnostics()}`;
      throw e;
    }
  });
}

// What the eras' tests ask of a session, whichever client and host: the
// answers the clients' handlers give, and the checks both tables share.
export const ELICIT_ANSWER = { action: 'accept', content: { colour: 'blue' } };
export const SAMPLE_ANSWER = { role: 'assistant', content: { type: 'text', text: 'Blue.' }, model: 'interop-model' };
export const ROOTS = [{ uri: 'file:///tmp/kalvorn-interop-root', name: 'interop root' }];
export const STREAM = { count: 4, delayMs: 100 };
// Cancelled long before it would end by itself.
export const SLOW_MS = 60_000;
// From the client's abort to the host's handler seeing it.
export const CANCEL_SEEN_MS = 1000;
export const textOf = (r) => r?.content?.[0]?.text;

// echo gives back what it was given, letters beyond ASCII too.
export async function echoes(x) {
  const r = await x.call({ name: 'echo', arguments: { text: 'Grüße ✓' } });
  assert.equal(textOf(r), 'Grüße ✓', JSON.stringify(r));
}

// Every step's progress reaches the client before the result.
export async function progressBeforeResult(x) {
  const seen = [];
  let settled = false;
  const r = await x.call({ name: 'stream', arguments: STREAM }, {
    onprogress: (p) => seen.push({ progress: p.progress, settled }),
  });
  settled = true;
  assert.equal(textOf(r), `streamed ${STREAM.count} steps`, JSON.stringify(r));
  assert.deepEqual(seen, Array.from({ length: STREAM.count }, (_, i) => ({ progress: i + 1, settled: false })));
}
