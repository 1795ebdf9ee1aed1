// The SDK's own client holds a whole session through `kalvorn mcp`, once in
// front of kalvorn-devhost and once in front of a server built with the SDK.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION, McpError } from '@modelcontextprotocol/sdk/types.js';
import {
  letters, SDK_HOST_NAME, SDK_HOST_VERSION, SDK_README_TEXT, SDK_README_URI, startSdkHost,
} from './sdk_host.mjs';

// CTest passes both paths; by hand, the debug preset's build is the default.
const here = path.dirname(fileURLToPath(import.meta.url));
const KALVORN_BIN = process.env.KALVORN_BIN || path.resolve(here, '../../build/debug/kalvorn');
const DEVHOST_BIN = process.env.KALVORN_DEVHOST_BIN ||
  path.join(path.dirname(KALVORN_BIN), 'tools/devhost/kalvorn-devhost');

const STEP_MS = 30_000;
const LARGE_MS = 120_000;
const LARGE_BYTES = 20 * 1024 * 1024;
// The stdio client refuses a line over its read buffer (10 MiB unless raised).
const MAX_BUFFER = 64 * 1024 * 1024;
const ECHO = 'Grüße, 世界 — ✓ 😀 <a href="x?y=1&z=2">&amp;</a> >> \u2028 "quoted" \\ tab\t line\nnext';
const STREAM_COUNT = 5;

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Starts the devhost on an ephemeral port and reads its settings from the
// lines it prints once it listens.
async function startDevhost() {
  assert.ok(fs.existsSync(DEVHOST_BIN), `devhost binary not found: ${DEVHOST_BIN} (set KALVORN_DEVHOST_BIN)`);
  const child = spawn(DEVHOST_BIN, ['--no-runtime-file', '--print-env'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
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
    }), 10_000, 'devhost start');
    // What the bridge is handed for a large answer, asked directly (small).
    const largeContentType = async () => {
      const r = await fetch(`http://127.0.0.1:${env.KALVORN_API_PORT}/mcp`, {
        method: 'POST',
        headers: {
          Authorization: `Bearer ${env.KALVORN_API_TOKEN}`,
          'Content-Type': 'application/json',
          Accept: 'application/json, text/event-stream',
        },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
          params: { name: 'large', arguments: { bytes: 16, sse: true } } }),
      });
      await r.arrayBuffer();
      return r.headers.get('content-type');
    };
    return { env, stop, largeContentType };
  } catch (e) {
    await stop();
    throw e;
  }
}

async function startSdk() {
  const token = randomBytes(16).toString('hex');
  const host = await startSdkHost(token);
  // Without the token it must refuse, or the session below proves nothing
  // about the bearer header.
  const refused = await fetch(`http://127.0.0.1:${host.port}/mcp`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
  });
  assert.equal(refused.status, 401);
  return {
    env: { KALVORN_API_PORT: String(host.port), KALVORN_API_TOKEN: token },
    stop: host.stop,
    // What the server actually sent for the session's large call.
    largeContentType: async () => host.answers.findLast((x) => x.tool === 'large')?.contentType,
  };
}

const hosts = [
  {
    name: 'kalvorn-devhost',
    start: startDevhost,
    serverInfo: { name: 'kalvorn-devhost', version: '0.2.0' },
    // It does not know the SDK's newest version and offers its own newest.
    protocolVersion: '2025-06-18',
    resource: { uri: 'devhost://readme', text: /stands in for the host application/ },
    unknownToolIsProtocolError: true,
  },
  {
    name: 'SDK Streamable HTTP server',
    start: startSdk,
    serverInfo: { name: SDK_HOST_NAME, version: SDK_HOST_VERSION },
    protocolVersion: LATEST_PROTOCOL_VERSION,
    resource: { uri: SDK_README_URI, text: new RegExp(`^${SDK_README_TEXT}$`) },
    // This SDK version turns an unknown tool into an isError result.
    unknownToolIsProtocolError: false,
  },
];

