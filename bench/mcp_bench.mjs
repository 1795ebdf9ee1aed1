// Drives stdio MCP bridges with raw newline-delimited JSON-RPC and measures,
// per upstream: spawn to first initialize answer, sequential round trips,
// throughput with a window of requests in flight, the relay of one large
// result, and the bridge's peak RSS (VmHWM). A direct keep-alive HTTP client
// posting the same bodies to the same upstream is the floor.
//
// Then, against a devhost of its own (whose stdout says when a call starts
// and stops): how soon progress events reach the client and how far apart,
// how soon a cancelled call stops on the host, and the peak RSS for one large
// result sent as a single event-stream event.
//
// Then, on the same devhost, requests side by side: a fast call written right
// after a slow one, a ping written while a long call runs, ten 1 s calls
// written at once, ten echo calls written at once, and a 2026-07-28 session
// (no initialize; the version named in each message's _meta) with a fast
// call right after a slow one.
//
//   node bench/mcp_bench.mjs --kalvorn BIN --npm DIR --token T \
//     --upstream NAME=PORT [--upstream NAME=PORT...] --out FILE
//     [--requests 2000] [--warmup 200] [--inflight 64] [--window-requests 8000]
//     [--large-bytes 20971520] [--large-rounds 3] [--starts 7]
//     [--devhost BIN (default: beside kalvorn)] [--live 1]
//     [--stream-count 50] [--stream-delay 50] [--stream-rounds 3] [--cancel-rounds 7]
//     [--concurrency 1] [--concurrency-rounds 3] [--bridges NAME,NAME (default: all)]
//
// With no --upstream and --live 0, only the side-by-side part runs.
// Every child is ended by its pid when the driver leaves, on any path.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const opts = {
  requests: 2000, warmup: 200, inflight: 64, 'window-requests': 8000,
  'large-bytes': 20 * 1024 * 1024, 'large-rounds': 3, starts: 7, upstream: [],
  devhost: '', live: 1, 'stream-count': 50, 'stream-delay': 50, 'stream-rounds': 3, 'cancel-rounds': 7,
  concurrency: 1, 'concurrency-rounds': 3, bridges: '',
};
for (let i = 2; i < process.argv.length; i += 2) {
  const k = process.argv[i].replace(/^--/, '');
  const v = process.argv[i + 1];
  if (v === undefined) throw new Error(`missing value for --${k}`);
  if (k === 'upstream') opts.upstream.push(v);
  else opts[k] = /^\d+$/.test(v) ? Number(v) : v;
}
for (const k of ['kalvorn', 'npm', 'token', 'out']) {
  if (!opts[k]) throw new Error(`--${k} is required`);
}
opts.devhost ||= path.join(path.dirname(opts.kalvorn), 'tools/devhost/kalvorn-devhost');

const REQUEST_MS = 60_000;
const LARGE_MS = 180_000;
const STOP_MS = 3_000;
const BLOCK = 100;  // sequential requests per client before the next takes a turn
const now = () => process.hrtime.bigint();
const usSince = (t0) => Number(now() - t0) / 1e3;

const children = new Set();
function killAll() {
  for (const pid of children) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  children.clear();
}
process.on('exit', killAll);
for (const s of ['SIGINT', 'SIGTERM']) process.on(s, () => process.exit(1));

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function binScript(pkg) {
  const dir = path.join(opts.npm, 'node_modules', pkg);
  const meta = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const bin = typeof meta.bin === 'string' ? meta.bin : meta.bin[pkg];
  return { script: path.join(dir, bin), version: meta.version };
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mcp-bench-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// Only what a bridge needs: no display, so nothing can open a browser, and a
// home of its own, so no credential store of the user's is read or written.
function baseEnv() {
  return { PATH: process.env.PATH, HOME: scratch, LANG: 'C.UTF-8', BROWSER: 'true' };
}

const mcpRemote = binScript('mcp-remote');
const supergateway = binScript('supergateway');

// How each bridge is started in front of one upstream.
function bridgeSpecs(port) {
  const only = opts.bridges ? String(opts.bridges).split(',') : null;
  return everyBridge(port).filter((s) => !only || only.includes(s.name));
}

function everyBridge(port) {
  const url = `http://127.0.0.1:${port}/mcp`;
  return [
    {
      name: 'kalvorn mcp', cmd: opts.kalvorn, args: ['mcp'],
      env: { ...baseEnv(), KALVORN_API_PORT: String(port), KALVORN_API_TOKEN: opts.token },
    },
    {
      // Streamable HTTP only; the header answers the server's auth, so no
      // OAuth flow (and no callback port) is started.
      name: 'mcp-remote', cmd: process.execPath,
      args: [mcpRemote.script, url, '--transport', 'http-only', '--header', `Authorization: Bearer ${opts.token}`,
        '--silent'],
      env: { ...baseEnv(), MCP_REMOTE_CONFIG_DIR: path.join(scratch, 'mcp-auth') },
    },
    {
      name: 'supergateway', cmd: process.execPath,
      args: [supergateway.script, '--streamableHttp', url, '--outputTransport', 'stdio',
        '--oauth2Bearer', opts.token, '--logLevel', 'none'],
      env: baseEnv(),
    },
  ];
}

// A JSON-RPC id from an answer line without parsing a large one whole.
function answerId(line) {
  if (line.length < 65536) {
    try {
      const m = JSON.parse(line);
      return m && typeof m === 'object' && 'id' in m ? m.id : undefined;
    } catch {
      return undefined;
    }
  }
  const head = /"id":(\d+)/.exec(line.slice(0, 256));
  if (head) return Number(head[1]);
  const tail = /"id":(\d+)[,}]/.exec(line.slice(-256));
  return tail ? Number(tail[1]) : undefined;
}

