// A 2026-07-28 MCP server built with the SDK's second generation, over
// Streamable HTTP on 127.0.0.1, so the bridge's modern sessions are also tried
// against a host side we did not write. It records what each POST said in
// its headers, and when a call started and how it ended.
import { toNodeHandler } from '@modelcontextprotocol/node';
import {
  acceptedContent, createMcpHandler, fromJsonSchema, inputRequired, McpServer,
} from '@modelcontextprotocol/server';
import { z } from 'zod';
import { serveMcp } from './shared.mjs';

export const MODERN_HOST_NAME = 'interop-modern-host';
export const MODERN_HOST_VERSION = '2.0.0';
export const MODERN_README_URI = 'interop://modern-readme';
export const MODERN_README_TEXT = 'Served by the interop test through the second-generation SDK.\n';

const text = (t) => ({ content: [{ type: 'text', text: t }] });

// The devhost's questions and annotated tool, so one test fits both hosts.
const COLOUR = { type: 'object', properties: { colour: { type: 'string' } }, required: ['colour'] };
const LOOKUP = {
  type: 'object',
  properties: {
    region: { type: 'string', 'x-mcp-header': 'Region' },
    limit: { type: 'integer', 'x-mcp-header': 'Limit' },
    exact: { type: 'boolean', 'x-mcp-header': 'Exact' },
    query: { type: 'string' },
  },
  required: ['region'],
};

function buildServer(calls, notify) {
  const server = new McpServer({ name: MODERN_HOST_NAME, version: MODERN_HOST_VERSION });
  server.registerTool('echo', { description: 'Returns its text.', inputSchema: z.object({ text: z.string() }) },
    async ({ text: t }) => text(t));
  server.registerTool('stream', {
    description: 'Progress notifications, then the result, delayMs apart.',
    inputSchema: z.object({
      count: z.number().int().min(0).max(1000).optional(),
      delayMs: z.number().int().min(0).max(60_000).optional(),
    }),
  }, async ({ count = 3, delayMs = 20 }, ctx) => {
    const token = ctx.mcpReq._meta?.progressToken;
    const pause = () => new Promise((resolve) => setTimeout(resolve, delayMs));
    if (token !== undefined) {
      for (let i = 1; i <= count; i++) {
        if (i > 1) await pause();
        await ctx.mcpReq.notify({
          method: 'notifications/progress',
          params: { progressToken: token, progress: i, total: count, message: `step ${i} of ${count}` },
        });
      }
    }
    await pause();
    return text(`streamed ${count} steps`);
  });
  server.registerTool('lookup', {
    description: 'Returns its arguments; region, limit and exact travel in headers too.',
    inputSchema: fromJsonSchema(LOOKUP),
  }, async (args) => text(JSON.stringify(args)));
  // Asks in its answer, and answers once the retry brings the colour.
  server.registerTool('ask', {
    description: 'Asks which colour, and returns the answer.',
    inputSchema: z.object({ kind: z.literal('elicitation') }),
  }, async (_args, ctx) => {
    const answer = acceptedContent(ctx.mcpReq.inputResponses, 'answer');
    if (answer) return text(JSON.stringify({ action: 'accept', content: answer }));
    return inputRequired({
      inputRequests: { answer: inputRequired.elicit({ message: 'Which colour?', requestedSchema: COLOUR }) },
    });
  });
  // Runs until its time is up or the call is cancelled.
  server.registerTool('slow', {
    description: 'Takes ms milliseconds; stops when cancelled.',
    inputSchema: z.object({ ms: z.number().int().min(0).max(600_000) }),
  }, async ({ ms }, ctx) => {
    const call = calls.started(ctx.mcpReq.id);
    const signal = ctx.mcpReq.signal;
    const ended = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve('finished'), ms);
      signal.addEventListener('abort', () => { clearTimeout(timer); resolve('cancelled'); }, { once: true });
    });
    call.end(ended);
    return text(`slept ${ms} ms`);
  });
  server.registerTool('notify', {
    description: 'Tells the open listen streams that the tool list changed.',
    inputSchema: z.object({ what: z.literal('tools') }),
  }, async () => {
    notify().toolsChanged();
    return text('notified');
  });
  server.registerResource('readme', MODERN_README_URI, { mimeType: 'text/plain' },
    async (uri) => ({ contents: [{ uri: uri.href, mimeType: 'text/plain', text: MODERN_README_TEXT }] }));
  server.registerPrompt('greet', { description: 'Greets someone.', argsSchema: z.object({ name: z.string() }) },
    ({ name }) => ({ messages: [{ role: 'user', content: { type: 'text', text: `Please greet ${name} warmly.` } }] }));
  return server;
}

// The slow calls by JSON-RPC id: when each started and how it ended, with
// a way to wait for either.
function callLog() {
  const log = new Map();
  const waiters = new Set();
  const entry = (id) => {
    const key = JSON.stringify(id);
    if (!log.has(key)) log.set(key, { id, started: null, ended: null });
    return log.get(key);
  };
  const changed = () => { for (const w of waiters) w(); };
  return {
    started(id) {
      entry(id).started = performance.now();
      changed();
      return {
        end(how) {
          entry(id).ended = { how, at: performance.now() };
          changed();
        },
      };
    },
    // Resolves with the call's entry once pred holds, or null after ms.
    wait(id, pred, ms) {
      return new Promise((resolve) => {
        const check = () => {
          if (!pred(entry(id))) return false;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(entry(id));
          return true;
        };
        const timer = setTimeout(() => { waiters.delete(check); resolve(null); }, ms);
        if (!check()) waiters.add(check);
      });
    },
  };
}

// Starts the server on 127.0.0.1 at an ephemeral port. `posts` records, per
// POST, its JSON-RPC method and the request-metadata headers it carried.
export async function startModernHost(token) {
  const posts = [];
  const calls = callLog();
  // Only 2026-07-28 requests: anything older is refused, so a session that
  // works here is a modern one.
  const handler = createMcpHandler(() => buildServer(calls, () => handler.notify), { legacy: 'reject' });
  const serve = toNodeHandler(handler);
  const httpServer = await serveMcp(token, async (req, res, body) => {
    const params = Object.fromEntries(Object.entries(req.headers).filter(([k]) => k.startsWith('mcp-param-')));
    posts.push({
      method: body?.method,
      id: body?.id,
      version: req.headers['mcp-protocol-version'],
      methodHeader: req.headers['mcp-method'],
      nameHeader: req.headers['mcp-name'],
      params,
      session: req.headers['mcp-session-id'],
    });
    await serve(req, res, body);
  });
  return {
    port: httpServer.address().port,
    posts,
    calls,
    async stop() {
      await handler.close();
      httpServer.closeAllConnections();
      await new Promise((resolve) => httpServer.close(resolve));
    },
  };
}