for (const h of hosts) {
  test(`SDK client through kalvorn mcp to ${h.name}`, { timeout: 300_000 }, async (t) => {
    assert.ok(fs.existsSync(KALVORN_BIN), `kalvorn binary not found: ${KALVORN_BIN} (set KALVORN_BIN)`);
    const host = await h.start();
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kalvorn-interop-'));
    const errors = []; // { source, error }, as the client reported them
    let stderr = '';
    // Every message in either direction, in the order the client saw them.
    const log = [];
    let raw = null; // stdout bytes, collected only while a step asks for them

    // A temp HOME keeps any real runtime file out of it: only the
    // environment may supply the settings.
    const transport = new StdioClientTransport({
      command: KALVORN_BIN,
      args: ['mcp'],
      env: { ...host.env, HOME: home },
      stderr: 'pipe',
      maxBufferSize: MAX_BUFFER,
    });
    transport.stderr.on('data', (c) => { stderr += c; });
    // Set before connect, so the client's own handling runs after these.
    transport.onmessage = (m) => log.push({ dir: 'in', m });
    transport.onerror = (error) => errors.push({ source: 'transport', error });
    const send = transport.send.bind(transport);
    transport.send = (m, o) => { log.push({ dir: 'out', m }); return send(m, o); };

    const client = new Client({ name: 'kalvorn-interop', version: '1.0.0' }, { capabilities: {} });
    client.onerror = (error) => errors.push({ source: 'client', error });
    let child;
    let closing = 0;
    // The transport keeps its process private; this SDK version is pinned.
    const start = transport.start.bind(transport);
    transport.start = async () => {
      await start();
      child = transport._process;
      child.stdout.on('data', (c) => raw?.push(c));
    };

    const diagnostics = () => {
      const errs = errors.map((e) => `${e.source}: ${e.error?.stack ?? e.error}`).join('\n');
      return `client errors:\n${errs || '(none)'}\nkalvorn stderr:\n${stderr || '(empty)'}`;
    };
    const step = (name, fn, ms = STEP_MS) => t.test(name, async (st) => {
      const first = errors.length;
      try {
        await withTimeout(fn(st, first), ms, name);
        assert.equal(errors.length, first, 'the client reported errors of its own');
      } catch (e) {
        e.message += `\n${diagnostics()}`;
        throw e;
      }
    });
    const opts = (ms = STEP_MS) => ({ timeout: ms });

    try {
      await step('initialize', async () => {
        await client.connect(transport, opts());
        assert.deepEqual(client.getServerVersion(), h.serverInfo);
        const init = log.find((e) => e.dir === 'in' && e.m.result?.protocolVersion);
        assert.equal(init?.m.result.protocolVersion, h.protocolVersion);
      });

      await step('ping', async () => {
        assert.deepEqual(await client.ping(opts()), {});
      });

      await step('tools/list', async () => {
        const { tools } = await client.listTools(undefined, opts());
        const names = tools.map((x) => x.name);
        for (const n of ['echo', 'stream', 'large']) assert.ok(names.includes(n), `${n} missing from ${names}`);
      });

      await step('echo returns non-ASCII and <&> unchanged', async () => {
        raw = [];
        const r = await client.callTool({ name: 'echo', arguments: { text: ECHO } }, undefined, opts());
        const bytes = Buffer.concat(raw);
        raw = null;
        assert.equal(r.isError ?? false, false);
        assert.deepEqual(Buffer.from(r.content[0].text, 'utf8'), Buffer.from(ECHO, 'utf8'));
        // Relayed as the host wrote it: no \u003c-style escapes added.
        assert.ok(bytes.includes(Buffer.from(JSON.stringify(ECHO), 'utf8')), `raw reply: ${bytes}`);
      });

      await step('stream: progress notifications arrive before the result', async (st, first) => {
        const seen = [];
        let settled = false;
        const r = await client.callTool({ name: 'stream', arguments: { count: STREAM_COUNT } }, undefined, {
          ...opts(),
          onprogress: (p) => seen.push({ progress: p.progress, settled }),
        });
        settled = true;
        await new Promise(setImmediate); // let queued notification handlers run
        assert.equal(r.content[0].text, `streamed ${STREAM_COUNT} steps`);

        // The order on the wire is the bridge's part: every progress line
        // before the result line.
        const req = log.findLast((e) => e.dir === 'out' && e.m.params?.name === 'stream').m;
        const token = req.params._meta?.progressToken;
        assert.notEqual(token, undefined);
        const idx = (pred) => log.flatMap((e, i) => (e.dir === 'in' && pred(e.m) ? [i] : []));
        const progress = idx((m) => m.method === 'notifications/progress' && m.params.progressToken === token);
        const result = idx((m) => m.id === req.id && 'result' in m);
        assert.equal(progress.length, STREAM_COUNT);
        assert.equal(result.length, 1);
        assert.ok(progress.every((i) => i < result[0]), `progress at ${progress}, result at ${result}`);

        // This SDK version handles a response at once but a notification a
        // microtask later, so progress that shares a read with its result
        // finds its handler gone and is reported through onerror (SDK issue
        // 2580). Only that error, and only for a notification seen above.
        const raced = [];
        for (const e of errors.splice(first)) {
          const m = /progress notification for an unknown token: (\{.*\})$/.exec(e.error?.message ?? '');
          const n = m && JSON.parse(m[1]);
          if (n?.params?.progressToken === token) raced.push(n.params.progress);
          else errors.push(e);
        }
        assert.deepEqual([...seen.map((s) => s.progress), ...raced].sort((a, b) => a - b),
          Array.from({ length: STREAM_COUNT }, (_, i) => i + 1));
        assert.deepEqual(seen.map((s) => s.progress), [...seen.map((s) => s.progress)].sort((a, b) => a - b));
        assert.ok(seen.every((s) => !s.settled), 'a progress callback ran after the result');
        if (raced.length) {
          st.diagnostic(`the SDK client dropped ${raced.length} of ${STREAM_COUNT} progress notifications ` +
            'that arrived in the same read as the result (reported through onerror)');
        }
      });

      await step('a 20 MiB result as one event-stream event', async () => {
        const r = await client.callTool({ name: 'large', arguments: { bytes: LARGE_BYTES, sse: true } }, undefined,
          opts(LARGE_MS));
        const text = r.content[0].text;
        assert.equal(text.length, LARGE_BYTES);
        assert.ok(text === letters(LARGE_BYTES), 'the large text differs from what was sent');
        assert.match(await host.largeContentType(), /^text\/event-stream/);
      }, LARGE_MS + 10_000);

      await step('unknown tool', async () => {
        const call = client.callTool({ name: 'no-such-tool', arguments: {} }, undefined, opts());
        if (h.unknownToolIsProtocolError) {
          await assert.rejects(call, (e) => e instanceof McpError && e.code === -32602 && /no-such-tool/.test(e.message));
        } else {
          const r = await call;
          assert.equal(r.isError, true);
          assert.match(r.content[0].text, /no-such-tool/);
        }
      });

      await step('resources: list and read', async () => {
        const { resources } = await client.listResources(undefined, opts());
        assert.ok(resources.some((x) => x.uri === h.resource.uri), JSON.stringify(resources));
        const { contents } = await client.readResource({ uri: h.resource.uri }, opts());
        assert.equal(contents.length, 1);
        assert.equal(contents[0].uri, h.resource.uri);
        assert.match(contents[0].text, h.resource.text);
      });

      await step('prompts: list and get', async () => {
        const { prompts } = await client.listPrompts(undefined, opts());
        assert.ok(prompts.some((p) => p.name === 'greet'), JSON.stringify(prompts));
        const name = 'Zoë <&>';
        const { messages } = await client.getPrompt({ name: 'greet', arguments: { name } }, opts());
        assert.equal(messages[0].role, 'user');
        assert.ok(messages[0].content.text.includes(name), messages[0].content.text);
      });

      await step('every request got one answer, and nothing else came', async () => {
        const sent = log.filter((e) => e.dir === 'out' && e.m.id !== undefined).map((e) => e.m.id);
        const answered = log.filter((e) => e.dir === 'in' && e.m.id !== undefined).map((e) => e.m.id);
        assert.deepEqual(answered, sent);
        const others = log.filter((e) => e.dir === 'in' && e.m.id === undefined && e.m.method !== 'notifications/progress');
        assert.deepEqual(others, []);
      });
    } finally {
      closing = errors.length;
      await withTimeout(client.close(), 10_000, 'client close').catch((error) => errors.push({ source: 'close', error }));
      if (child && child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
      await host.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }

    // End of input: the bridge exits by itself, cleanly, having logged nothing.
    assert.ok(child, 'kalvorn never started');
    assert.deepEqual({ code: child.exitCode, signal: child.signalCode }, { code: 0, signal: null }, diagnostics());
    assert.equal(errors.length, closing, diagnostics());
    assert.equal(stderr, '', 'kalvorn logged failures');
  });
}
