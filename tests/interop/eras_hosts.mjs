// Hosts for 2025 clients through the bridge: one made with the second
// generation's createMcpHandler (2026-07-28 only, or both eras), and a 2025
// host with sessions made with the first generation, as the control. All
// have the same tools and record what only the host can see: when a slow
// call's handler saw its cancel, and whether a stream that carries change
// notifications is open.
import { randomUUID, webcrypto } from 'node:crypto';
import { McpServer as V1Server } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  ElicitResultSchema, isInitializeRequest, ListRootsResultSchema, SubscribeRequestSchema, UnsubscribeRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { toNodeHandler } from '@modelcontextprotocol/node';
import {
  acceptedContent, createMcpHandler, inputRequired, inputResponse, McpServer,
} from '@modelcontextprotocol/server';
import { z } from 'zod';
import { REQUEST_MS, serveMcp } from './shared.mjs';

globalThis.crypto ??= webcrypto;

export const COLOUR = { type: 'object', properties: { colour: { type: 'string' } }, required: ['colour'] };
// The resource of a host started with { resource: true }, and the tool that
// tells its subscribers it changed.
export const BOARD_URI = 'interop://board';
const BOARD_TEXT = 'the board, as the host keeps it\n';
// How long the notify tool waits for a change stream: the bridge opens one
// at connect, long before; this only ends the wait when it never does.
const LISTEN_MS = REQUEST_MS / 2;

const text = (t) => ({ content: [{ type: 'text', text: t }] });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the hosts record, with waits that give up after ms (resolving null).
function record() {
  const started = new Map();
  const aborted = new Map();
  let open = 0;
  const subscribed = new Set();
  const waiters = new Set();
  const changed = () => { for (const w of [...waiters]) w(); };
  const until = (value, ms) => new Promise((resolve) => {
    let timer;
    const check = () => {
      const v = value();
      if (v === null || v === undefined) return false;
      waiters.delete(check);
      clearTimeout(timer);
      resolve(v);
      return true;
    };
    if (check()) return;
    timer = setTimeout(() => { waiters.delete(check); resolve(null); }, ms);
    waiters.add(check);
  });
  return {
    started(tag) { started.set(tag, performance.now()); changed(); },
    aborted(tag) { aborted.set(tag, performance.now()); changed(); },
    streamOpened() { open++; changed(); },
    streamClosed() { open--; changed(); },
    subscribed(uri, on) { if (on) subscribed.add(uri); else subscribed.delete(uri); changed(); },
    // Resolves with the time the call started or saw its abort.
    startedAt: (tag, ms) => until(() => started.get(tag), ms),
    abortedAt: (tag, ms) => until(() => aborted.get(tag), ms),
    streamOpen: (ms) => until(() => (open > 0 ? true : null), ms),
    streamsClosed: (ms) => until(() => (open === 0 ? true : null), ms),
    unsubscribed: (uri, ms) => until(() => (subscribed.has(uri) ? null : true), ms),
  };
}

// Runs until ms are up or the signal aborts; the host notes both moments.
async function slow(rec, ms, tag, signal) {
  rec.started(tag);
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => {
      rec.aborted(tag);
      clearTimeout(timer);
      resolve();
    }, { once: true });
  });
  return text(`slept ${ms} ms`);
}

const noStream = { isError: true, content: [{ type: 'text', text: 'no stream for change notifications was open' }] };

const SLOW_ARGS = { ms: z.number().int().min(0).max(600_000), tag: z.string() };
const STREAM_ARGS = { count: z.number().int().min(0).max(100), delayMs: z.number().int().min(0).max(10_000) };

// Progress steps delayMs apart, and the result delayMs after the last.
async function progress({ count, delayMs }, token, notify) {
  for (let i = 1; i <= count; i++) {
    if (token !== undefined) await notify({ method: 'notifications/progress', params: { progressToken: token, progress: i, total: count } });
    await sleep(delayMs);
  }
  return text(`streamed ${count} steps`);
}

export const MODERN_INFO = { name: 'interop-eras-host', version: '2.1.0' };
export const LEGACY_INFO = { name: 'interop-eras-2025-host', version: '1.1.0' };

