// A stateless Streamable HTTP MCP server built with the SDK itself, so the
// bridge is also tried against a host side we did not write.
import { webcrypto } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';
import { serveMcp } from './shared.mjs';

// The SDK's server transport uses the global Web Crypto, which Node 18 (the
// distribution's Node) does not define.
globalThis.crypto ??= webcrypto;

export const SDK_HOST_NAME = 'interop-sdk-host';
export const SDK_HOST_VERSION = '1.0.0';
export const SDK_README_URI = 'interop://readme';
export const SDK_README_TEXT = 'Served by the interop test through the SDK.\n';

// Same pattern as the devhost's large tool, so one check fits both.
export function letters(n) {
  const abc = 'abcdefghijklmnopqrstuvwxyz';
  return abc.repeat(Math.ceil(n / abc.length)).slice(0, n);
}

const text = (t) => ({ content: [{ type: 'text', text: t }] });

function buildServer() {
  const server = new McpServer({ name: SDK_HOST_NAME, version: SDK_HOST_VERSION });
  server.registerTool('echo', { description: 'Returns its text.', inputSchema: { text: z.string() } },
    async ({ text: t }) => text(t));
  server.registerTool('stream', {
    description: 'Progress notifications, then the result.',
    inputSchema: { count: z.number().int().min(0).max(1000).optional() },
  }, async ({ count = 3 }, extra) => {
    const token = extra._meta?.progressToken;
    if (token !== undefined) {
      for (let i = 1; i <= count; i++) {
        await extra.sendNotification({
          method: 'notifications/progress',
          params: { progressToken: token, progress: i, total: count, message: `step ${i} of ${count}` },
        });
      }
    }
    return text(`streamed ${count} steps`);
  });
  // sse is accepted for parity with the devhost; this server streams anyway.
  server.registerTool('large', {
    description: 'A text of the requested size.',
    inputSchema: { bytes: z.number().int().min(0).max(100 * 1024 * 1024), sse: z.boolean().optional() },
  }, async ({ bytes }) => text(letters(bytes)));
  server.registerResource('readme', SDK_README_URI, { mimeType: 'text/plain' },
    async (uri) => ({ contents: [{ uri: uri.href, mimeType: 'text/plain', text: SDK_README_TEXT }] }));
  server.registerPrompt('greet', { description: 'Greets someone.', argsSchema: { name: z.string() } },
    ({ name }) => ({ messages: [{ role: 'user', content: { type: 'text', text: `Please greet ${name} warmly.` } }] }));
  return server;
}

// Starts the server on 127.0.0.1 at an ephemeral port. `answers` records, per
// POST, the JSON-RPC method (and tool name) with the status and content type
// that actually went out.
export async function startSdkHost(token) {
  const answers = [];
  const httpServer = await serveMcp(token, async (req, res, body) => {
    const entry = { method: body?.method, tool: body?.params?.name };
    answers.push(entry);
    const writeHead = res.writeHead;
    res.writeHead = function (status, ...rest) {
      entry.status = status;
      const headers = rest.find((r) => r && typeof r === 'object') ?? {};
      const ct = Object.entries(headers).find(([k]) => k.toLowerCase() === 'content-type');
      entry.contentType = ct?.[1] ?? '';
      return writeHead.call(this, status, ...rest);
    };
    // Stateless: a fresh server and transport for every request.
    const server = buildServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  });
  return {
    port: httpServer.address().port,
    answers,
    async stop() {
      httpServer.closeAllConnections();
      await new Promise((resolve) => httpServer.close(resolve));
    },
  };
}