class Bridge {
  constructor(def) {
    this.def = def;
    this.name = def.name;
    this.pending = new Map();
    this.chunks = [];
    this.stderr = '';
  }

  start() {
    const child = spawn(this.def.cmd, this.def.args, { env: this.def.env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child = child;
    this.pid = child.pid;
    children.add(child.pid);
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      children.delete(child.pid);
      resolve({ code, signal });
      for (const p of this.pending.values()) p.reject(new Error(`${this.name} exited (${code ?? signal}): ${this.stderr}`));
      this.pending.clear();
    }));
    child.once('error', (e) => {
      for (const p of this.pending.values()) p.reject(e);
      this.pending.clear();
    });
    child.stdin.on('error', () => {});
    child.stderr.on('data', (c) => {
      if (this.stderr.length < 16384) this.stderr += c;
    });
    child.stdout.on('data', (c) => this.onData(c));
  }

  // The clock stops when the answer's last byte arrives, before the driver
  // looks into it, as for the direct clients.
  onData(chunk) {
    const at = now();
    let from = 0;
    for (let nl = chunk.indexOf(10, from); nl !== -1; nl = chunk.indexOf(10, from)) {
      this.chunks.push(chunk.subarray(from, nl));
      const line = this.chunks.length === 1 ? this.chunks[0].toString('utf8') : Buffer.concat(this.chunks).toString('utf8');
      this.chunks = [];
      from = nl + 1;
      this.onLine(line, at);
    }
    if (from < chunk.length) this.chunks.push(chunk.subarray(from));
  }

  onLine(line, at) {
    const id = answerId(line);
    const p = id === undefined ? undefined : this.pending.get(id);
    if (!p) {
      // A notification, or an answer to nothing we asked (a cancelled call).
      if (id === undefined) this.onNotice?.(line, at);
      return;
    }
    this.pending.delete(id);
    p.resolve({ line, us: Number(at - p.t0) / 1e3, at });
  }

  request(msg, ms = REQUEST_MS) {
    const t0 = now();
    const answer = new Promise((resolve, reject) => this.pending.set(msg.id, { resolve, reject, t0 }));
    this.child.stdin.write(JSON.stringify(msg) + '\n');
    return withTimeout(answer, ms, `${this.name} answer to id ${msg.id}`);
  }

  notify(msg) {
    this.child.stdin.write(JSON.stringify(msg) + '\n');
  }

  // Cancels a request and stops waiting for it: its promise settles with null.
  cancel(id, meta) {
    this.notify({
      jsonrpc: '2.0', method: 'notifications/cancelled',
      params: { requestId: id, reason: 'bench', ...(meta ? { _meta: meta } : {}) },
    });
    const p = this.pending.get(id);
    this.pending.delete(id);
    p?.resolve(null);
  }

  peakRssKiB() {
    const status = fs.readFileSync(`/proc/${this.pid}/status`, 'utf8');
    const m = /^VmHWM:\s+(\d+) kB/m.exec(status);
    return m ? Number(m[1]) : NaN;
  }

  // End of input first, as a client would; signals only when that is not
  // enough.
  async stop() {
    this.child.stdin.end();
    for (const sig of ['SIGTERM', 'SIGKILL']) {
      const done = await withTimeout(this.exited, STOP_MS, 'stop').catch(() => null);
      if (done) return;
      try { process.kill(this.pid, sig); } catch { /* gone */ }
    }
    await withTimeout(this.exited, STOP_MS, `${this.name} exit`);
  }
}

// The floor: the same bodies posted straight to the upstream.
class Direct {
  constructor(port) {
    this.name = 'direct keep-alive client';
    this.port = port;
    this.agent = new http.Agent({ keepAlive: true });
  }

