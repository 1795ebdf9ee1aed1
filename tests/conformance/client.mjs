// The client side of the MCP conformance suite's client scenarios: the SDK's
// own stdio client talks to `kalvorn mcp`, which relays to the suite's test
// server. The suite appends the server's URL, names the scenario in
// MCP_CONFORMANCE_SCENARIO and the revision to speak in
// MCP_CONFORMANCE_PROTOCOL_VERSION; its checks are made on the server side,
// so this only has to drive each scenario and fail loudly when the chain
// breaks. A 2026-07-28 scenario gets the SDK's second generation, pinned to
// that revision; the older ones keep the first.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client as ModernClient } from '@modelcontextprotocol/client';
import { StdioClientTransport as ModernStdioTransport } from '@modelcontextprotocol/client/stdio';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const MODERN = '2026-07-28';
const scenario = process.env.MCP_CONFORMANCE_SCENARIO;
// The older suite names no revision: its scenarios are all 2025 ones.
const modern = process.env.MCP_CONFORMANCE_PROTOCOL_VERSION === MODERN;
const context = JSON.parse(process.env.MCP_CONFORMANCE_CONTEXT || '{}');
const serverUrl = process.argv[2];
const kalvorn = process.env.KALVORN_BIN;
// Written last, and only when everything went well: the suite's own exit
// status cannot tell a crashed client from a scenario with a warning.
const doneFile = process.env.KALVORN_CONFORMANCE_DONE;
// Room for a loaded machine; run.sh gives the suite more than this.
const CALL_MS = 120_000;
const opts = { timeout: CALL_MS };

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

async function listTools(client) {
  return (await client.listTools(undefined, opts)).tools;
}

// The generations take a call's options in different places.
function call(client, name, args = {}) {
  const params = { name, arguments: args };
  return modern ? client.callTool(params, opts) : client.callTool(params, undefined, opts);
}

async function callTool(client, name, args = {}) {
  const tools = await listTools(client);
  if (!tools.some((t) => t.name === name)) fail(`tools/list has no ${name}: ${JSON.stringify(tools)}`);
  const result = await call(client, name, args);
  if (result.isError) fail(`${name} failed: ${JSON.stringify(result)}`);
  return textOf(result);
}

// The generations register handlers differently: by schema, or by method.
function onElicit(client, handler) {
  if (modern) client.setRequestHandler('elicitation/create', (request) => handler(request.params));
  else client.setRequestHandler(ElicitRequestSchema, (request) => handler(request.params));
}

// A value of each type a schema names, for calling a tool the client knows
// only from its listing.
function sample(schema) {
  const values = { string: 'x', integer: 1, number: 1.5, boolean: true, object: {}, array: [], null: null };
  const args = {};
  for (const name of schema?.required ?? []) args[name] = values[schema.properties?.[name]?.type] ?? 'x';
  return args;
}

// The front matter of a skill file: its `key: value` lines between `---`.
function frontMatter(text) {
  const m = /^---\n([\s\S]*?)\n---\n/.exec(text);
  if (!m) return null;
  return Object.fromEntries(m[1].split('\n').map((l) => /^([\w-]+):\s*(.*)$/.exec(l)).filter(Boolean).map((x) => [x[1], x[2]]));
}

const SkillsSchema = z.object({ skills: z.array(z.any()) }).passthrough();

// A skill is loaded by reading its file and checking it against the listed
// entry (size, digest, front matter); only a file that passes is used, and
// only then are its other files read. Returns whether it passed.
async function loadSkill(client, entry) {
  const { contents } = await client.readResource({ uri: entry.uri }, opts);
  const text = contents?.[0]?.text ?? '';
  const listed = entry.resources?.find((r) => r.uri === entry.uri);
  const digest = `sha256:${createHash('sha256').update(text, 'utf8').digest('hex')}`;
  const front = frontMatter(text);
  const ok = listed && Buffer.byteLength(text) === listed.size && digest === listed.digest && front &&
    Object.entries(entry.frontmatter ?? {}).every(([k, v]) => front[k] === v);
  if (!ok) return false;
  for (const r of entry.resources ?? []) if (r.uri !== entry.uri) await client.readResource({ uri: r.uri }, opts);
  return true;
}

const skillsScenario = (load) => ({
  run: async (client) => {
    const { skills } = await client.request({ method: 'skills/list', params: {} }, SkillsSchema, opts);
    if (skills.length === 0) fail('skills/list listed nothing');
    // A tampered file must be refused, so nothing after it is read.
    if (load && await loadSkill(client, skills[0])) fail(`skill ${skills[0].uri} passed its checks`);
  },
});

