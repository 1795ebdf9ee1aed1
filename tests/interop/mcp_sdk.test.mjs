// The SDK's own client holds a whole session through `kalvorn mcp`: in front
// of kalvorn-devhost keeping sessions, of the same ending every event stream
// early for the bridge to resume, and of a server built with the SDK.
// Against the devhost it also sees live progress, a cancelled call, server
// requests answered by the client, and (from a second bridge at the same
// time) a call that outlasts the bridge's silence limit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CreateMessageRequestSchema, ElicitRequestSchema, LATEST_PROTOCOL_VERSION, ListRootsRequestSchema, McpError,
} from '@modelcontextprotocol/sdk/types.js';
import {
  letters, SDK_HOST_NAME, SDK_HOST_VERSION, SDK_README_TEXT, SDK_README_URI, startSdkHost,
} from './sdk_host.mjs';
import {
  assertLiveProgress, callLine, HOST_TEST_MS, KALVORN_BIN, openSession, REQUEST_MS, startDevhost, startWithToken,
  STEP_MS, stepper, STOP_WITHIN_MS, takeRaced,
} from './shared.mjs';

const LARGE_BYTES = 20 * 1024 * 1024;
// The client reads a long line in pieces, copying all it has for each one:
// past four minutes for 20 MiB at a load of 17 on two cores.
const LARGE_MS = 900_000;
const ECHO = 'Grüße, 世界 — ✓ 😀 <a href="x?y=1&z=2">&amp;</a> >> \u2028 "quoted" \\ tab\t line\nnext';
const STREAM_COUNT = 5;
const LIVE_DELAY_MS = 300;
// Cancelled long before it would end by itself.
const SLOW_MS = 60_000;
const LONG_MS = 35_000;
const LONG_PROGRESS_MS = 5000;
// Answers the client gives to the devhost's requests.
const ELICIT_ANSWER = { action: 'accept', content: { colour: 'blue' } };
const SAMPLE_ANSWER = { role: 'assistant', content: { type: 'text', text: 'Blue, like the sky.' }, model: 'interop-model' };
const ROOTS_ANSWER = { roots: [{ uri: 'file:///tmp/kalvorn-interop-root', name: 'interop root' }] };

async function startSdk() {
  const { host, env } = await startWithToken(startSdkHost);
  return {
    env,
    stop: host.stop,
    // What the server actually sent for the session's large call.
    largeContentType: async () => host.answers.findLast((x) => x.tool === 'large')?.contentType,
  };
}

const hosts = [
  {
    name: 'kalvorn-devhost',
    // Its 2025-only era: these sessions follow the older revisions' wire.
    start: () => startDevhost(['--era', '2025']),
    serverInfo: { name: 'kalvorn-devhost', version: '0.2.0' },
    protocolVersion: LATEST_PROTOCOL_VERSION,
    resource: { uri: 'devhost://readme', text: /stands in for the host application/ },
    unknownToolIsProtocolError: true,
    // Has the slow and ask tools and a delay for stream.
    extended: true,
  },
  {
    name: 'kalvorn-devhost ending every stream early',
    // Each event stream ends after its first message and is resumed by GET.
    start: () => startDevhost(['--era', '2025', '--resumable-streams']),
    resumes: true,
    serverInfo: { name: 'kalvorn-devhost', version: '0.2.0' },
    protocolVersion: LATEST_PROTOCOL_VERSION,
    resource: { uri: 'devhost://readme', text: /stands in for the host application/ },
    unknownToolIsProtocolError: true,
    // Has the slow and ask tools and a delay for stream.
    extended: true,
  },
  {
    name: 'SDK Streamable HTTP server',
    start: startSdk,
    serverInfo: { name: SDK_HOST_NAME, version: SDK_HOST_VERSION },
    protocolVersion: LATEST_PROTOCOL_VERSION,
    resource: { uri: SDK_README_URI, text: new RegExp(`^${SDK_README_TEXT}$`) },
    // This SDK version turns an unknown tool into an isError result.
    unknownToolIsProtocolError: false,
    extended: false,
  },
];

const v1Client = (capabilities) => new Client({ name: 'kalvorn-interop', version: '1.0.0' }, { capabilities });