  post(msg, ms = REQUEST_MS, extraHeaders = {}) {
    const body = JSON.stringify(msg);
    const t0 = now();
    const done = new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1', port: this.port, path: '/mcp', method: 'POST', agent: this.agent,
        headers: {
          'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body),
          Accept: 'application/json, text/event-stream', Authorization: `Bearer ${opts.token}`, ...extraHeaders,
        },
      }, (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('end', () => {
          const at = now();
          const us = Number(at - t0) / 1e3;
          if (res.statusCode >= 300) return reject(new Error(`direct: HTTP ${res.statusCode}`));
          resolve({ line: Buffer.concat(parts).toString('utf8'), us, at });
        });
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(body);
    });
    return withTimeout(done, ms, `direct answer to id ${msg.id}`);
  }

  request(msg, ms, extraHeaders) { return this.post(msg, ms, extraHeaders); }
  close() { this.agent.destroy(); }
}

// A lower floor for the round trip: one keep-alive socket, a request written
// in one piece and only as much HTTP read as needed to find the end of the
// answer. Node's HTTP client costs about as much as a whole relay, which
// would hide the bridges' own cost.
class RawDirect {
  constructor(port) {
    this.name = 'direct raw socket client';
    this.port = port;
  }

  async connect() {
    const sock = net.connect({ host: '127.0.0.1', port: this.port });
    await new Promise((resolve, reject) => {
      sock.once('connect', resolve);
      sock.once('error', reject);
    });
    sock.setNoDelay(true);
    sock.on('error', () => {});
    sock.on('data', (c) => this.onData(c));
    sock.on('close', () => {
      if (this.sock === sock) this.sock = null;
      this.waiter?.reject(new Error('direct raw: connection closed'));
      this.waiter = null;
    });
    this.sock = sock;
  }

  onData(chunk) {
    const at = now();
    this.buf = this.buf ? Buffer.concat([this.buf, chunk]) : chunk;
    const end = this.buf.indexOf('\r\n\r\n');
    if (end < 0 || !this.waiter) return;
    const head = this.buf.subarray(0, end).toString('latin1');
    const rest = this.buf.subarray(end + 4);
    let body;
    const len = /\r\ncontent-length:\s*(\d+)/i.exec(head);
    if (len) {
      if (rest.length < Number(len[1])) return;
      body = rest.subarray(0, Number(len[1])).toString('utf8');
    } else if (/\r\ntransfer-encoding:\s*chunked/i.test(head)) {
      if (!rest.subarray(-5).equals(Buffer.from('0\r\n\r\n'))) return;
      body = rest.toString('utf8');  // chunk sizes stay in; only the text is checked
    } else {
      this.waiter.reject(new Error(`direct raw: answer without a length: ${head}`));
      return;
    }
    this.buf = null;
    const w = this.waiter;
    this.waiter = null;
    if (!/^HTTP\/1\.1 2/.test(head)) w.reject(new Error(`direct raw: ${head.split('\r\n')[0]}`));
    else w.resolve({ line: body, us: Number(at - w.t0) / 1e3 });
  }

