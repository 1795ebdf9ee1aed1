// The SDK's second-generation client holds a 2026-07-28 session through
// `kalvorn mcp`: in front of kalvorn-devhost (which keeps sessions and ends
// streams early for older clients, neither of which a modern request may
// need) and of a server built with the same generation of the SDK. Each
// session covers discovery, the request headers, an annotated parameter, input
// asked for in an answer, live progress, a listen stream and a cancel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { MODERN_HOST_NAME, MODERN_HOST_VERSION, startModernHost } from './modern_host.mjs';
import {
  assertLiveProgress, callLine, HOST_TEST_MS, KALVORN_BIN, openSession, REQUEST_MS, startDevhost, startWithToken,
  stepper, STOP_WITHIN_MS,
} from './shared.mjs';

const MODERN = '2026-07-28';
const SERVER_INFO = 'io.modelcontextprotocol/serverInfo';
const SUBSCRIPTION_ID = 'io.modelcontextprotocol/subscriptionId';
const STREAM_COUNT = 5;
const LIVE_DELAY_MS = 300;
// Cancelled long before it would end by itself.
const SLOW_MS = 60_000;
const ELICIT_ANSWER = { action: 'accept', content: { colour: 'blue' } };
// Mirrored into Mcp-Param headers: plain, and a value only base64 can carry.
const LOOKUPS = [
  { region: 'eu-west 1', limit: 42, exact: true },
  { region: ' Zürich\n', limit: -7 },
];
const escapeRe = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const base64 = (v) => `=?base64?${Buffer.from(v, 'utf8').toString('base64')}?=`;

async function startDevhostHost() {
  // Sessions and early-ended streams for older clients: a modern session
  // must get by without either.
  const host = await startDevhost(['--resumable-streams']);
  return {
    env: host.env,
    stop: host.stop,
    started: async (id, since) => Boolean(await host.waitLine(callLine(id, 'started'), REQUEST_MS, since)),
    // How the call ended, or null if it had not within ms.
    stopped: async (id, ms, since) => {
      const l = await host.waitLine(callLine(id, 'stopped: (.*)'), ms, since);
      return l && callLine(id, 'stopped: (.*)').exec(l.text)[1];
    },
    listenEnded: (id) => host.waitLine(new RegExp(`^\\[mcp\\] listen ${escapeRe(JSON.stringify(id))} ended: `), REQUEST_MS),
    // The devhost compares every header with the body and refuses what
    // differs, so its answers are the check; it keeps no record of them.
    posts: null,
    refusals: host.refusals,
  };
}

async function startSdkHost() {
  const { host, env } = await startWithToken(startModernHost);
  return {
    env,
    stop: host.stop,
    started: async (id) => Boolean(await host.calls.wait(id, (c) => c.started !== null, REQUEST_MS)),
    stopped: async (id, ms) => (await host.calls.wait(id, (c) => c.ended !== null, ms))?.ended.how ?? null,
    listenEnded: null,
    posts: host.posts,
    refusals: () => [],
  };
}

const hosts = [
  {
    name: 'kalvorn-devhost',
    start: startDevhostHost,
    serverInfo: { name: 'kalvorn-devhost', version: '0.2.0' },
    // A hang-up or the cancel that follows it, whichever the host sees first.
    stoppedBy: /^(connection closed|cancelled)$/,
  },
  {
    name: 'SDK 2026-07-28 server',
    start: startSdkHost,
    serverInfo: { name: MODERN_HOST_NAME, version: MODERN_HOST_VERSION },
    stoppedBy: /^cancelled$/,
  },
];