// What each scenario asks of the client: capabilities to declare, handlers
// to set, and what to do once connected.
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
    setup: (client, seen) => onElicit(client, (params) => {
      seen.push(params);
      return { action: 'accept', content: {} };
    }),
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
  // The server refuses the first request's version; the client retries
  // with the one it names, with its capabilities on every request.
  'request-metadata': {
    capabilities: { elicitation: {}, sampling: {}, roots: {} },
    run: async (client) => {
      await listTools(client);
      await call(client, 'anything');
    },
  },
  // Input asked for in the answer: the retry echoes the state exactly, on a
  // new id, and nothing of it leaks into another call.
  'sep-2322-client-request-state': {
    capabilities: { elicitation: {} },
    setup: (client, seen) => onElicit(client, (params) => {
      seen.push(params);
      return { action: 'accept', content: { confirmed: true } };
    }),
    run: async (client, seen, lines) => {
      const want = { test_mrtr_echo_state: 'echo-state-ok', test_mrtr_unrelated: 'unrelated-ok',
        test_mrtr_no_state: 'no-state-ok' };
      for (const [name, text] of Object.entries(want)) {
        const got = await callTool(client, name);
        if (got !== text) fail(`${name} answered ${JSON.stringify(got)}`);
      }
      if (seen.length !== 2) fail(`expected two elicitations, saw ${seen.length}`);
      // A result without resultType is complete; this SDK refuses one from a
      // 2026-07-28 server outright, so what kalvorn relayed is checked instead.
      await callTool(client, 'test_mrtr_no_result_type').then(
        (got) => { if (got !== 'no-result-type-test-ok') fail(`test_mrtr_no_result_type answered ${got}`); },
        (e) => {
          if (!/missing required resultType/.test(e.message)) throw e;
          if (!lines.some((l) => l.includes('"no-result-type-test-ok"'))) fail(`no such result relayed: ${lines.join('\n')}`);
        });
    },
  },
  // Every method that carries a name, each name once.
  'http-standard-headers': {
    run: async (client) => {
      for (const t of await listTools(client)) await call(client, t.name);
      const { resources } = await client.listResources(undefined, opts);
      for (const r of resources) await client.readResource({ uri: r.uri }, opts);
      const { prompts } = await client.listPrompts(undefined, opts);
      for (const p of prompts) await client.getPrompt({ name: p.name }, opts);
    },
  },
  // The calls the scenario names, after the listing that marks the
  // arguments to mirror into headers.
  'http-custom-headers': {
    run: async (client) => {
      const calls = context.toolCalls ?? fail('the scenario named no tool calls');
      for (const c of calls) await callTool(client, c.name, c.arguments);
    },
  },
  // Every tool the listing keeps is called: a definition with unusable
  // header annotations must not reach the client at all.
  'http-invalid-tool-headers': {
    run: async (client) => {
      const tools = await listTools(client);
      if (!tools.some((t) => t.name === 'valid_tool')) fail(`valid_tool missing from ${tools.map((t) => t.name)}`);
      for (const t of tools) await call(client, t.name, sample(t.inputSchema));
    },
  },
  // The schema comes back as it was listed; a remote $ref is left alone.
  'json-schema-2020-12-preservation': {
    run: async (client) => {
      const tool = (await listTools(client)).find((t) => t.name === 'json_schema_2020_12_tool') ??
        fail('tools/list has no json_schema_2020_12_tool');
      await callTool(client, 'json_schema_echo', { schema: tool.inputSchema });
    },
  },
  'json-schema-ref-no-deref': {
    run: async (client) => {
      if (!(await listTools(client)).some((t) => t.name === 'lookup_user')) fail('tools/list has no lookup_user');
    },
  },
  // Skills are listed, and a file is read only when its skill is loaded.
  'sep-2640-client-no-prefetch': skillsScenario(false),
  'sep-2640-client-verify-digest': skillsScenario(true),
  'sep-2640-client-verify-size': skillsScenario(true),
  'sep-2640-client-verify-frontmatter': skillsScenario(true),
};

// What kalvorn may say on stderr in a clean run: that it left a tool with
// unusable header annotations out of a listing.
const EXPECTED_LOG = /^(\[kalvorn mcp\] )?tool ".*" left out of the tools\/list result: .+$/;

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
  const Transport = modern ? ModernStdioTransport : StdioClientTransport;
  const transport = new Transport({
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
  // The transport keeps its process private; the SDK versions are pinned.
  // The last lines kalvorn wrote are kept to show what a client refused.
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
  const info = { name: 'kalvorn-conformance', version: '1.0.0' };
  const capabilities = s.capabilities ?? {};
  const client = modern
    ? new ModernClient(info, { capabilities, versionNegotiation: { mode: { pin: MODERN } } })
    : new Client(info, { capabilities });
  client.onerror = (e) => errors.push(e);
  s.setup?.(client, seen);
  try {
    await client.connect(transport, opts);
    if (modern && client.getProtocolEra() !== 'modern') fail(`connected in the ${client.getProtocolEra()} era`);
    await s.run(client, seen, lines);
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
  const logged = stderr.split('\n').filter((l) => l && !EXPECTED_LOG.test(l));
  if (logged.length) fail(`kalvorn logged on stderr:\n${logged.join('\n')}`);
}

try {
  await main();
  if (doneFile) fs.writeFileSync(doneFile, `${scenario}\n`);
  console.log(`${scenario}: client done`);
} catch (e) {
  console.error(`${scenario}: ${e?.message ?? e}`);
  process.exitCode = 1;
}