// The second generation's tools: input is asked for in the answer, and the
// change goes to the open listen streams.
function modernServer(rec, notifier, resource) {
  const server = new McpServer(MODERN_INFO, { capabilities: resource ? { logging: {}, resources: { subscribe: true } } : { logging: {} } });
  if (resource) {
    server.registerResource('board', BOARD_URI, { mimeType: 'text/plain' },
      async (uri) => ({ contents: [{ uri: uri.href, mimeType: 'text/plain', text: BOARD_TEXT }] }));
    server.registerTool('touch', { inputSchema: z.object({}) }, async () => {
      if (!(await rec.streamOpen(LISTEN_MS))) return noStream;
      notifier().resourceUpdated(BOARD_URI);
      return text('touched');
    });
  }
  server.registerTool('echo', { inputSchema: z.object({ text: z.string() }) }, async ({ text: t }) => text(t));
  server.registerTool('stream', { inputSchema: z.object(STREAM_ARGS) },
    async (args, ctx) => progress(args, ctx.mcpReq._meta?.progressToken, (n) => ctx.mcpReq.notify(n)));
  server.registerTool('ask', { inputSchema: z.object({}) }, async (_args, ctx) => {
    const answer = acceptedContent(ctx.mcpReq.inputResponses, 'answer');
    if (answer) return text(JSON.stringify({ action: 'accept', content: answer }));
    return inputRequired({ inputRequests: { answer: inputRequired.elicit({ message: 'Which colour?', requestedSchema: COLOUR }) } });
  });
  server.registerTool('roots', { inputSchema: z.object({}) }, async (_args, ctx) => {
    const seen = inputResponse(ctx.mcpReq.inputResponses, 'roots');
    if (seen.kind === 'roots') return text(JSON.stringify(seen.roots));
    return inputRequired({ inputRequests: { roots: inputRequired.listRoots() } });
  });
  server.registerTool('slow', { inputSchema: z.object(SLOW_ARGS) },
    async ({ ms, tag }, ctx) => slow(rec, ms, tag, ctx.mcpReq.signal));
  server.registerTool('notify', { inputSchema: z.object({}) }, async () => {
    if (!(await rec.streamOpen(LISTEN_MS))) return noStream;
    notifier().toolsChanged();
    return text('notified');
  });
  server.registerTool('log', { inputSchema: z.object({}) }, async (_args, ctx) => {
    await ctx.mcpReq.log('debug', 'a debug line');
    await ctx.mcpReq.log('info', 'an info line');
    return text('logged');
  });
  return server;
}

// A createMcpHandler host; `options` go to the handler (legacy: 'reject' for
// 2026-07-28 alone), and `resource` adds the board and its touch tool. A
// listen stream counts as open once its acknowledgement went out, and until
// its connection closes.
export async function startHandlerHost(token, options = {}, { resource = false } = {}) {
  const rec = record();
  const posts = [];
  const handler = createMcpHandler(() => modernServer(rec, () => handler.notify, resource), options);
  const serve = toNodeHandler(handler);
  const httpServer = await serveMcp(token, async (req, res, body) => {
    posts.push({ method: body?.method, id: body?.id, version: req.headers['mcp-protocol-version'], session: req.headers['mcp-session-id'] });
    if (body?.method === 'subscriptions/listen') {
      let acked = false;
      const write = res.write;
      res.write = function (chunk, ...rest) {
        // The handler writes bytes, not text.
        const seen = typeof chunk === 'string' ? chunk : Buffer.from(chunk).toString('utf8');
        if (!acked && seen.includes('notifications/subscriptions/acknowledged')) {
          acked = true;
          setImmediate(() => rec.streamOpened());
        }
        return write.call(this, chunk, ...rest);
      };
      res.once('close', () => { if (acked) rec.streamClosed(); });
    }
    await serve(req, res, body);
  }, { others: (req, res) => serve(req, res) });
  return {
    port: httpServer.address().port,
    rec,
    posts,
    async stop() {
      await handler.close();
      httpServer.closeAllConnections();
      await new Promise((resolve) => httpServer.close(resolve));
    },
  };
}