// The devhost's ask tool: what it asks, and what the client answers.
const ASK_CASES = [
  {
    kind: 'elicitation', method: 'elicitation/create', result: ELICIT_ANSWER,
    check: (p) => {
      assert.equal(p.message, 'Which colour?');
      assert.equal(p.requestedSchema.properties.colour?.type, 'string');
      assert.ok(p.requestedSchema.required?.includes('colour'), JSON.stringify(p.requestedSchema));
    },
  },
  { kind: 'sampling', method: 'sampling/createMessage', result: SAMPLE_ANSWER },
  { kind: 'roots', method: 'roots/list', result: ROOTS_ANSWER },
];

for (const h of hosts) {
  test(`SDK client through kalvorn mcp to ${h.name}`, { timeout: HOST_TEST_MS }, async (t) => {
    assert.ok(fs.existsSync(KALVORN_BIN), `kalvorn binary not found: ${KALVORN_BIN} (set KALVORN_BIN)`);
    const host = await h.start();
    const s = openSession(host.env, v1Client({ elicitation: {}, sampling: {}, roots: {} }), StdioClientTransport);
    const { client, transport, log, errors } = s;
    // The host's requests as the handlers got them.
    const asked = [];
    const answer = (value) => (req) => {
      asked.push(req);
      return structuredClone(value);
    };
    client.setRequestHandler(ElicitRequestSchema, answer(ELICIT_ANSWER));
    client.setRequestHandler(CreateMessageRequestSchema, answer(SAMPLE_ANSWER));
    client.setRequestHandler(ListRootsRequestSchema, answer(ROOTS_ANSWER));
    // A second bridge for the long call, so it does not hold up this
    // session's requests and the suite waits for it only once.
    let long = null;

    const step = stepper(t, errors, s);
    const opts = (ms = REQUEST_MS) => ({ timeout: ms });

    try {
      await step('initialize', async () => {
        await client.connect(transport, opts());
        assert.deepEqual(client.getServerVersion(), h.serverInfo);
        const init = log.find((e) => e.dir === 'in' && e.m.result?.protocolVersion);
        assert.equal(init?.m.result.protocolVersion, h.protocolVersion);
      });

      if (h.extended) {
        await step(`a second bridge starts a ${LONG_MS / 1000} s call`, async () => {
          long = openSession(host.env, v1Client({}), StdioClientTransport);
          await long.client.connect(long.transport, opts());
          long.progress = [];
          let settled = false;
          // Far above the bridge's 30 s limit, which must not apply to a
          // stream that keeps sending.
          long.done = long.client.callTool({
            name: 'slow', arguments: { ms: LONG_MS, progressEveryMs: LONG_PROGRESS_MS },
          }, undefined, {
            timeout: REQUEST_MS,
            resetTimeoutOnProgress: true,
            maxTotalTimeout: LONG_MS + REQUEST_MS,
            onprogress: (p) => long.progress.push({ progress: p.progress, settled }),
          }).then((r) => ({ r }), (e) => ({ e })).finally(() => { settled = true; });
        });
      }

      await step('ping', async () => {
        assert.deepEqual(await client.ping(opts()), {});
      });

      await step('tools/list', async () => {
        const { tools } = await client.listTools(undefined, opts());
        const names = tools.map((x) => x.name);
        for (const n of ['echo', 'stream', 'large', ...(h.extended ? ['slow', 'ask'] : [])]) {
          assert.ok(names.includes(n), `${n} missing from ${names}`);
        }
      });

      await step('echo returns non-ASCII and <&> unchanged', async () => {
        s.raw = [];
        const r = await client.callTool({ name: 'echo', arguments: { text: ECHO } }, undefined, opts());
        const bytes = Buffer.concat(s.raw);
        s.raw = null;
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

        // Only the SDK's own race (see takeRaced), and only for a
        // notification seen above.
        const raced = takeRaced(errors, first, token);
        assert.deepEqual([...seen.map((x) => x.progress), ...raced].sort((a, b) => a - b),
          Array.from({ length: STREAM_COUNT }, (_, i) => i + 1));
        assert.deepEqual(seen.map((x) => x.progress), [...seen.map((x) => x.progress)].sort((a, b) => a - b));
        assert.ok(seen.every((x) => !x.settled), 'a progress callback ran after the result');
        if (raced.length) {
          st.diagnostic(`the SDK client dropped ${raced.length} of ${STREAM_COUNT} progress notifications ` +
            'that arrived in the same read as the result (reported through onerror)');
        }
      });

      if (h.extended) {
        await step('stream: each progress event is relayed as it comes, not with the result', async () => {
          const seen = [];
          let settled = false;
          const r = await client.callTool({
            name: 'stream', arguments: { count: STREAM_COUNT, delayMs: LIVE_DELAY_MS },
          }, undefined, {
            ...opts(),
            onprogress: (p) => seen.push({ progress: p.progress, at: performance.now(), settled }),
          });
          const resultAt = performance.now();
          settled = true;
          await new Promise(setImmediate);
          assert.equal(r.content[0].text, `streamed ${STREAM_COUNT} steps`);
          // Events this far apart cannot share a read with the result, so
          // the client must see every one (no SDK race to allow for).
          assertLiveProgress(seen, resultAt, STREAM_COUNT, LIVE_DELAY_MS);
        });

        await step('cancel: an aborted call stops on the host and the next request is answered', async () => {
          const ac = new AbortController();
          const t0 = performance.now();
          const call = client.callTool({ name: 'slow', arguments: { ms: SLOW_MS } }, undefined, { ...opts(), signal: ac.signal });
          call.catch(() => {}); // judged below, once aborted
          const { id } = log.findLast((e) => e.dir === 'out' && e.m.params?.name === 'slow').m;
          // Aborted once the host has it under way, however long that took.
          const started = await host.waitLine(callLine(id, 'started'), REQUEST_MS, t0);
          const abortAt = performance.now();
          ac.abort(new Error('interop abort'));
          await assert.rejects(call, /interop abort/);
          assert.ok(started, `the devhost never started call ${id}`);
          const stopped = await host.waitLine(callLine(id, 'stopped: (.*)'), abortAt + STOP_WITHIN_MS - performance.now(), t0);
          assert.ok(stopped, `the devhost did not stop call ${id} within ${STOP_WITHIN_MS} ms of the abort`);
          const why = callLine(id, 'stopped: (.*)').exec(stopped.text)[1];
          assert.match(why, /^(connection closed|cancelled)$/);
          console.log(`cancel: abort to devhost stop ${(stopped.at - abortAt).toFixed(1)} ms (${why})`);

          // Had the bridge kept waiting for the call, the answer would come
          // only once the host ended it, SLOW_MS after it started.
          assert.deepEqual(await client.ping(opts()), {});
          const pingAt = performance.now() - started.at;
          assert.ok(pingAt < SLOW_MS - 1000, `ping answered ${pingAt.toFixed(0)} ms after the cancelled call began`);
        });

        await step('side by side: ten slow calls under way at once, echoes and a ping answered beside them', async () => {
          const ac = new AbortController();
          const t0 = performance.now();
          const slows = Array.from({ length: 10 }, () =>
            client.callTool({ name: 'slow', arguments: { ms: SLOW_MS } }, undefined, { ...opts(), signal: ac.signal }));
          for (const c of slows) c.catch(() => {}); // aborted below
          const ids = log.filter((e) => e.dir === 'out' && e.m.params?.name === 'slow').slice(-10).map((e) => e.m.id);
          // The devhost has all ten under way at once: none has to end first.
          for (const id of ids) assert.ok(await host.waitLine(callLine(id, 'started'), REQUEST_MS, t0), `call ${id} never started`);
          const [pong, ...echoes] = await Promise.all([
            client.ping(opts()),
            ...Array.from({ length: 5 }, (_, i) => client.callTool({ name: 'echo', arguments: { text: `side ${i}` } }, undefined, opts())),
          ]);
          assert.deepEqual(pong, {});
          assert.deepEqual(echoes.map((r) => r.content[0].text), Array.from({ length: 5 }, (_, i) => `side ${i}`));
          for (const id of ids) assert.equal(await host.waitLine(callLine(id, '(finished|stopped: .*)'), 0, t0), null, `call ${id} ended`);
          ac.abort(new Error('interop abort'));
          for (const c of slows) await assert.rejects(c, /interop abort/);
          for (const id of ids) {
            assert.ok(await host.waitLine(callLine(id, 'stopped: (.*)'), STOP_WITHIN_MS, t0), `call ${id} did not stop`);
          }
        });

        for (const c of ASK_CASES) {
          await step(`ask ${c.kind}: the host's request is answered by the client, mid-call`, async () => {
            const before = asked.length;
            const r = await client.callTool({ name: 'ask', arguments: { kind: c.kind } }, undefined, opts());
            assert.equal(r.isError ?? false, false, JSON.stringify(r));
            assert.deepEqual(JSON.parse(r.content[0].text), c.result);
            const got = asked.slice(before);
            assert.deepEqual(got.map((x) => x.method), [c.method]);
            c.check?.(got[0].params);
            const req = log.findLast((e) => e.dir === 'in' && e.m.method === c.method).m;
            assert.match(String(req.id), /^devhost-\d+$/);
          });
        }
      }

      await step('a 20 MiB result as one event-stream event', async () => {
        const r = await client.callTool({ name: 'large', arguments: { bytes: LARGE_BYTES, sse: true } }, undefined,
          opts(LARGE_MS));
        const text = r.content[0].text;
        assert.equal(text.length, LARGE_BYTES);
        assert.ok(text === letters(LARGE_BYTES), 'the large text differs from what was sent');
        assert.match(await host.largeContentType(), /^text\/event-stream/);
      }, LARGE_MS + REQUEST_MS);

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

      if (long) {
        await step(`the ${LONG_MS / 1000} s call completes with its progress`, async () => {
          const { r, e } = await long.done;
          assert.ifError(e);
          assert.equal(r.content[0].text, `slept ${LONG_MS} ms`);
          // Progress sharing a read with the result is lost to the SDK's
          // race (see takeRaced), more of it the busier this process was
          // when the call ended: counted as received, since it was.
          const token = long.log.find((x) => x.dir === 'out' && x.m.params?.name === 'slow').m.params._meta?.progressToken;
          const raced = takeRaced(long.errors, 0, token);
          const got = [...long.progress.map((p) => p.progress), ...raced].sort((a, b) => a - b);
          const n = got.length;
          assert.ok(n >= LONG_MS / LONG_PROGRESS_MS - 1 && n <= LONG_MS / LONG_PROGRESS_MS,
            `${n} progress notifications: ${JSON.stringify(long.progress)}, raced ${JSON.stringify(raced)}`);
          assert.deepEqual(got, Array.from({ length: n }, (_, i) => i + 1));
          assert.ok(long.progress.every((p) => !p.settled), 'a progress callback ran after the result');
          assert.deepEqual(long.errors, [], long.diagnostics());
        }, LONG_MS + STEP_MS);
      }

      if (h.extended) {
        await step('the host forgets its sessions: the next request is answered in a new one', async () => {
          const since = performance.now();
          const { forgot } = await host.forgetSessions();
          // This session, the long call's and the probe's.
          assert.ok(forgot >= 2, `forgot ${forgot}`);
          const { tools } = await client.listTools(undefined, opts());
          assert.ok(tools.some((x) => x.name === 'echo'));
          assert.ok(await host.waitLine(/^\[mcp\] session \w+ opened$/, REQUEST_MS, since), 'no new session');
          s.sessionLost = true;
        });

        await step('every request carried the session and its version', async () => {
          assert.deepEqual(host.refusals(), []);
        });
      }
      if (h.resumes) {
        await step('the streams that ended early were resumed', async () => {
          assert.ok(await host.waitLine(/^\[mcp\] stream \w+ ended early after /, REQUEST_MS), 'no stream ended early');
          assert.ok(await host.waitLine(/^\[mcp\] stream \w+ resumed after /, REQUEST_MS), 'no stream was resumed');
        });
      }

      await step('every request got one answer, a cancelled one none, and nothing else came', async () => {
        const isRequest = (m) => m.id !== undefined && m.method !== undefined;
        const isResponse = (m) => m.id !== undefined && m.method === undefined;
        const ids = (dir, pred) => log.filter((e) => e.dir === dir && pred(e.m)).map((e) => e.m.id);
        const cancelled = log.filter((e) => e.dir === 'out' && e.m.method === 'notifications/cancelled')
          .map((e) => e.m.params.requestId);
        // The cancel step's call, and the ten slow calls beside the echoes.
        assert.equal(cancelled.length, h.extended ? 11 : 0);
        // Answers come as they are ready, not in the order asked.
        const sorted = (a) => [...a].sort((x, y) => String(x).localeCompare(String(y), 'en', { numeric: true }));
        assert.deepEqual(sorted(ids('in', isResponse)), sorted(ids('out', (m) => isRequest(m) && !cancelled.includes(m.id))));
        // The host's requests, each answered once by the client.
        const hostAsked = ids('in', isRequest);
        assert.equal(hostAsked.length, h.extended ? ASK_CASES.length : 0);
        assert.deepEqual(ids('out', isResponse), hostAsked);
        const others = log.filter((e) => e.dir === 'in' && e.m.id === undefined && e.m.method !== 'notifications/progress');
        assert.deepEqual(others, []);
      });
    } finally {
      await s.close();
      await long?.close();
      await host.stop();
    }

    s.assertCleanExit();
    long?.assertCleanExit();
  });
}
