// 2025 clients of both SDK generations through `kalvorn mcp` with
// translation on, in front of a host that speaks 2026-07-28 alone, one that
// serves both eras (2025 statelessly, one server per request), and a 2025
// host with sessions as the control. Every client x host runs every feature
// as a subtest of its own, so a failure names the feature.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { Client as V2Client } from '@modelcontextprotocol/client';
import { StdioClientTransport as V2Stdio } from '@modelcontextprotocol/client/stdio';
import { Client as V1Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as V1Stdio } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CreateMessageRequestSchema, ElicitRequestSchema, ListRootsRequestSchema, LoggingMessageNotificationSchema,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { LEGACY_INFO, MODERN_INFO, startHandlerHost, startSessionHost } from './eras_hosts.mjs';
import {
  EXIT_MS, HOST_TEST_MS, KALVORN_BIN, openSession, REQUEST_MS, startWithToken, stepper, STOP_WITHIN_MS,
  CANCEL_SEEN_MS, echoes, ELICIT_ANSWER, progressBeforeResult, ROOTS, SAMPLE_ANSWER, SLOW_MS, STREAM, textOf,
} from './shared.mjs';

const TOOLS = ['echo', 'stream', 'ask', 'roots', 'slow', 'notify', 'log'];

const v1Schemas = {
  'elicitation/create': ElicitRequestSchema,
  'sampling/createMessage': CreateMessageRequestSchema,
  'roots/list': ListRootsRequestSchema,
  'notifications/tools/list_changed': ToolListChangedNotificationSchema,
  'notifications/message': LoggingMessageNotificationSchema,
};
const capabilities = { elicitation: {}, sampling: {}, roots: {} };
const info = { name: 'kalvorn-interop', version: '1.0.0' };

// The two generations differ in how handlers are named and in callTool's
// arguments; the rest of their surface is the same.
const clients = [
  {
    name: 'first-generation client',
    make: () => new V1Client(info, { capabilities }),
    Transport: V1Stdio,
    on: (c, method, fn) => (method.startsWith('notifications/')
      ? c.setNotificationHandler(v1Schemas[method], fn) : c.setRequestHandler(v1Schemas[method], fn)),
    call: (c, params, options) => c.callTool(params, undefined, options),
  },
  {
    // No versionNegotiation: the default, which opens with initialize.
    name: 'second-generation client (default mode)',
    make: () => new V2Client(info, { capabilities }),
    Transport: V2Stdio,
    on: (c, method, fn) => (method.startsWith('notifications/')
      ? c.setNotificationHandler(method, fn) : c.setRequestHandler(method, fn)),
    call: (c, params, options) => c.callTool(params, options),
  },
];