// The first generation's tools: input is asked for by requests on the call's
// own stream, and the change goes to the session's GET stream.
function legacyServer(rec, streamOpen, resource) {
  const server = new V1Server(LEGACY_INFO, { capabilities: resource ? { logging: {}, resources: { subscribe: true } } : { logging: {} } });
  if (resource) {
    // A real host tells only the sessions that subscribed.
    const subscribed = new Set();
    server.registerResource('board', BOARD_URI, { mimeType: 'text/plain' },
      async (uri) => ({ contents: [{ uri: uri.href, mimeType: 'text/plain', text: BOARD_TEXT }] }));
    for (const [schema, on] of [[SubscribeRequestSchema, true], [UnsubscribeRequestSchema, false]]) {
      server.server.setRequestHandler(schema, async (req) => {
        if (on) subscribed.add(req.params.uri); else subscribed.delete(req.params.uri);
        rec.subscribed(req.params.uri, on);
        return {};
      });
    }
    server.registerTool('touch', { inputSchema: {} }, async (_args, extra) => {
      if (!subscribed.has(BOARD_URI)) return { isError: true, content: [{ type: 'text', text: `${BOARD_URI} is not subscribed` }] };
      if (!(await streamOpen(extra.sessionId, LISTEN_MS))) return noStream;
      await server.server.sendResourceUpdated({ uri: BOARD_URI });
      return text('touched');
    });
  }
  server.registerTool('echo', { inputSchema: { text: z.string() } }, async ({ text: t }) => text(t));
  server.registerTool('stream', { inputSchema: STREAM_ARGS },
    async (args, extra) => progress(args, extra._meta?.progressToken, (n) => extra.sendNotification(n)));
  server.registerTool('ask', { inputSchema: {} }, async (_args, extra) => {
    const r = await extra.sendRequest({ method: 'elicitation/create', params: { message: 'Which colour?', requestedSchema: COLOUR } }, ElicitResultSchema);
    return text(JSON.stringify({ action: r.action, content: r.content }));
  });
  server.registerTool('roots', { inputSchema: {} }, async (_args, extra) => {
    const r = await extra.sendRequest({ method: 'roots/list' }, ListRootsResultSchema);
    return text(JSON.stringify(r.roots));
  });
  server.registerTool('slow', { inputSchema: SLOW_ARGS }, async ({ ms, tag }, extra) => slow(rec, ms, tag, extra.signal));
  server.registerTool('notify', { inputSchema: {} }, async (_args, extra) => {
    if (!(await streamOpen(extra.sessionId, LISTEN_MS))) return noStream;
    server.sendToolListChanged();
    return text('notified');
  });
  // On the call's own stream, filtered by the level the session set.
  server.registerTool('log', { inputSchema: {} }, async (_args, extra) => {
    for (const [level, data] of [['debug', 'a debug line'], ['info', 'an info line']]) {
      if (!server.server.isMessageIgnored(level, extra.sessionId)) {
        await extra.sendNotification({ method: 'notifications/message', params: { level, data } });
      }
    }
    return text('logged');
  });
  return server;
}

// A 2025 host that keeps sessions, each with its own server and transport;
// a session's GET stream counts as open from its head until it closes.
// `exampleRouter` refuses what it cannot route as the SDK's own examples do
// (400, no valid session), and `resource` adds the board and its touch tool.
// `posts` has what each POST named: method, tool, version, session, _meta.
export async function startSessionHost(token, { exampleRouter = false, resource = false } = {}) {
  const rec = record();
  const posts = [];
  const sessions = new Map();
  const getOpen = new Map();
  const streamOpen = (id, ms) => new Promise((resolve) => {
    if (getOpen.get(id)) return resolve(true);
    rec.streamOpen(ms).then(() => resolve(getOpen.get(id) ?? null));
  });
  const route = async (req, res, body) => {
    const id = req.headers['mcp-session-id'];
    if (req.method === 'POST') {
      posts.push({ method: body?.method, name: body?.params?.name, version: req.headers['mcp-protocol-version'], session: id, meta: body?.params?._meta });
    }
    let transport = id && sessions.get(id);
    if (!transport && req.method === 'POST' && isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      transport.onclose = () => sessions.delete(transport.sessionId);
      await legacyServer(rec, streamOpen, resource).connect(transport);
    }
    if (!transport && exampleRouter) {
      return void res.writeHead(400, { 'Content-Type': 'application/json' })
        .end('{"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null}');
    }
    if (!transport) return void res.writeHead(404, { 'Content-Type': 'application/json' }).end('{"error":"no such session"}');
    if (req.method === 'GET') {
      const writeHead = res.writeHead;
      res.writeHead = function (status, ...rest) {
        if (status === 200) {
          getOpen.set(id, true);
          setImmediate(() => rec.streamOpened());
          res.once('close', () => { getOpen.set(id, false); rec.streamClosed(); });
        }
        return writeHead.call(this, status, ...rest);
      };
    }
    await transport.handleRequest(req, res, body);
  };
  const httpServer = await serveMcp(token, route, { others: (req, res) => route(req, res, undefined) });
  return {
    port: httpServer.address().port,
    rec,
    posts,
    openSessions: () => sessions.size,
    async stop() {
      for (const t of sessions.values()) await t.close();
      httpServer.closeAllConnections();
      await new Promise((resolve) => httpServer.close(resolve));
    },
  };
}
