// Clients of the second SDK generation that speak 2026-07-28 alone (pinned,
// and in auto mode), through `kalvorn mcp` with translation on, in front of
// hosts of the 2025 revisions only: a first-generation server with sessions
// behind the router of that SDK's own examples, and kalvorn-devhost --era
// 2025. A host of both eras is the control. Every client x host runs every
// feature as a subtest of its own, so a failure names the feature. Last, the
// auto client with translation off, which must get by on its own fallback.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { BOARD_URI, LEGACY_INFO, MODERN_INFO, startHandlerHost, startSessionHost } from './eras_hosts.mjs';
import {
  callLine, EXIT_MS, HOST_TEST_MS, KALVORN_BIN, openSession, REQUEST_MS, startDevhost, startWithToken, stepper,
  STOP_WITHIN_MS,
  CANCEL_SEEN_MS, echoes, ELICIT_ANSWER, progressBeforeResult, ROOTS, SAMPLE_ANSWER, SLOW_MS, STREAM, textOf,
} from './shared.mjs';

const MODERN = '2026-07-28';
const SERVER_INFO = 'io.modelcontextprotocol/serverInfo';
const SUBSCRIPTION_ID = 'io.modelcontextprotocol/subscriptionId';
const LOG_LEVEL = 'io.modelcontextprotocol/logLevel';
// For what the host has already sent to reach the client; only ends a hang.
const NOTICE_MS = 20_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(pred, ms, what) {
  const end = performance.now() + ms;
  while (!pred()) {
    if (performance.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(20);
  }
}

// The hosts of the tests' own (eras_hosts.mjs): the tools are named alike,
// and the host records when a slow call started and saw its abort.
const sdkHost = (start) => async () => {
  const { host, env } = await startWithToken(start);
  return {
    env,
    host,
    tools: ['echo', 'stream', 'ask', 'roots', 'slow', 'notify', 'touch', 'log'],
    ask: { name: 'ask', arguments: {} },
    roots: { name: 'roots', arguments: {} },
    rootsOf: (t) => JSON.parse(t),
    notify: { name: 'notify', arguments: {} },
    touch: { name: 'touch', arguments: {} },
    uri: BOARD_URI,
    // The tools wait for the stream themselves.
    streamReady: async () => {},
    slowCall: (tag) => ({ name: 'slow', arguments: { ms: SLOW_MS, tag } }),
    slowStarted: async (tag) => ((await host.rec.startedAt(tag, REQUEST_MS)) ? tag : null),
    slowStoppedAt: (tag, ms) => host.rec.abortedAt(tag, ms),
    unsubscribed: (uri) => host.rec.unsubscribed(uri, NOTICE_MS),
    // Every session the bridge opened, the probe's too, was ended.
    sessionsEnded: host.openSessions && (() => until(() => host.openSessions() === 0, NOTICE_MS, 'host sessions ended')),
    stop: async () => {
      await host.rec.streamsClosed(EXIT_MS);
      await host.stop();
    },
  };
};

// The devhost tells what it did on stdout, with the time it was read.
async function devhost() {
  const d = await startDevhost(['--era', '2025']);
  return {
    env: d.env,
    tools: ['echo', 'stream', 'slow', 'ask', 'notify', 'log'],
    ask: { name: 'ask', arguments: { kind: 'elicitation' } },
    roots: { name: 'ask', arguments: { kind: 'roots' } },
    rootsOf: (t) => JSON.parse(t).roots,
    notify: { name: 'notify', arguments: { what: 'tools' } },
    touch: { name: 'notify', arguments: { what: 'devhost://readme' } },
    uri: 'devhost://readme',
    notified: /^notified [1-9]/,
    // A standing stream of a session still open (the probe's may have ended).
    streamReady: () => until(() => {
      const said = (re) => d.lines.map((l) => re.exec(l.text)?.[1]).filter(Boolean);
      const ended = new Set(said(/^\[mcp\] standing stream (\S+) ended: /));
      return said(/^\[mcp\] standing stream (\S+) open$/).some((sid) => !ended.has(sid));
    }, REQUEST_MS, 'a standing stream open at the devhost'),
    slowCall: () => ({ name: 'slow', arguments: { ms: SLOW_MS } }),
    slowStarted: async (_tag, t0) => {
      const l = await d.waitLine(/^\[mcp\] call (\S+) started$/, REQUEST_MS, t0);
      return l && JSON.parse(/^\[mcp\] call (\S+) started$/.exec(l.text)[1]);
    },
    slowStoppedAt: async (id, ms) => (await d.waitLine(callLine(id, 'stopped: (cancelled|connection closed)'), ms))?.at ?? null,
    unsubscribed: null,
    sessionsEnded: () => until(() => {
      const said = (re) => d.lines.map((l) => re.exec(l.text)?.[1]).filter(Boolean).sort();
      return JSON.stringify(said(/^\[mcp\] session (\S+) opened$/)) === JSON.stringify(said(/^\[mcp\] session (\S+) ended$/));
    }, NOTICE_MS, 'devhost sessions ended'),
    stop: d.stop,
  };
}

const hosts = [
  {
    name: '2025 host with sessions (the SDK example router)',
    start: sdkHost((t) => startSessionHost(t, { exampleRouter: true, resource: true })),
    serverInfo: LEGACY_INFO,
    legacy: true,
  },
  {
    name: 'kalvorn-devhost --era 2025',
    start: devhost,
    serverInfo: { name: 'kalvorn-devhost', version: '0.2.0' },
    legacy: true,
    instructions: /^A development stand-in for the host application/,
  },
  {
    name: 'host serving both eras (control)',
    start: sdkHost((t) => startHandlerHost(t, {}, { resource: true })),
    serverInfo: MODERN_INFO,
  },
];

const clients = [
  { name: 'client pinned to 2026-07-28', mode: { pin: MODERN } },
  { name: 'client in auto mode', mode: 'auto' },
];

// The features, in the order a session runs them; each gets the session's
// context and fails alone.
const features = [
  ['connect: 2026-07-28, with the host\'s serverInfo', async (x) => {
    await x.client.connect(x.transport, x.opts);
    x.connected = true;
    assert.equal(x.client.getProtocolEra(), 'modern');
    assert.equal(x.client.getNegotiatedProtocolVersion(), MODERN);
    assert.deepEqual(x.client.getServerVersion(), x.h.serverInfo);
    assert.ok(!x.sent((m) => m.method === 'initialize').length, 'the client sent initialize');
  }],
  ['discovery', async (x) => {
    const d = await x.client.discover(x.opts);
    assert.ok(d.supportedVersions.includes(MODERN), JSON.stringify(d));
    assert.ok(d.capabilities.tools, JSON.stringify(d));
    assert.deepEqual(d._meta?.[SERVER_INFO], x.h.serverInfo);
    if (x.h.instructions) assert.match(d.instructions ?? '', x.h.instructions);
    // As the bridge wrote it, before the client read it.
    const [req] = x.sent((m) => m.method === 'server/discover');
    const raw = x.answerTo(req.id)?.result;
    assert.equal(raw?.resultType, 'complete', JSON.stringify(raw));
    if (x.h.legacy) {
      // The bridge's own answer, from the host's initialize.
      assert.deepEqual([raw.ttlMs, raw.cacheScope, raw.supportedVersions], [0, 'private', [MODERN]], JSON.stringify(raw));
    } else {
      assert.ok(Number.isInteger(raw.ttlMs) && raw.ttlMs >= 0, JSON.stringify(raw));
      assert.match(raw.cacheScope, /^(public|private)$/);
    }
  }],
  ['tools/list and tools/call', async (x) => {
    const names = (await x.client.listTools(undefined, x.opts)).tools.map((t) => t.name);
    for (const n of x.host.tools) assert.ok(names.includes(n), `${n} missing from ${names}`);
    await echoes(x);
  }],
  ['progress arrives before the result', progressBeforeResult],
  ['elicitation asked inside a tool is answered by the client\'s handler', async (x) => {
    const r = await x.call(x.host.ask);
    assert.equal(r.isError ?? false, false, JSON.stringify(r));
    assert.deepEqual(JSON.parse(textOf(r)), ELICIT_ANSWER);
    assert.equal(x.asked['elicitation/create'].length, 1);
    assert.equal(x.asked['elicitation/create'][0].message, 'Which colour?');
    if (x.client.getProtocolEra() !== 'modern') return;
    // Asked in the answer, and given in a retry under a new id.
    const [first, retry] = x.sent((m) => m.method === 'tools/call' && m.params?.name === x.host.ask.name);
    const asked = x.answerTo(first.id)?.result;
    assert.equal(asked?.resultType, 'input_required', JSON.stringify(asked));
    assert.notEqual(retry?.id, first.id);
    assert.equal(retry.params.requestState, asked.requestState);
  }],
  ['roots asked inside a tool are answered by the client\'s handler', async (x) => {
    const r = await x.call(x.host.roots);
    assert.equal(r.isError ?? false, false, JSON.stringify(r));
    assert.deepEqual(x.host.rootsOf(textOf(r)), ROOTS);
    assert.equal(x.asked['roots/list'].length, 1);
  }],
  ['a listen stream brings list_changed and resources/updated, stamped, until closed', async (x) => {
    const sub = await x.client.listen({ toolsListChanged: true, resourceSubscriptions: [x.host.uri] }, x.opts);
    assert.equal(sub.honoredFilter.toolsListChanged, true, JSON.stringify(sub.honoredFilter));
    assert.deepEqual(sub.honoredFilter.resourceSubscriptions, [x.host.uri], JSON.stringify(sub.honoredFilter));
    const [listen] = x.sent((m) => m.method === 'subscriptions/listen');
    await x.host.streamReady();
    for (const [call, got, what] of [[x.host.notify, x.changes, 'list_changed'], [x.host.touch, x.updates, 'resources/updated']]) {
      const r = await x.call(call);
      assert.equal(r.isError ?? false, false, JSON.stringify(r));
      if (x.host.notified) assert.match(textOf(r), x.host.notified);
      await until(() => got.length > 0, NOTICE_MS, what);
      assert.equal(got.length, 1, JSON.stringify(got));
      assert.equal(got[0].params?._meta?.[SUBSCRIPTION_ID], listen.id, JSON.stringify(got[0]));
    }
    assert.equal(x.updates[0].params.uri, x.host.uri);
    await sub.close();
    assert.equal(await sub.closed, 'local');
    if (x.host.unsubscribed) assert.ok(await x.host.unsubscribed(x.host.uri), 'the host kept the resource subscribed');
  }],
  ['the log level of a request: info asked, info given; none asked, none given', async (x) => {
    for (const [meta, want] of [[{ [LOG_LEVEL]: 'info' }, ['info']], [{}, []]]) {
      const first = x.logged.length;
      const r = await x.call({ name: 'log', arguments: {}, _meta: meta });
      // Messages go before the result; one read may carry both, and the
      // client handles a notification a turn later than a response.
      await new Promise(setImmediate);
      assert.match(textOf(r) ?? '', /^logged/, JSON.stringify(r));
      assert.deepEqual(x.logged.slice(first).map((p) => p.level), want, `with _meta ${JSON.stringify(meta)}`);
    }
  }],
  ['cancel: the host sees an aborted call within a second', async (x) => {
    const ac = new AbortController();
    const tag = `${x.name}#${Math.random()}`;
    const t0 = performance.now();
    const call = x.call(x.host.slowCall(tag), { signal: ac.signal });
    call.catch(() => {}); // judged below, once aborted
    const handle = await x.host.slowStarted(tag, t0);
    assert.ok(handle !== null, 'the host never started the slow call');
    const abortAt = performance.now();
    ac.abort(new Error('interop abort'));
    await assert.rejects(call, /interop abort/);
    const seenAt = await x.host.slowStoppedAt(handle, STOP_WITHIN_MS);
    assert.ok(seenAt, `the host's handler had not seen the cancel ${STOP_WITHIN_MS} ms after the abort`);
    assert.ok(seenAt - abortAt <= CANCEL_SEEN_MS, `the host's handler saw the cancel ${(seenAt - abortAt).toFixed(0)} ms after the abort`);
  }],
  ['the host saw 2025 requests in its session, the client\'s retries not posted', async (x) => {
    const posts = x.host.host?.posts;
    if (!posts || !x.h.legacy) return;  // what the host keeps; the control speaks 2026-07-28
    // Outside a session: initialize, and the first request of each kalvorn
    // (the probe's and the session's) as the client sent it, refused.
    const outside = posts.filter((p) => !p.session && p.method !== 'initialize');
    assert.ok(outside.length <= 2 && outside.every((p) => p.version === MODERN), JSON.stringify(outside));
    for (const p of posts.filter((q) => q.session)) {
      assert.ok(!['server/discover', 'subscriptions/listen'].includes(p.method), JSON.stringify(p));
      assert.deepEqual(Object.keys(p.meta ?? {}).filter((k) => k.startsWith('io.modelcontextprotocol/')), [], JSON.stringify(p));
      assert.match(p.version ?? '', /^2025-/, JSON.stringify(p));
    }
    assert.equal(posts.filter((p) => p.method === 'tools/call' && p.name === x.host.ask.name).length, 1);
  }],
];

// One session of `client` on a fresh host, running `list`.
async function session(t, h, c, list, env = {}) {
  assert.ok(fs.existsSync(KALVORN_BIN), `kalvorn binary not found: ${KALVORN_BIN} (set KALVORN_BIN)`);
  const host = await h.start();
  const client = new Client({ name: 'kalvorn-interop', version: '1.0.0' }, {
    capabilities: { elicitation: {}, sampling: {}, roots: {} },
    versionNegotiation: { mode: c.mode },
  });
  const s = openSession({ ...host.env, KALVORN_MCP_TRANSLATE: 'on', ...env }, client, StdioClientTransport);
  const x = {
    name: `${c.name} / ${h.name}`,
    h,
    host,
    client,
    transport: s.transport,
    opts: { timeout: REQUEST_MS },
    connected: false,
    asked: { 'elicitation/create': [], 'sampling/createMessage': [], 'roots/list': [] },
    changes: [],
    updates: [],
    logged: [],
    sent: (pred) => s.log.filter((e) => e.dir === 'out' && pred(e.m)).map((e) => e.m),
    answerTo: (id) => s.log.find((e) => e.dir === 'in' && e.m.id === id && e.m.method === undefined)?.m,
    call: (params, more = {}) => client.callTool(structuredClone(params), { timeout: REQUEST_MS, ...more }),
  };
  const answers = { 'elicitation/create': ELICIT_ANSWER, 'sampling/createMessage': SAMPLE_ANSWER, 'roots/list': { roots: ROOTS } };
  for (const [method, value] of Object.entries(answers)) {
    client.setRequestHandler(method, (req) => {
      x.asked[method].push(req.params);
      return structuredClone(value);
    });
  }
  client.setNotificationHandler('notifications/tools/list_changed', (n) => { x.changes.push(n); });
  client.setNotificationHandler('notifications/resources/updated', (n) => { x.updates.push(n); });
  client.setNotificationHandler('notifications/message', (n) => { x.logged.push(n.params); });

  const step = stepper(t, s.errors, s);
  try {
    for (const [name, fn] of list) {
      await step(name, async () => {
        // Without a session the rest would only wait for their bounds.
        if (!x.connected && !name.startsWith('connect')) throw new Error('not connected');
        await fn(x);
      });
    }
  } finally {
    await s.close();
  }
  try {
    await t.test('end of input: kalvorn exits cleanly, the host\'s sessions ended', async () => {
      s.assertCleanExit();
      // That revision asks in its answers: a request from the host must
      // never reach the client.
      const requests = s.log.filter((e) => e.dir === 'in' && e.m.id !== undefined && e.m.method !== undefined);
      if (x.client.getProtocolEra() === 'modern') assert.deepEqual(requests, []);
      if (host.sessionsEnded) await host.sessionsEnded();
    });
  } finally {
    await host.stop();
  }
}

for (const h of hosts) {
  for (const c of clients) {
    test(`${c.name} through kalvorn mcp to ${h.name}`, { timeout: HOST_TEST_MS }, (t) => session(t, h, c, features));
  }
}

// Translation off: the auto client's probe meets the host's refusal as it
// is, and the client must fall back to initialize by itself.
const legacyFeatures = [
  ['connect: falls back to initialize', async (x) => {
    await x.client.connect(x.transport, x.opts);
    x.connected = true;
    assert.equal(x.client.getProtocolEra(), 'legacy');
    assert.match(x.client.getNegotiatedProtocolVersion() ?? '', /^2025-/);
    assert.deepEqual(x.client.getServerVersion(), LEGACY_INFO);
  }],
  ...features.filter(([name]) => /^(tools|progress|elicitation|roots|cancel)/.test(name)),
];
test('client in auto mode through kalvorn mcp (translation off) to the 2025 host with sessions', { timeout: HOST_TEST_MS },
  (t) => session(t, hosts[0], clients[1], legacyFeatures, { KALVORN_MCP_TRANSLATE: 'off' }));