const hosts = [
  { name: "2026-07-28 host (legacy: 'reject')", start: (t) => startHandlerHost(t, { legacy: 'reject' }), serverInfo: MODERN_INFO },
  { name: 'host serving both eras (default)', start: (t) => startHandlerHost(t), serverInfo: MODERN_INFO },
  { name: '2025 host with sessions (control)', start: startSessionHost, serverInfo: LEGACY_INFO },
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The features, in the order a session runs them; each gets the session's
// context and fails alone.
const features = [
  ['connect: initialize answered with the host\'s serverInfo', async (x) => {
    await x.client.connect(x.transport, x.opts);
    x.connected = true;
    const first = x.log.find((e) => e.dir === 'out');
    assert.equal(first?.m.method, 'initialize', 'the client did not open with initialize');
    const init = x.log.find((e) => e.dir === 'in' && e.m.id === first.m.id)?.m;
    assert.match(init?.result?.protocolVersion ?? '', /^2025-/, JSON.stringify(init));
    assert.deepEqual(x.client.getServerVersion(), x.host.serverInfo);
  }],
  ['tools/list', async (x) => {
    const names = (await x.client.listTools(undefined, x.opts)).tools.map((t) => t.name);
    for (const n of TOOLS) assert.ok(names.includes(n), `${n} missing from ${names}`);
  }],
  ['tools/call', echoes],
  ['progress arrives under the progressToken before the result', async (x) => {
    await progressBeforeResult(x);
    const [req] = x.sent((m) => m.params?.name === 'stream');
    const token = req.params._meta?.progressToken;
    assert.notEqual(token, undefined);
    const tokens = x.log.filter((e) => e.dir === 'in' && e.m.method === 'notifications/progress').map((e) => e.m.params.progressToken);
    assert.deepEqual(tokens, Array(STREAM.count).fill(token));
  }],
  ['elicitation asked by the host is answered by the client\'s handler', async (x) => {
    const r = await x.call({ name: 'ask', arguments: {} });
    assert.equal(r.isError ?? false, false, JSON.stringify(r));
    assert.deepEqual(JSON.parse(textOf(r)), ELICIT_ANSWER);
    assert.equal(x.asked['elicitation/create'].length, 1);
    assert.equal(x.asked['elicitation/create'][0].message, 'Which colour?');
  }],
  ['roots asked by the host are answered by the client\'s handler', async (x) => {
    const r = await x.call({ name: 'roots', arguments: {} });
    assert.equal(r.isError ?? false, false, JSON.stringify(r));
    assert.deepEqual(JSON.parse(textOf(r)), ROOTS);
    assert.equal(x.asked['roots/list'].length, 1);
  }],
  ['list_changed reaches the client after the host\'s tools change', async (x) => {
    const before = x.changes.length;
    const r = await x.call({ name: 'notify', arguments: {} });
    assert.equal(r.isError ?? false, false, JSON.stringify(r));
    while (x.changes.length === before) await sleep(20);
    assert.equal(x.changes.length, before + 1);
  }],
  ['logging/setLevel info: an info message arrives, a debug one does not', async (x) => {
    await x.client.setLoggingLevel('info', x.opts);
    const r = await x.call({ name: 'log', arguments: {} });
    assert.equal(textOf(r), 'logged', JSON.stringify(r));
    // Both ride the call's stream, debug first: once info is in, a debug
    // message would be too.
    while (!x.logged.some((p) => p.level === 'info')) await sleep(20);
    assert.deepEqual(x.logged.map((p) => [p.level, p.data]), [['info', 'an info line']]);
  }],
  ['cancel: the host sees an aborted call within a second', async (x) => {
    const ac = new AbortController();
    const tag = `${x.name}#${Math.random()}`;
    const call = x.call({ name: 'slow', arguments: { ms: SLOW_MS, tag } }, { signal: ac.signal });
    call.catch(() => {}); // judged below, once aborted
    assert.ok(await x.host.rec.startedAt(tag, REQUEST_MS), 'the host never started the slow call');
    const abortAt = performance.now();
    ac.abort(new Error('interop abort'));
    await assert.rejects(call, /interop abort/);
    const seenAt = await x.host.rec.abortedAt(tag, STOP_WITHIN_MS);
    assert.ok(seenAt, `the host's handler had not seen the cancel ${STOP_WITHIN_MS} ms after the abort`);
    assert.ok(seenAt - abortAt <= CANCEL_SEEN_MS, `the host's handler saw the cancel ${(seenAt - abortAt).toFixed(0)} ms after the abort`);
  }],
  ['ping', async (x) => {
    assert.deepEqual(await x.client.ping(x.opts), {});
  }],
];

for (const h of hosts) {
  for (const c of clients) {
    test(`${c.name} through kalvorn mcp (translating) to ${h.name}`, { timeout: HOST_TEST_MS }, async (t) => {
      assert.ok(fs.existsSync(KALVORN_BIN), `kalvorn binary not found: ${KALVORN_BIN} (set KALVORN_BIN)`);
      const { host, env } = await startWithToken(h.start);
      const client = c.make();
      const s = openSession({ ...env, KALVORN_MCP_TRANSLATE: 'on' }, client, c.Transport);
      const x = {
        name: `${c.name} / ${h.name}`,
        client,
        transport: s.transport,
        log: s.log,
        host: { ...host, serverInfo: h.serverInfo },
        opts: { timeout: REQUEST_MS },
        connected: false,
        asked: { 'elicitation/create': [], 'sampling/createMessage': [], 'roots/list': [] },
        changes: [],
        logged: [],
        sent: (pred) => s.log.filter((e) => e.dir === 'out' && pred(e.m)).map((e) => e.m),
        call: (params, more = {}) => c.call(client, params, { timeout: REQUEST_MS, ...more }),
      };
      const answers = { 'elicitation/create': ELICIT_ANSWER, 'sampling/createMessage': SAMPLE_ANSWER, 'roots/list': { roots: ROOTS } };
      for (const [method, value] of Object.entries(answers)) {
        c.on(client, method, (req) => {
          x.asked[method].push(req.params);
          return structuredClone(value);
        });
      }
      c.on(client, 'notifications/tools/list_changed', (n) => { x.changes.push(n); });
      c.on(client, 'notifications/message', (n) => { x.logged.push(n.params); });

      const step = stepper(t, s.errors, s);
      try {
        for (const [name, fn] of features) {
          await step(name, async () => {
            // Without a session the rest would only wait for their bounds.
            if (!x.connected && !name.startsWith('connect')) throw new Error('not connected');
            await fn(x);
          });
        }
      } finally {
        await s.close();
        // The next session must not find this one's change stream open.
        await host.rec.streamsClosed(EXIT_MS);
        await host.stop();
      }
      await t.test('end of input: kalvorn exits cleanly', () => s.assertCleanExit());
    });
  }
}