for (const h of hosts) {
  test(`2026-07-28 client through kalvorn mcp to ${h.name}`, { timeout: HOST_TEST_MS }, async (t) => {
    assert.ok(fs.existsSync(KALVORN_BIN), `kalvorn binary not found: ${KALVORN_BIN} (set KALVORN_BIN)`);
    const host = await h.start();
    const client = new Client({ name: 'kalvorn-interop', version: '1.0.0' },
      { capabilities: { elicitation: {} }, versionNegotiation: { mode: { pin: MODERN } } });
    const s = openSession(host.env, client, StdioClientTransport);
    const { transport, log, errors } = s;
    const asked = [];
    client.setRequestHandler('elicitation/create', (req) => {
      asked.push(req.params);
      return structuredClone(ELICIT_ANSWER);
    });
    const changes = [];
    client.setNotificationHandler('notifications/tools/list_changed', (n) => { changes.push(n); });

    const step = stepper(t, errors, s);
    const opts = { timeout: REQUEST_MS };
    const sent = (pred) => log.filter((e) => e.dir === 'out' && pred(e.m)).map((e) => e.m);
    const answerTo = (id) => log.find((e) => e.dir === 'in' && e.m.id === id && e.m.method === undefined)?.m;
    const text = (r) => r.content[0].text;

    try {
      await step('connect: pinned to 2026-07-28, without initialize', async () => {
        await client.connect(transport, opts);
        assert.equal(client.getProtocolEra(), 'modern');
        assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
        assert.deepEqual(client.getServerVersion(), h.serverInfo);
      });

      await step('discovery', async () => {
        const d = await client.discover(opts);
        assert.ok(d.supportedVersions.includes(MODERN), JSON.stringify(d));
        assert.ok(d.capabilities.tools, JSON.stringify(d));
        assert.deepEqual(d._meta?.[SERVER_INFO], h.serverInfo);
        // As the host wrote it, before the client read it.
        const [req] = sent((m) => m.method === 'server/discover');
        const raw = answerTo(req.id)?.result;
        assert.equal(raw?.resultType, 'complete', JSON.stringify(raw));
        assert.equal(typeof raw.ttlMs, 'number', JSON.stringify(raw));
        assert.match(raw.cacheScope, /^(public|private)$/);
        assert.equal(req.params._meta['io.modelcontextprotocol/protocolVersion'], MODERN);
      });

      await step('tools/list names the arguments to mirror into headers', async () => {
        const { tools } = await client.listTools(undefined, opts);
        const names = tools.map((x) => x.name);
        for (const n of ['echo', 'stream', 'lookup', 'ask', 'slow', 'notify']) assert.ok(names.includes(n), `${n} missing from ${names}`);
        const lookup = tools.find((x) => x.name === 'lookup');
        assert.equal(lookup.inputSchema.properties.region['x-mcp-header'], 'Region');
      });

      await step('annotated parameters travel in their headers', async () => {
        for (const args of LOOKUPS) {
          const r = await client.callTool({ name: 'lookup', arguments: args }, opts);
          assert.equal(r.isError ?? false, false, JSON.stringify(r));
          assert.deepEqual(JSON.parse(text(r)), args);
        }
        if (!host.posts) return;  // the devhost answered only because they matched
        const seen = host.posts.filter((p) => p.nameHeader === 'lookup').map((p) => p.params);
        assert.deepEqual(seen, [
          { 'mcp-param-region': 'eu-west 1', 'mcp-param-limit': '42', 'mcp-param-exact': 'true' },
          { 'mcp-param-region': base64(' Zürich\n'), 'mcp-param-limit': '-7' },
        ]);
      });

      await step('input asked for in an answer is given in a retry', async () => {
        const r = await client.callTool({ name: 'ask', arguments: { kind: 'elicitation' } }, opts);
        assert.deepEqual(JSON.parse(text(r)), ELICIT_ANSWER);
        assert.equal(asked.length, 1);
        assert.equal(asked[0].message, 'Which colour?');
        const [first, retry] = sent((m) => m.params?.name === 'ask');
        assert.equal(answerTo(first.id)?.result?.resultType, 'input_required');
        assert.notEqual(retry.id, first.id);
        assert.deepEqual(retry.params.inputResponses.answer, ELICIT_ANSWER);
        assert.equal(retry.params.requestState, answerTo(first.id).result.requestState);
      });

      await step('progress is relayed as it comes, before the result', async () => {
        const seen = [];
        let settled = false;
        const r = await client.callTool({ name: 'stream', arguments: { count: STREAM_COUNT, delayMs: LIVE_DELAY_MS } }, {
          ...opts,
          onprogress: (p) => seen.push({ progress: p.progress, at: performance.now(), settled }),
        });
        const resultAt = performance.now();
        settled = true;
        await new Promise(setImmediate);
        assert.equal(text(r), `streamed ${STREAM_COUNT} steps`);
        assertLiveProgress(seen, resultAt, STREAM_COUNT, LIVE_DELAY_MS);
      });

      await step('a listen stream brings the change it asked for until it is closed', async () => {
        const sub = await client.listen({ toolsListChanged: true }, opts);
        assert.equal(sub.honoredFilter.toolsListChanged, true);
        const [listen] = sent((m) => m.method === 'subscriptions/listen');
        const r = await client.callTool({ name: 'notify', arguments: { what: 'tools' } }, opts);
        assert.equal(r.isError ?? false, false, JSON.stringify(r));
        while (changes.length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
        assert.equal(changes.length, 1);
        assert.equal(changes[0].params?._meta?.[SUBSCRIPTION_ID], listen.id);
        await sub.close();
        assert.equal(await sub.closed, 'local');
        if (host.listenEnded) assert.ok(await host.listenEnded(listen.id), `the host kept listen ${listen.id} open`);
      });

      await step('cancel: an aborted call stops on the host and the next request is answered', async () => {
        const ac = new AbortController();
        const t0 = performance.now();
        const call = client.callTool({ name: 'slow', arguments: { ms: SLOW_MS } }, { ...opts, signal: ac.signal });
        call.catch(() => {}); // judged below, once aborted
        // The client may take a turn or two before the request goes out.
        let req;
        while (!(req = sent((m) => m.params?.name === 'slow').at(-1))) await new Promise((resolve) => setTimeout(resolve, 5));
        const { id } = req;
        assert.ok(await host.started(id, t0), `the host never started call ${id}`);
        const abortAt = performance.now();
        ac.abort(new Error('interop abort'));
        await assert.rejects(call, /interop abort/);
        const why = await host.stopped(id, abortAt + STOP_WITHIN_MS - performance.now(), t0);
        assert.ok(why, `the host did not stop call ${id} within ${STOP_WITHIN_MS} ms of the abort`);
        assert.match(why, h.stoppedBy);
        const r = await client.callTool({ name: 'echo', arguments: { text: 'after' } }, opts);
        assert.equal(text(r), 'after');
        assert.ok(performance.now() - t0 < SLOW_MS - 1000, 'the next request waited for the cancelled call');
      });

      await step('every request carried the revision, its method and name, and no session', async () => {
        assert.deepEqual(host.refusals(), []);
        for (const m of sent((x) => x.id !== undefined)) {
          assert.equal(m.params?._meta?.['io.modelcontextprotocol/protocolVersion'], MODERN, JSON.stringify(m));
        }
        if (!host.posts) return;
        const named = { 'tools/call': 'name', 'prompts/get': 'name', 'resources/read': 'uri' };
        for (const p of host.posts) {
          assert.equal(p.version, MODERN, JSON.stringify(p));
          assert.equal(p.methodHeader, p.method, JSON.stringify(p));
          assert.equal(p.session, undefined, JSON.stringify(p));
          if (named[p.method]) assert.ok(p.nameHeader, JSON.stringify(p));
        }
      });

      await step('every request got one answer, a cancelled one none, and nothing else came', async () => {
        const isRequest = (m) => m.id !== undefined && m.method !== undefined;
        const cancelled = sent((m) => m.method === 'notifications/cancelled').map((m) => m.params.requestId);
        // The slow call and the listen stream.
        assert.equal(cancelled.length, 2, JSON.stringify(cancelled));
        const key = (id) => JSON.stringify(id);
        const answered = log.filter((e) => e.dir === 'in' && e.m.id !== undefined && e.m.method === undefined).map((e) => key(e.m.id));
        const asked = sent((m) => isRequest(m) && !cancelled.includes(m.id)).map((m) => key(m.id));
        assert.deepEqual([...answered].sort(), [...asked].sort());
        // No request from the host: that revision asks in its answers.
        assert.deepEqual(log.filter((e) => e.dir === 'in' && isRequest(e.m)), []);
      });
    } finally {
      await s.close();
      await host.stop();
    }

    s.assertCleanExit();
  });
}