  async request(msg, ms = REQUEST_MS) {
    if (!this.sock) await this.connect();
    const body = JSON.stringify(msg);
    const req = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\nContent-Type: application/json\r\n` +
      `Accept: application/json, text/event-stream\r\nAuthorization: Bearer ${opts.token}\r\n` +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
    const t0 = now();
    const done = new Promise((resolve, reject) => { this.waiter = { resolve, reject, t0 }; });
    this.sock.write(req);
    return withTimeout(done, ms, `direct raw answer to id ${msg.id}`);
  }

  close() { this.sock?.destroy(); }
}

const initialize = (id) => ({
  jsonrpc: '2.0', id, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'mcp-bench', version: '1.0.0' } },
});
const initialized = { jsonrpc: '2.0', method: 'notifications/initialized' };
const echo = (id) => ({
  jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'echo', arguments: { text: `ping ${id}` } },
});
const large = (id) => ({
  jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'large', arguments: { bytes: opts['large-bytes'] } },
});

function checkEcho(who, id, line) {
  if (!line.includes(`"ping ${id}"`) || line.includes('"error"')) {
    throw new Error(`${who}: unexpected answer to echo ${id}: ${line.slice(0, 300)}`);
  }
}

function pct(values, p) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(p * (v.length - 1))];
}
const median = (v) => pct(v, 0.5);

async function startSession(def) {
  const b = new Bridge(def);
  b.start();
  const { line } = await b.request(initialize(0));
  if (!line.includes('"result"')) throw new Error(`${b.name}: initialize failed: ${line.slice(0, 300)}`);
  b.notify(initialized);
  return b;
}

// A window of `inflight` requests kept full until `total` are answered.
async function throughput(client, total, inflight, firstId) {
  let next = 0;
  const t0 = now();
  const worker = async () => {
    while (next < total) {
      const id = firstId + next++;
      const { line } = await client.request(echo(id));
      checkEcho(client.name, id, line);
    }
  };
  await Promise.all(Array.from({ length: inflight }, worker));
  return total / (usSince(t0) / 1e6);
}

async function measureUpstream(label, port) {
  const defs = bridgeSpecs(port);
  const result = { bridges: {} };
  const entry = (name) => (result.bridges[name] ??= {});
  process.stderr.write(`[${label}] spawn to first initialize answer, ${opts.starts} starts each\n`);
  const startMs = Object.fromEntries(defs.map((s) => [s.name, []]));
  for (let r = 0; r < opts.starts; ++r) {
    for (const def of defs) {
      const b = new Bridge(def);
      const t0 = now();
      b.start();
      const { line } = await b.request(initialize(0));
      startMs[def.name].push(usSince(t0) / 1e3);
      if (!line.includes('"result"')) throw new Error(`${def.name}: initialize failed: ${line.slice(0, 300)}`);
      await b.stop();
    }
  }
  for (const s of defs) entry(s.name).start_ms = median(startMs[s.name]);

  const direct = new Direct(port);
  const raw = new RawDirect(port);
  const sessions = [];
  for (const def of defs) sessions.push(await startSession(def));
  const clients = [direct, ...sessions];

  // Interleaved in short blocks, so load on the machine falls on every
  // client alike; blocks rather than single requests, so the work a Node
  // bridge does after answering is not billed to the next client.
  process.stderr.write(`[${label}] ${opts.requests} sequential round trips each\n`);
  const rtt = Object.fromEntries([raw, ...clients].map((c) => [c.name, []]));
  let id = 1;
  for (let done = -opts.warmup; done < opts.requests; done += BLOCK) {
    for (const c of [raw, ...clients]) {
      for (let i = done; i < done + BLOCK && i < opts.requests; ++i, ++id) {
        const { line, us } = await c.request(echo(id));
        checkEcho(c.name, id, line);
        if (i >= 0) rtt[c.name].push(us);
      }
    }
  }
  for (const c of [raw, ...clients]) {
    Object.assign(entry(c.name), { p50_us: median(rtt[c.name]), p99_us: pct(rtt[c.name], 0.99) });
  }
  raw.close();

  process.stderr.write(`[${label}] ${opts['window-requests']} requests, ${opts.inflight} in flight, each\n`);
  for (const c of clients) {
    entry(c.name).throughput_rps = await throughput(c, opts['window-requests'], opts.inflight, id);
    id += opts['window-requests'];
  }
  for (const b of sessions) {
    entry(b.name).small_messages = 2 + opts.warmup + opts.requests + opts['window-requests'];
    entry(b.name).rss_small_kib = b.peakRssKiB();
  }

  process.stderr.write(`[${label}] ${opts['large-bytes']} byte result, ${opts['large-rounds']} rounds\n`);
  const largeMs = Object.fromEntries(clients.map((c) => [c.name, []]));
  for (let r = 0; r < opts['large-rounds']; ++r, ++id) {
    for (const c of clients) {
      const { line, us } = await c.request(large(id), LARGE_MS);
      if (line.length < opts['large-bytes'] || line.slice(0, 2000).includes('"error"')) {
        throw new Error(`${c.name}: large result cut or failed (${line.length} bytes): ${line.slice(0, 300)}`);
      }
      largeMs[c.name].push(us / 1e3);
    }
  }
  for (const c of clients) entry(c.name).large_ms = median(largeMs[c.name]);
  for (const b of sessions) {
    entry(b.name).rss_peak_kib = b.peakRssKiB();  // just before its input ends
    await b.stop();
  }
  direct.close();
  return result;
}

// The live part runs against a devhost of its own, whose stdout says when a
// call starts and stops.
const SLOW_CALL_MS = 10_000;
const CANCEL_CAP_MS = 5_000;  // a call not stopped by then counts as not cancelled
const LIVE_DIRECT = 'direct keep-alive client';

class Devhost {
  async start() {
    const child = spawn(opts.devhost, ['--no-runtime-file', '--print-env', '--token', opts.token],
      { env: baseEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    children.add(child.pid);
    this.lines = [];
    this.waiters = new Set();
    this.open = new Set();  // host ids of calls started and not yet ended
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      children.delete(child.pid);
      resolve({ code, signal });
    }));
    let err = '';
    let partial = '';
    child.stderr.on('data', (c) => {
      if (err.length < 16384) err += c;
    });
    child.stdout.on('data', (c) => {
      const at = now();
      const parts = (partial + c).split('\n');
      partial = parts.pop();
      for (const text of parts) this.onLine({ text, at });
    });
    const port = await this.waitLine(/^export KALVORN_API_PORT=(\d+)$/, 0n, 10_000);
    if (!port) throw new Error(`devhost did not start: ${err}`);
    this.port = Number(port.m[1]);
  }

  onLine(l) {
    const call = /^\[mcp\] call (.+) (started|finished|stopped: .*)$/.exec(l.text);
    if (call && call[2] === 'started') this.open.add(call[1]);
    else if (call) this.open.delete(call[1]);
    this.lines.push(l);
    for (const w of this.waiters) w(l);
  }

  // The first line read at or after `since` matching re, with its match, or
  // null after ms.
  waitLine(re, since, ms) {
    const hit = (l) => {
      const m = l.at >= since ? re.exec(l.text) : null;
      return m ? { ...l, m } : null;
    };
    return new Promise((resolve) => {
      for (const l of this.lines) {
        const h = hit(l);
        if (h) return resolve(h);
      }
      let timer = null;
      const w = (l) => {
        const h = hit(l);
        if (!h) return;
        this.waiters.delete(w);
        clearTimeout(timer);
        resolve(h);
      };
      this.waiters.add(w);
      timer = setTimeout(() => {
        this.waiters.delete(w);
        resolve(null);
      }, ms);
    });
  }

  // No call under way, so one round's lines cannot be taken for the next's.
  async idle(ms) {
    const until = Date.now() + ms;
    while (this.open.size && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    if (this.open.size) throw new Error(`devhost calls still under way: ${[...this.open]}`);
  }

  async stop() {
    for (const sig of ['SIGTERM', 'SIGKILL']) {
      try { process.kill(this.child.pid, sig); } catch { /* gone */ }
      if (await withTimeout(this.exited, STOP_MS, 'devhost stop').catch(() => null)) return;
    }
  }
}

const escapeRe = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const hostCall = (hostId, rest) => new RegExp(`^\\[mcp\\] call ${escapeRe(hostId)} ${rest}$`);
const startedCall = /^\[mcp\] call (.+) started$/;

const toolCall = (id, name, args, meta) => ({
  jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args, ...(meta ? { _meta: meta } : {}) },
});
const streamCall = (id) => toolCall(id, 'stream', { count: opts['stream-count'], delayMs: opts['stream-delay'] },
  { progressToken: `bench-${id}` });
const slowCall = (id) => toolCall(id, 'slow', { ms: SLOW_CALL_MS });
const largeEvent = (id) => toolCall(id, 'large', { bytes: opts['large-bytes'], sse: true });

function directRequest(port, msg, extraHeaders = {}) {
  const body = JSON.stringify(msg);
  return http.request({
    host: '127.0.0.1', port, path: '/mcp', method: 'POST',
    headers: {
      'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body),
      Accept: 'application/json, text/event-stream', Authorization: `Bearer ${opts.token}`, ...extraHeaders,
    },
  }).end(body);
}

// One stream call: when it was sent, when each progress line arrived and the
// result line.
async function bridgeStream(b, msg) {
  const marks = [];
  b.onNotice = (line, at) => {
    if (line.includes('"notifications/progress"')) marks.push(at);
  };
  try {
    const t0 = now();
    const { line } = await b.request(msg);
    return { t0, marks, line };
  } finally {
    b.onNotice = null;
  }
}

// The floor: the event stream read straight off the socket.
function directStream(port, msg) {
  const t0 = now();
  const marks = [];
  const done = new Promise((resolve, reject) => {
    const req = directRequest(port, msg);
    req.on('error', reject);
    req.on('response', (res) => {
      let partial = '';
      let line = '';
      res.setEncoding('utf8');
      res.on('data', (c) => {
        const at = now();
        const parts = (partial + c).split('\n');
        partial = parts.pop();
        for (const p of parts) {
          if (!p.startsWith('data:')) continue;
          if (p.includes('"notifications/progress"')) marks.push(at);
          else line = p;
        }
      });
      res.on('end', () => (res.statusCode >= 300 ? reject(new Error(`direct: HTTP ${res.statusCode}`))
        : resolve({ t0, marks, line: line || partial })));
      res.on('error', reject);
    });
  });
  return withTimeout(done, REQUEST_MS, `direct stream ${msg.id}`);
}

function streamFigures(name, rounds) {
  const first = [];
  const gaps = [];
  let fewest = Infinity;
  for (const { t0, marks, line } of rounds) {
    if (!line.includes(`streamed ${opts['stream-count']} steps`)) {
      throw new Error(`${name}: unexpected stream result: ${line.slice(0, 300)}`);
    }
    fewest = Math.min(fewest, marks.length);
    if (marks.length) first.push(Number(marks[0] - t0) / 1e6);
    for (let i = 1; i < marks.length; ++i) gaps.push(Number(marks[i] - marks[i - 1]) / 1e6);
  }
  return {
    first_progress_ms: first.length ? median(first) : null,
    progress_gap_ms: gaps.length ? median(gaps) : null,
    progress_gap_p90_ms: gaps.length ? pct(gaps, 0.9) : null,
    progress_seen_min: fewest,
  };
}

// One cancelled call: from the cancel (or, for the floor, closing the
// connection) to the devhost's report that the call stopped. null when it
// did not stop within CANCEL_CAP_MS.
async function cancelRound(dev, start, cancel) {
  await dev.idle(SLOW_CALL_MS + STOP_MS);
  const since = now();
  start();
  const started = await dev.waitLine(startedCall, since, REQUEST_MS);
  if (!started) return null;
  const t0 = now();
  cancel();
  const stopped = await dev.waitLine(hostCall(started.m[1], 'stopped: (.*)'), t0, CANCEL_CAP_MS);
  return stopped && { ms: Number(stopped.at - t0) / 1e6, how: stopped.m[1] };
}

async function measureLive(dev) {
  const defs = bridgeSpecs(dev.port);
  const result = { bridges: {} };
  const entry = (name) => (result.bridges[name] ??= {});
  let id = 1;

  process.stderr.write(`[live] ${opts['stream-count']} progress events ${opts['stream-delay']} ms apart, ` +
    `${opts['stream-rounds']} rounds each\n`);
  const sessions = [];
  for (const def of defs) sessions.push(await startSession(def));
  const rounds = Object.fromEntries([LIVE_DIRECT, ...defs.map((d) => d.name)].map((n) => [n, []]));
  for (let r = 0; r < opts['stream-rounds']; ++r) {
    rounds[LIVE_DIRECT].push(await directStream(dev.port, streamCall(id++)));
    for (const b of sessions) rounds[b.name].push(await bridgeStream(b, streamCall(id++)));
  }
  for (const [n, rs] of Object.entries(rounds)) Object.assign(entry(n), streamFigures(n, rs));

  process.stderr.write(`[live] cancel a ${SLOW_CALL_MS} ms call, ${opts['cancel-rounds']} rounds each\n`);
  const cancels = Object.fromEntries(Object.keys(rounds).map((n) => [n, []]));
  for (let r = 0; r < opts['cancel-rounds']; ++r) {
    let req;
    cancels[LIVE_DIRECT].push(await cancelRound(dev, () => {
      req = directRequest(dev.port, slowCall(id++));
      req.on('error', () => {});
    }, () => req.destroy()));
    for (const b of sessions) {
      // A bridge that let one call run on may still be holding it: no more
      // rounds for it.
      if (cancels[b.name].includes(null)) continue;
      const callId = id++;
      cancels[b.name].push(await cancelRound(dev, () => b.notify(slowCall(callId)), () => b.notify({
        jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: callId, reason: 'bench' },
      })));
    }
  }
  for (const [n, cs] of Object.entries(cancels)) {
    const ok = cs.filter(Boolean);
    const hows = [...new Set(ok.map((c) => c.how))];
    Object.assign(entry(n), {
      cancel_ms: ok.length ? median(ok.map((c) => c.ms)) : null,
      cancel_stopped: ok.length, cancel_tried: cs.length, cancel_how: hows.join(', '),
    });
  }
  for (const b of sessions) await b.stop();

  // A fresh process each, so the peak belongs to this one result.
  process.stderr.write(`[live] one ${opts['large-bytes']} byte result as a single event, fresh bridges\n`);
  for (const def of defs) {
    const b = await startSession(def);
    const { line } = await b.request(largeEvent(id++), LARGE_MS);
    if (line.length < opts['large-bytes'] || line.slice(0, 2000).includes('"error"')) {
      throw new Error(`${def.name}: large event cut or failed (${line.length} bytes): ${line.slice(0, 300)}`);
    }
    const kib = b.peakRssKiB();
    await b.stop();
    Object.assign(entry(def.name), {
      large_event_rss_kib: kib, large_event_rss_ratio: (kib * 1024) / opts['large-bytes'],
    });
  }
  return result;
}

// Side by side: what a call under way holds up in each bridge. The clients
// take turns within each round; every figure is a median over the rounds.
const FIRST_SLOW_MS = 5_000;
const LONG_CALL_MS = 20_000;
const PING_AFTER_MS = 1_000;
const PARALLEL = 10;
const PARALLEL_CALL_MS = 1_000;
const MODERN = '2026-07-28';
const MODERN_SLOW_MS = 3_000;
const MODERN_META = { 'io.modelcontextprotocol/protocolVersion': MODERN };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The floor posts what a bridge would: on a 2026-07-28 request, the headers
// that must match its body.
const modernHeaders = (msg) => ({
  'MCP-Protocol-Version': MODERN, 'Mcp-Method': msg.method,
  ...(typeof msg.params?.name === 'string' ? { 'Mcp-Name': msg.params.name } : {}),
});

// A bridge and the floor in one shape: a request to wait for, and a call to
// start and later drop (a cancel, or for the floor a closed connection).
function bridgeClient(b, meta) {
  return {
    name: b.name,
    request: (msg) => b.request(msg),
    start(msg) {
      b.request(msg).catch(() => {});  // a bridge that ends settles it; nobody waits
      return { drop: () => b.cancel(msg.id, meta) };
    },
  };
}

function directClient(port, headersFor = () => ({})) {
  const d = new Direct(port);
  return {
    name: LIVE_DIRECT,
    request: (msg) => d.post(msg, REQUEST_MS, headersFor(msg)),
    start(msg) {
      const req = directRequest(port, msg, headersFor(msg));
      req.on('error', () => {});
      return { drop: () => req.destroy() };
    },
    close: () => d.close(),
  };
}

function checkAnswer(who, what, line, want) {
  if (!line.includes(want) || line.includes('"error"')) {
    throw new Error(`${who}: unexpected answer to ${what}: ${line.slice(0, 300)}`);
  }
}

// Whether the slow call started at or after `since` had not ended on the
// host when the answer read at `at` arrived: a bridge that waits for the
// slow call's answer first shows its end before that.
async function stillRunning(dev, since, at) {
  const started = await dev.waitLine(startedCall, since, 5_000);
  if (!started) return false;
  const end = hostCall(started.m[1], '(finished|stopped: .*)');
  return !dev.lines.some((l) => l.at >= since && l.at <= at && end.test(l.text));
}

// How many calls the host started within `ms` of the first it started at or
// after `since`. Counting its start and end lines instead would take one
// call's end, read a little late, for an overlap with the next.
function startedTogether(dev, since, ms) {
  const starts = dev.lines.filter((l) => l.at >= since && startedCall.test(l.text)).map((l) => l.at);
  return starts.filter((at) => at - starts[0] <= BigInt(ms) * 1_000_000n).length;
}

// A fast call written right after a slow one: from writing the fast one to
// its answer.
async function fastAfterSlow(c, dev, slowMs, meta, nextId) {
  const slowId = nextId();
  const fastId = nextId();
  const since = now();
  const slow = c.start(toolCall(slowId, 'slow', { ms: slowMs }, meta));
  const { line, us, at } = await c.request(toolCall(fastId, 'echo', { text: `ping ${fastId}` }, meta));
  checkEcho(c.name, fastId, line);
  const running = await stillRunning(dev, since, at);
  slow.drop();
  return { ms: us / 1e3, running };
}

// A ping written PING_AFTER_MS into a LONG_CALL_MS call.
async function pingDuringLong(c, dev, nextId) {
  const callId = nextId();
  const pingId = nextId();
  const since = now();
  const long = c.start(toolCall(callId, 'slow', { ms: LONG_CALL_MS }));
  await sleep(PING_AFTER_MS);
  const { line, us, at } = await c.request({ jsonrpc: '2.0', id: pingId, method: 'ping' });
  checkAnswer(c.name, `ping ${pingId}`, line, '"result"');
  const running = await stillRunning(dev, since, at);
  long.drop();
  return { ms: us / 1e3, running };
}

// PARALLEL requests written at once: from the first write to the first and
// the last answer, and how many slow calls the host started within half a
// call's length of the first.
async function allAtOnce(c, dev, nextId, make, want) {
  const msgs = Array.from({ length: PARALLEL }, () => make(nextId()));
  const t0 = now();
  const answers = await Promise.all(msgs.map((m) => c.request(m)));
  answers.forEach((a, i) => checkAnswer(c.name, `id ${msgs[i].id}`, a.line, want(msgs[i].id)));
  const ats = answers.map((a) => a.at).sort((x, y) => (x < y ? -1 : x > y ? 1 : 0));
  return {
    first_ms: Number(ats[0] - t0) / 1e6, last_ms: Number(ats[ats.length - 1] - t0) / 1e6,
    most: startedTogether(dev, t0, PARALLEL_CALL_MS / 2),
  };
}

async function measureConcurrency(dev) {
  const rounds = opts['concurrency-rounds'];
  const defs = bridgeSpecs(dev.port);
  const result = { bridges: {} };
  const entry = (name) => (result.bridges[name] ??= {});
  let id = 1_000_000;  // apart from the ids of the parts before, which may still be running
  const nextId = () => id++;
  const medianOf = (rs, key) => median(rs.map((r) => r[key]));
  const countOf = (rs, key) => rs.filter((r) => r[key]).length;

  const sessions = [];
  for (const def of defs) sessions.push(await startSession(def));
  const direct = directClient(dev.port);
  const clients = [...sessions.map((b) => bridgeClient(b)), direct];
  const runs = async (what, fn) => {
    process.stderr.write(`[side by side] ${what}, ${rounds} rounds each\n`);
    const got = Object.fromEntries(clients.map((c) => [c.name, []]));
    for (let r = 0; r < rounds; ++r) {
      for (const c of clients) got[c.name].push(await fn(c));
    }
    return got;
  };

  const slowCalls = await runs(`${PARALLEL} ${PARALLEL_CALL_MS} ms calls at once`, (c) => allAtOnce(c, dev, nextId,
    (n) => toolCall(n, 'slow', { ms: PARALLEL_CALL_MS }), () => `slept ${PARALLEL_CALL_MS} ms`));
  const echoes = await runs(`${PARALLEL} echo calls at once`, (c) => allAtOnce(c, dev, nextId, echo,
    (n) => `"ping ${n}"`));
  const fast = await runs(`a fast call right after a ${FIRST_SLOW_MS} ms call`,
    (c) => fastAfterSlow(c, dev, FIRST_SLOW_MS, null, nextId));
  const pings = await runs(`a ping ${PING_AFTER_MS} ms into a ${LONG_CALL_MS} ms call`,
    (c) => pingDuringLong(c, dev, nextId));
  for (const c of clients) {
    Object.assign(entry(c.name), {
      parallel_first_ms: medianOf(slowCalls[c.name], 'first_ms'),
      parallel_last_ms: medianOf(slowCalls[c.name], 'last_ms'),
      parallel_most: Math.min(...slowCalls[c.name].map((r) => r.most)),
      echoes_last_ms: medianOf(echoes[c.name], 'last_ms'),
      fast_after_slow_ms: medianOf(fast[c.name], 'ms'), fast_after_slow_running: countOf(fast[c.name], 'running'),
      ping_ms: medianOf(pings[c.name], 'ms'), ping_running: countOf(pings[c.name], 'running'),
    });
  }
  for (const b of sessions) {
    entry(b.name).rss_kib = b.peakRssKiB();
    await b.stop();
  }
  direct.close();

  // A 2026-07-28 session: no initialize; a fresh bridge, first asked what
  // the server is. A bridge whose requests the host does not take as that
  // version (the ask tool then answers input_required only for one that is)
  // gets no figure.
  process.stderr.write(`[side by side] ${MODERN} session: a fast call right after a ${MODERN_SLOW_MS} ms call, ` +
    `${rounds} rounds each\n`);
  const modern = [];
  for (const def of defs) {
    const b = new Bridge(def);
    b.start();
    modern.push({ b, c: bridgeClient(b, MODERN_META) });
  }
  const modernDirect = directClient(dev.port, modernHeaders);
  modern.push({ c: modernDirect });
  try {
    for (const m of modern) {
      const discoverId = nextId();
      const { line } = await m.c.request({ jsonrpc: '2.0', id: discoverId, method: 'server/discover',
        params: { _meta: MODERN_META } });
      checkAnswer(m.c.name, 'server/discover', line, '"supportedVersions"');
      const probeId = nextId();
      const probe = await m.c.request(toolCall(probeId, 'ask', { kind: 'roots' }, MODERN_META));
      m.modern = probe.line.includes('"input_required"');
      Object.assign(entry(m.c.name), { modern: m.modern, modern_probe: m.modern ? '' : probe.line.slice(0, 200) });
      m.rounds = [];
    }
    for (let r = 0; r < rounds; ++r) {
      for (const m of modern.filter((x) => x.modern)) {
        m.rounds.push(await fastAfterSlow(m.c, dev, MODERN_SLOW_MS, MODERN_META, nextId));
      }
    }
    for (const m of modern) {
      Object.assign(entry(m.c.name), {
        modern_fast_ms: m.modern ? medianOf(m.rounds, 'ms') : null,
        modern_running: m.modern ? countOf(m.rounds, 'running') : 0,
      });
    }
  } finally {
    for (const m of modern) await m.b?.stop();
    modernDirect.close();
  }
  return result;
}

const out = {
  config: {
    requests: opts.requests, warmup: opts.warmup, inflight: opts.inflight,
    window_requests: opts['window-requests'], large_bytes: opts['large-bytes'],
    large_rounds: opts['large-rounds'], starts: opts.starts,
    stream_count: opts['stream-count'], stream_delay_ms: opts['stream-delay'], stream_rounds: opts['stream-rounds'],
    cancel_rounds: opts['cancel-rounds'], slow_ms: SLOW_CALL_MS,
    concurrency_rounds: opts['concurrency-rounds'], first_slow_ms: FIRST_SLOW_MS, long_call_ms: LONG_CALL_MS,
    ping_after_ms: PING_AFTER_MS, parallel_calls: PARALLEL, parallel_call_ms: PARALLEL_CALL_MS,
    modern_version: MODERN, modern_slow_ms: MODERN_SLOW_MS,
  },
  versions: { node: process.version, 'mcp-remote': mcpRemote.version, supergateway: supergateway.version },
  flags: Object.fromEntries(everyBridge(0).map((s) => [s.name,
    s.args.filter((a) => !a.endsWith('.js')).map((a) => {
      const shown = a.startsWith('http://') ? 'URL' : a.replace(opts.token, 'TOKEN');
      return shown.includes(' ') ? `"${shown}"` : shown;
    })])),
  upstreams: {},
};
try {
  for (const u of opts.upstream) {
    const [label, port] = u.split('=');
    out.upstreams[label] = await measureUpstream(label, Number(port));
  }
  if (opts.live || opts.concurrency) {
    if (!fs.existsSync(opts.devhost)) throw new Error(`devhost binary not found: ${opts.devhost} (set --devhost)`);
    const dev = new Devhost();
    await dev.start();
    try {
      if (opts.live) out.live = await measureLive(dev);
      if (opts.concurrency) out.concurrency = await measureConcurrency(dev);
    } finally {
      await dev.stop();
    }
  }
} catch (e) {
  process.stderr.write(`mcp_bench: ${e.stack || e}\n`);
  process.exit(1);
}
fs.writeFileSync(opts.out, JSON.stringify(out, null, 2) + '\n');
process.exit(0);
