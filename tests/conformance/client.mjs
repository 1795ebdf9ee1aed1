// The client side of the MCP conformance suite's client scenarios: the SDK's
// own stdio client talks to `kalvorn mcp`, which relays to the suite's test
// server. The suite appends the server's URL and names the scenario in
// MCP_CONFORMANCE_SCENARIO; its checks are made on the server side, so this
// only has to drive each scenario and fail loudly when the chain breaks.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const scenario = process.env.MCP_CONFORMANCE_SCENARIO;
const serverUrl = process.argv[2];
const kalvorn = process.env.KALVORN_BIN;
// Written last, and only when everything went well: the suite's own exit
// status cannot tell a crashed client from a scenario with a warning.
const doneFile = process.env.KALVORN_CONFORMANCE_DONE;
// Below the suite's 30 s limit, so a stuck call is reported here, not killed.
const CALL_MS = 15_000;

function fail(message) {
  throw new Error(message);
}

// A schema error quotes the whole message it refused: keep reports short.
function brief(e) {
  const text = `${e?.name ?? 'Error'}: ${e?.message ?? e}`;
  return text.length > 400 ? `${text.slice(0, 400)}...` : text;
}

function textOf(result) {
  return (result?.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('');
}

async function callTool(client, name, args = {}) {
  const { tools } = await client.listTools(undefined, { timeout: CALL_MS });
  if (!tools.some((t) => t.name === name)) fail(`tools/list has no ${name}: ${JSON.stringify(tools)}`);
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: CALL_MS });
  if (result.isError) fail(`${name} failed: ${JSON.stringify(result)}`);
  return textOf(result);
}

// What each scenario asks of the client: capabilities to declare and what to
// do once initialized. Initializing is part of every one of them.
const scenarios = {
  initialize: {
    run: async (client) => {
      const info = client.getServerVersion();
      if (info?.name !== 'test-server') fail(`unexpected server info ${JSON.stringify(info)}`);
    },
  },
  tools_call: {
    run: async (client) => {
      const text = await callTool(client, 'add_numbers', { a: 5, b: 3 });
      if (text !== 'The sum of 5 and 3 is 8') fail(`add_numbers answered ${JSON.stringify(text)}`);
    },
  },
  // The SDK fills in the schema's defaults for fields an accepted answer
  // leaves out, but only when the client declares applyDefaults.
  'elicitation-sep1034-client-defaults': {
    capabilities: { elicitation: { form: { applyDefaults: true } } },
    setup: (client, seen) => {
      client.setRequestHandler(ElicitRequestSchema, async (request) => {
        seen.push(request.params);
        return { action: 'accept', content: {} };
      });
    },
    run: async (client, seen) => {
      const text = await callTool(client, 'test_client_elicitation_defaults').catch((e) => {
        if (seen.length === 0) e.message += ' (no elicitation/create reached the client)';
        throw e;
      });
      if (seen.length !== 1) fail(`expected one elicitation, saw ${seen.length}`);
      if (!text.startsWith('Elicitation completed')) fail(`tool answered ${JSON.stringify(text)}`);
    },
  },
  // The server ends the call's event stream after one priming event; the
  // answer only arrives if kalvorn resumes it with a GET after the delay.
  'sse-retry': {
    run: async (client) => {
      const text = await callTool(client, 'test_reconnection');
      if (text !== 'Reconnection test completed successfully') fail(`test_reconnection answered ${JSON.stringify(text)}`);
    },
  },
};

async function main() {
  const s = scenarios[scenario] ?? fail(`unknown scenario ${JSON.stringify(scenario)}`);
  if (!serverUrl) fail('usage: client.mjs SERVER_URL');
  if (!kalvorn || !fs.existsSync(kalvorn)) fail(`kalvorn binary not found: ${kalvorn} (set KALVORN_BIN)`);
  // kalvorn always asks for /mcp on 127.0.0.1; the suite's servers listen on
  // every address and take that path, so the port is all it needs.
  const port = new URL(serverUrl).port || fail(`no port in ${serverUrl}`);

  // A fresh HOME keeps a real runtime file out of it: only the environment
  // supplies the settings.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kalvorn-conformance-'));
  const transport = new StdioClientTransport({
    command: kalvorn,
    args: ['mcp'],
    env: { ...process.env, HOME: home, KALVORN_API_PORT: port, KALVORN_API_TOKEN: '0123456789abcdef' },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (c) => {
    stderr += c;
    process.stderr.write(c);
  });
  // The transport keeps its process private; the SDK version is pinned. The
  // last lines kalvorn wrote are kept to show what a client refused.
  let child = null;
  const lines = [];
  const start = transport.start.bind(transport);
  transport.start = async () => {
    await start();
    child = transport._process;
    let partial = '';
    child.stdout.on('data', (c) => {
      const parts = (partial + c).split('\n');
      partial = parts.pop();
      lines.push(...parts.map((l) => (l.length > 300 ? `${l.slice(0, 300)}...` : l)));
      lines.splice(0, lines.length - 10);
    });
  };

  const errors = [];
  const seen = [];
  const client = new Client({ name: 'kalvorn-conformance', version: '1.0.0' },
    { capabilities: s.capabilities ?? {} });
  client.onerror = (e) => errors.push(e);
  s.setup?.(client, seen);
  try {
    await client.connect(transport, { timeout: CALL_MS });
    await s.run(client, seen);
  } finally {
    // Ends kalvorn's input, so it exits by itself.
    await client.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
  if (errors.length) {
    fail(`client reported errors:\n${errors.map(brief).join('\n')}\nkalvorn's last lines:\n${lines.join('\n')}`);
  }
  if (!child) fail('kalvorn never started');
  if (child.exitCode !== 0) fail(`kalvorn ended with code ${child.exitCode}, signal ${child.signalCode}`);
  if (stderr) fail('kalvorn logged on stderr');
}

try {
  await main();
  if (doneFile) fs.writeFileSync(doneFile, `${scenario}\n`);
  console.log(`${scenario}: client done`);
} catch (e) {
  console.error(`${scenario}: ${e?.message ?? e}`);
  process.exitCode = 1;
}
