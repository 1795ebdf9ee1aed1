// Turns one run's measurements into docs/benchmarks.md (and the data the plot
// is drawn from), and prints the same tables. Nothing here is typed by hand:
// every figure comes from the files named on the command line.
//
//   node bench/report.mjs --hook F --hook-empty F --micro F --mcp F --bridge F
//     --build-dir D --load-before "L" --md OUT.md --plot-data OUT.dat --png NAME
//     [--baseline "what the baseline binary is"]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';

const a = {};
for (let i = 2; i < process.argv.length; i += 2) a[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const read = (f) => fs.readFileSync(f, 'utf8');
const MiB = 1024;
const fix = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
const times = (x) => (Number.isFinite(x) ? `${x.toFixed(x >= 100 ? 0 : 1)} x` : 'n/a');
const firstLine = (cmd, args) => {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n')[0].trim();
  } catch {
    return 'not found';
  }
};

// spawn_bench: "<name padded to 34> median p90 ratio" per row.
function spawnRows(file) {
  const rows = {};
  for (const line of read(file).split('\n').slice(1)) {
    const m = /^(.*?)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$/.exec(line);
    if (m) rows[m[1].trim()] = { median: Number(m[2]), p90: Number(m[3]) };
  }
  return rows;
}

// bridge_bench's summary lines; the baseline's only when it was given one.
function bridgeBench(file) {
  const t = read(file);
  const num = (re) => Number((re.exec(t) || [])[1]);
  const base = /^baseline\s+([\d.]+)\s+([\d.]+)\s+(-?[\d.]+)\s+([\d.]+)$/m.exec(t);
  const vs = /against the baseline, in (\d+) turns each: round trip p50 ([\d.]+) x .*peak RSS ([\d.]+) x/.exec(t);
  const fl = /(\d+) in flight: (\d+) calls, each answer held (\d+) ms by the host, most at once on the host (\d+), ([\d.]+) s, peak RSS ([\d.]+) MiB/.exec(t);
  return {
    messages: num(/messages: (\d+)/),
    direct_p50: num(/direct client\s+([\d.]+)/),
    kalvorn_p50: num(/kalvorn mcp\s+([\d.]+)/),
    added: num(/added latency p50: (-?[\d.]+)/),
    rss_mib: num(/bridge peak RSS: ([\d.]+) MiB/),
    baseline: base && vs ? {
      p50: Number(base[1]), added: Number(base[3]), rss_mib: Number(base[4]),
      turns: Number(vs[1]), p50_ratio: Number(vs[2]), rss_ratio: Number(vs[3]),
    } : null,
    inflight: fl ? {
      window: Number(fl[1]), calls: Number(fl[2]), hold_ms: Number(fl[3]), most: Number(fl[4]),
      secs: Number(fl[5]), rss_mib: Number(fl[6]),
    } : null,
  };
}

// Google Benchmark JSON with repetitions: the median aggregate of each run.
function micro(file) {
  const out = {};
  for (const b of JSON.parse(read(file)).benchmarks) {
    if (b.aggregate_name && b.aggregate_name !== 'median') continue;
    out[b.run_name] = b.bytes_per_second / 1e9;
  }
  return out;
}

function machine() {
  const cpu = /^model name\s*:\s*(.*)$/m.exec(read('/proc/cpuinfo'));
  const mem = /^MemTotal:\s*(\d+) kB/m.exec(read('/proc/meminfo'));
  return {
    nproc: firstLine('nproc', []),
    cpu: cpu ? cpu[1].trim() : 'unknown',
    mem: mem ? `${(Number(mem[1]) / 1024 / 1024).toFixed(1)} GiB` : 'unknown',
    kernel: os.release(),
    os: (/^PRETTY_NAME="?(.*?)"?$/m.exec(read('/etc/os-release')) || [])[1] || 'unknown',
    loadBefore: a['load-before'],
    loadAfter: os.loadavg().map((x) => x.toFixed(2)).join(' '),
  };
}

function kalvornVersion(buildDir) {
  const m = /^CMAKE_PROJECT_VERSION:STATIC=(.*)$/m.exec(read(`${buildDir}/CMakeCache.txt`));
  return m ? m[1] : 'unknown';
}

const hook = spawnRows(a.hook);
const hookEmpty = spawnRows(a['hook-empty']);
const mb = micro(a.micro);
const mcp = JSON.parse(read(a.mcp));
const bb = bridgeBench(a.bridge);
const mc = machine();
const versions = {
  kalvorn: kalvornVersion(a['build-dir']),
  node: mcp.versions.node,
  'mcp-remote': mcp.versions['mcp-remote'],
  supergateway: mcp.versions.supergateway,
  curl: firstLine('curl', ['--version']),
  'g++': firstLine('g++', ['--version']),
  gnuplot: firstLine('gnuplot', ['--version']),
};

const DIRECT = 'direct keep-alive client';
const RAW = 'direct raw socket client';
const KALVORN = 'kalvorn mcp';
const NPM = ['mcp-remote', 'supergateway'];
const CLIENTS = [KALVORN, ...NPM, DIRECT, RAW];
const UPSTREAM_TITLE = { devhost: 'kalvorn-devhost', sdk: 'stateless SDK server' };
const ups = Object.keys(mcp.upstreams);

// Added latency against the lower of the two direct clients of the same run
// (a lower floor only shrinks kalvorn's lead), and the ratios against the
// better npm bridge, per upstream.
const derived = {};
for (const u of ups) {
  const b = mcp.upstreams[u].bridges;
  const floor = Math.min(b[DIRECT].p50_us, b[RAW].p50_us);
  const added = Object.fromEntries([KALVORN, ...NPM].map((n) => [n, b[n].p50_us - floor]));
  const bestNpmAdded = Math.min(...NPM.map((n) => added[n]));
  const bestNpmSmall = Math.min(...NPM.map((n) => b[n].rss_small_kib));
  const bestNpmPeak = Math.min(...NPM.map((n) => b[n].rss_peak_kib));
  derived[u] = {
    floor, added, bestNpmAdded,
    latencyRatio: added[KALVORN] > 0 ? bestNpmAdded / added[KALVORN] : Infinity,
    smallRatio: bestNpmSmall / b[KALVORN].rss_small_kib,
    peakRatio: bestNpmPeak / b[KALVORN].rss_peak_kib,
  };
}

const md = [];
const p = (s = '') => md.push(s);
// Numbers are right-aligned; `left` keeps every column left-aligned.
const table = (head, rows, left = false) => {
  p(`| ${head.join(' | ')} |`);
  p(`|${head.map((_, i) => (i === 0 || left ? '---' : '---:')).join('|')}|`);
  for (const r of rows) p(`| ${r.join(' | ')} |`);
  p();
};

p('# Benchmarks');
p();
p('Produced by `bench/compare.sh` in one run on the machine below; every figure');
p('in this file was written by `bench/report.mjs` from that run\'s measurements.');
p('The machine is shared: read the medians and ratios, which are measured side');
p('by side in the same run, and not single absolute times.');
p();
p('## Machine and versions');
p();
table(['what', 'value'], [
  ['CPU', `${mc.cpu}, ${mc.nproc} cores (nproc)`],
  ['memory', mc.mem],
  ['system', `${mc.os}, Linux ${mc.kernel}`],
  ['load average (1, 5, 15 min)', `${mc.loadBefore} before, ${mc.loadAfter} after (other builds, tests and a fuzzer share the machine)`],
  ['kalvorn', `${versions.kalvorn}, release preset (static PIE)`],
  ['Node.js', versions.node],
  ['mcp-remote', `${versions['mcp-remote']} (\`${mcp.flags['mcp-remote'].join(' ')}\`)`],
  ['supergateway', `${versions.supergateway} (\`${mcp.flags.supergateway.join(' ')}\`)`],
  ['curl', versions.curl],
  ['compiler', versions['g++']],
  ['plot', versions.gnuplot],
], true);

p('## `kalvorn hook`: start to exit');
p();
const hookRuns = /runs: (\d+)/.exec(read(a.hook));
p(`Whole processes, started one after another in turn (${hookRuns ? hookRuns[1] : 'several hundred'} runs each`);
p('after a warm-up tenth), posting a 70-byte hook payload from a file on');
p('standard input to `/agent/event` of a live kalvorn-devhost.');
p();
const noop = hook['static no-op'].median;
table(['command', 'median ms', 'p90 ms', 'x static no-op'],
  Object.entries(hook).map(([n, r]) => [n, fix(r.median, 3), fix(r.p90, 3), fix(r.median / noop, 2)]));
p('With empty standard input (`/dev/null`), the case the start-up target is about:');
p();
const noopE = hookEmpty['static no-op'].median;
table(['command', 'median ms', 'p90 ms', 'x static no-op'],
  Object.entries(hookEmpty).map(([n, r]) => [n, fix(r.median, 3), fix(r.p90, 3), fix(r.median / noopE, 2)]));

p('## `kalvorn mcp` beside the npm bridges');
p();
const c = mcp.config;
p(`Driver: \`bench/mcp_bench.mjs\`, which speaks newline-delimited JSON-RPC to each`);
p('bridge over pipes and times with `process.hrtime`. Each bridge is started');
p('directly (`node <its bin script>` for the npm ones), so the measured process');
p('is the bridge itself. The floor is a direct keep-alive client posting the');
p('same bodies to the same upstream: Node.js `http.Agent({keepAlive: true})`, and,');
p('for the round trip only, a raw keep-alive socket that writes each request in one');
p('piece and reads just enough HTTP to find the end of the answer (Node\'s HTTP');
p('client costs about as much as a whole relay). Added latency is a bridge\'s p50');
p('minus the lower of the two floors\' p50.');
p();
p(`- start: spawn to the first \`initialize\` answer, median of ${c.starts} starts;`);
p(`- round trip: \`tools/call echo\`, ${c.requests} sequential requests per client after ${c.warmup} of warm-up,`);
p('  interleaved in blocks of 100 between the clients;');
p(`- throughput: ${c.window_requests} \`echo\` calls with ${c.inflight} in flight (kalvorn has up to 32 of them at the host at once,`);
p(`  the default of \`KALVORN_MCP_MAX_IN_FLIGHT\`, and holds the rest; the direct client opens up to ${c.inflight} connections);`);
p(`- large: one \`tools/call large\` of ${c.large_bytes / 1024 / 1024} MiB, from writing the request to reading the whole answer, median of ${c.large_rounds};`);
p(`- peak RSS: VmHWM of the bridge process, after the ${mcp.upstreams[ups[0]].bridges[KALVORN].small_messages} small messages`);
p('  above, and again after the large results, just before its input is closed.');
p();
for (const u of ups) {
  const b = mcp.upstreams[u].bridges;
  const d = derived[u];
  p(`### Upstream: ${UPSTREAM_TITLE[u] || u}`);
  p();
  table(['client', 'start ms', 'p50 us', 'p99 us', 'added p50 us', 'msg/s, 64 in flight', 'large ms', 'peak RSS MiB, small msgs', 'peak RSS MiB, after large'],
    CLIENTS.map((n) => {
      const floorRow = n === DIRECT || n === RAW;
      return [
        floorRow ? `${n} (floor)` : n,
        floorRow ? '-' : fix(b[n].start_ms, 1),
        fix(b[n].p50_us, 0), fix(b[n].p99_us, 0),
        floorRow ? '-' : fix(d.added[n], 0),
        n === RAW ? '-' : fix(b[n].throughput_rps, 0),
        n === RAW ? '-' : fix(b[n].large_ms, 0),
        floorRow ? '-' : fix(b[n].rss_small_kib / MiB, 1),
        floorRow ? '-' : fix(b[n].rss_peak_kib / MiB, 1),
      ];
    }));
}
const live = mcp.live?.bridges;
if (live) {
  const LIVE_CLIENTS = [KALVORN, ...NPM, DIRECT].filter((n) => live[n]);
  p('### Event streams and cancellation (kalvorn-devhost)');
  p();
  p('Against a devhost the driver starts for this part, whose standard output says when a call');
  p('starts and stops; the bridges are started as above.');
  p();
  p(`- progress: \`tools/call stream\` with a progress token, ${c.stream_count} progress events ${c.stream_delay_ms} ms apart,`);
  p(`  ${c.stream_rounds} rounds; first is from writing the request to reading the first progress line, gap is`);
  p('  between consecutive progress lines at the client (a bridge that holds events back shows');
  p('  gaps near 0 and a late first event);');
  p(`- cancel: \`notifications/cancelled\` for a ${c.slow_ms / 1000} s \`slow\` call once the devhost reports it started,`);
  p(`  to the devhost printing that it stopped, median of ${c.cancel_rounds} (a call not stopped within 5 s ends`);
  p('  that bridge\'s rounds); the floor closes its connection instead;');
  p(`- large event: VmHWM of a fresh bridge process after one ${c.large_bytes / 1024 / 1024} MiB result sent as a single`);
  p('  event-stream event, and that peak over the result size.');
  p();
  table(['client', 'first progress ms', 'gap p50 ms', 'gap p90 ms', 'progress lines seen (fewest)',
    'cancel to stop p50 ms', 'stopped', 'peak RSS MiB, one large event', 'x result size'],
  LIVE_CLIENTS.map((n) => {
    const l = live[n];
    const floorRow = n === DIRECT;
    return [
      floorRow ? `${n} (floor)` : n,
      fix(l.first_progress_ms, 1), fix(l.progress_gap_ms, 1), fix(l.progress_gap_p90_ms, 1),
      `${l.progress_seen_min} of ${c.stream_count}`,
      fix(l.cancel_ms, 1),
      `${l.cancel_stopped} of ${l.cancel_tried}${l.cancel_how ? ` (${l.cancel_how})` : ''}`,
      floorRow ? '-' : fix(l.large_event_rss_kib / MiB, 1),
      floorRow ? '-' : fix(l.large_event_rss_ratio, 2),
    ];
  }));
}
const conc = mcp.concurrency?.bridges;
if (conc) {
  const CONC_CLIENTS = [KALVORN, ...NPM, DIRECT].filter((n) => conc[n]);
  const fewRounds = c.concurrency_rounds;
  p('### Requests side by side (kalvorn-devhost)');
  p();
  p('On the same devhost, after the parts above: one session per bridge, opened with `initialize`, and');
  p(`for the ${c.modern_version} column a fresh bridge process each. The clients take turns in each round;`);
  p(`every time is the median of ${fewRounds} rounds.`);
  p();
  p(`- fast after slow: \`tools/call echo\` written right after a ${c.first_slow_ms / 1000} s \`slow\` call, from writing it to`);
  p('  its answer; the slow call is then cancelled (the floor closes its connection);');
  p(`- ping: \`ping\` written ${c.ping_after_ms / 1000} s into a ${c.long_call_ms / 1000} s \`slow\` call, to its answer;`);
  p(`- ${c.parallel_calls} slow calls: ${c.parallel_calls} \`slow\` calls of ${c.parallel_call_ms / 1000} s written at once, from the first write to the first and`);
  p(`  the last answer, and how many of them the devhost started within ${c.parallel_call_ms / 2000} s of the first (fewest over the rounds);`)
  p(`- ${c.parallel_calls} echo calls: ${c.parallel_calls} \`echo\` calls written at once, to the last answer;`);
  p(`- ${c.modern_version}: a fresh bridge and no \`initialize\`; every message names ${c.modern_version} in its \`_meta\``);
  p('  (`io.modelcontextprotocol/protocolVersion`). First `server/discover`, then a probe: the devhost\'s `ask`');
  p(`  tool answers \`input_required\` only to a request it takes as ${c.modern_version}, and a bridge whose requests it`);
  p(`  does not shows "-". Then a fast call right after a ${c.modern_slow_ms / 1000} s call, as above;`);
  p('- still running: rounds in which the slow call had not ended on the devhost when the answer arrived');
  p(`  (fast after slow, ping, ${c.modern_version}), so it was not waited for;`);
  p('- peak RSS: VmHWM of the session\'s bridge process after the first four.');
  p();
  table(['client', `fast after a ${c.first_slow_ms / 1000} s call ms`, `ping in a ${c.long_call_ms / 1000} s call ms`,
    `${c.parallel_calls} x ${c.parallel_call_ms / 1000} s calls, first ms`, 'last ms', `started within ${c.parallel_call_ms / 2000} s`,
    `${c.parallel_calls} echo calls, last ms`, `${c.modern_version}: fast after a ${c.modern_slow_ms / 1000} s call ms`,
    'still running (rounds)', 'peak RSS MiB'],
  CONC_CLIENTS.map((n) => {
    const k = conc[n];
    const floorRow = n === DIRECT;
    return [
      floorRow ? `${n} (floor)` : n,
      fix(k.fast_after_slow_ms, 1), fix(k.ping_ms, 1),
      fix(k.parallel_first_ms, 0), fix(k.parallel_last_ms, 0), `${k.parallel_most} of ${c.parallel_calls}`,
      fix(k.echoes_last_ms, 1),
      k.modern ? fix(k.modern_fast_ms, 1) : '-',
      `${k.fast_after_slow_running}, ${k.ping_running}, ${k.modern ? k.modern_running : '-'} of ${fewRounds}`,
      floorRow ? '-' : fix(k.rss_kib / MiB, 1),
    ];
  }));
}
p('C++ floor in the same run (`bridge_bench`: the project\'s own keep-alive client');
p(`and \`kalvorn mcp\` against an in-process test host, ${bb.messages} sequential messages):`);
p(`direct p50 ${fix(bb.direct_p50)} us, kalvorn mcp p50 ${fix(bb.kalvorn_p50)} us, added ${fix(bb.added)} us,`);
p(`bridge peak RSS ${fix(bb.rss_mib, 2)} MiB.`);
if (bb.baseline) {
  p(`Beside it, in ${bb.baseline.turns} turns each against the same host, a baseline binary (${a.baseline || 'KALVORN_BASELINE'}):`);
  p(`p50 ${fix(bb.baseline.p50)} us, added ${fix(bb.baseline.added)} us, peak RSS ${fix(bb.baseline.rss_mib, 2)} MiB; this binary's`);
  p(`round trip p50 is ${fix(bb.baseline.p50_ratio, 3)} x the baseline's, its peak RSS ${fix(bb.baseline.rss_ratio, 2)} x.`);
}
if (bb.inflight) {
  const f = bb.inflight;
  p(`With ${f.window} calls kept in flight (${f.calls} calls, the host holding each answer ${f.hold_ms} ms): ${f.most} at once`);
  p(`on the host, ${fix(f.secs, 2)} s in all, bridge peak RSS ${fix(f.rss_mib, 2)} MiB.`);
}
p();
p(`![Round-trip latency and peak memory per bridge](${a.png})`);
p();

p('## In-process hot paths');
p();
p('Google Benchmark (`build/release/micro_bench`), median of 3 repetitions, bytes per second of');
p('CPU time, 1 GB = 10^9 bytes. Input: generated pretty-printed JSON records (two-blank indent).');
p();
const sizes = [['1 KiB', 1024], ['1 MiB', 1048576], ['50 MiB', 52428800]];
const gb = (name) => (mb[name] === undefined ? 'n/a' : fix(mb[name], 2));
table(['benchmark', ...sizes.map((s) => `${s[0]} GB/s`)], [
  ['kalvorn JSON validate (`Valid`)', ...sizes.map(([, n]) => gb(`BM_JSONValid/${n}`))],
  ['kalvorn JSON validate + compact (`Compact`, one pass)', ...sizes.map(([, n]) => gb(`BM_JSONCompact/${n}`))],
  ['nlohmann/json `parse` + `dump()` (reference)', ...sizes.map(([, n]) => gb(`BM_NlohmannParseDump/${n}`))],
  ['kalvorn event-stream extraction, one event per answer', ...sizes.map(([, n]) => gb(`BM_SSEEvents/${n}`))],
  ['kalvorn event-stream extraction, one 50 MiB event', '-', '-', gb('BM_SSESingleLine/52428800')],
]);

p('## Targets');
p();
const pass = (ok) => (ok ? 'met' : '**missed**');
const hookRatio = hookEmpty['kalvorn hook'].median / noopE;
const curlRatio = hook['curl POST'].median / hook['kalvorn hook'].median;
const nodeRatio = hook['node one-liner'].median / hook['kalvorn hook'].median;
const dv = derived.devhost || derived[ups[0]];
const dvb = (mcp.upstreams.devhost || mcp.upstreams[ups[0]]).bridges;
const targets = [
  ['`hook` start to exit, live host, empty stdin', '<= 1.3 x static no-op', `${fix(hookRatio, 2)} x`, pass(hookRatio <= 1.3)],
  ['`hook` against `curl` posting the same body', '>= 8 x faster', `${fix(curlRatio, 1)} x (Node.js one-liner: ${fix(nodeRatio, 1)} x)`, pass(curlRatio >= 8)],
  ['`mcp` added latency per message, keep-alive', '<= 50 us over a direct keep-alive client',
    `${fix(dv.added[KALVORN], 0)} us over the lower Node.js floor (devhost); ${fix(bb.added, 1)} us over the C++ client (bridge_bench)`,
    pass(Math.max(dv.added[KALVORN], bb.added) <= 50)],
  ['`mcp` peak memory, 10,000 small messages', '<= 4 MiB RSS',
    `${fix(dvb[KALVORN].rss_small_kib / MiB, 2)} MiB (devhost, ${dvb[KALVORN].small_messages} messages); ${fix(bb.rss_mib, 2)} MiB (bridge_bench, ${bb.messages})`,
    pass(Math.max(dvb[KALVORN].rss_small_kib / MiB, bb.rss_mib) <= 4)],
];
for (const u of ups) {
  const d = derived[u];
  const t = UPSTREAM_TITLE[u] || u;
  if (d.added[KALVORN] > 0) {
    targets.push([`\`mcp\` vs better npm bridge, added latency (${t})`, '>= 20 x less',
      `${times(d.latencyRatio)} (${fix(d.bestNpmAdded, 0)} us vs ${fix(d.added[KALVORN], 0)} us)`, pass(d.latencyRatio >= 20)]);
  } else {
    // Below the floor's own spread: no ratio can be formed from this run.
    targets.push([`\`mcp\` vs better npm bridge, added latency (${t})`, '>= 20 x less',
      `not resolved: kalvorn's p50 is ${fix(-d.added[KALVORN], 0)} us under the floor; the better npm bridge adds ${fix(d.bestNpmAdded, 0)} us`,
      'unresolved']);
  }
  targets.push([`\`mcp\` vs better npm bridge, peak memory, small messages (${t})`, '>= 20 x less',
    times(d.smallRatio), pass(d.smallRatio >= 20)]);
  targets.push([`\`mcp\` vs better npm bridge, peak memory after ${c.large_bytes / 1024 / 1024} MiB results (${t})`, '>= 20 x less',
    times(d.peakRatio), pass(d.peakRatio >= 20)]);
}
if (live?.[KALVORN]) {
  const k = live[KALVORN];
  const stoppedAll = k.cancel_stopped === k.cancel_tried && k.cancel_tried > 0;
  targets.push(['`mcp` cancel, `notifications/cancelled` to the host stopping the call', '<= 200 ms',
    `${fix(k.cancel_ms, 1)} ms (median; ${k.cancel_stopped} of ${k.cancel_tried} stopped)`,
    pass(stoppedAll && k.cancel_ms <= 200)]);
}
if (conc?.[KALVORN]) {
  const k = conc[KALVORN];
  const fastWorst = Math.max(k.fast_after_slow_ms, k.modern ? k.modern_fast_ms : -Infinity);
  targets.push(['`mcp` a fast call while a slow one runs, request to answer', '<= 50 ms',
    `${fix(k.fast_after_slow_ms, 1)} ms after a ${c.first_slow_ms / 1000} s call; ` +
    (k.modern ? `${fix(k.modern_fast_ms, 1)} ms in a ${c.modern_version} session` : `no ${c.modern_version} session`) +
    ` (medians of ${c.concurrency_rounds})`, pass(fastWorst <= 50 && k.modern)]);
  targets.push(['`mcp` a `ping` during a long call, request to answer', '<= 50 ms',
    `${fix(k.ping_ms, 1)} ms, ${c.ping_after_ms / 1000} s into a ${c.long_call_ms / 1000} s call (median of ${c.concurrency_rounds})`,
    pass(k.ping_ms <= 50)]);
  targets.push([`\`mcp\` ${c.parallel_calls} calls of ${c.parallel_call_ms / 1000} s written at once, to the last answer`, '<= 1.2 s',
    `${fix(k.parallel_last_ms / 1000, 3)} s (median of ${c.concurrency_rounds}; the host started ${k.parallel_most} within ${c.parallel_call_ms / 2000} s)`,
    pass(k.parallel_last_ms <= 1200)]);
}
if (bb.baseline) {
  targets.push(['`mcp` sequential round trip against the baseline, same run', '<= 1.05 x',
    `${fix(bb.baseline.p50_ratio, 3)} x (${fix(bb.kalvorn_p50)} us vs ${fix(bb.baseline.p50)} us, bridge_bench)`,
    pass(bb.baseline.p50_ratio <= 1.05)]);
}
if (bb.inflight) {
  targets.push([`\`mcp\` peak memory, ${bb.inflight.window} calls in flight`, 'figure only',
    `${fix(bb.inflight.rss_mib, 2)} MiB (${bb.inflight.calls} calls, ${bb.inflight.most} at once on the host; sequential: ${fix(bb.rss_mib, 2)} MiB)`,
    '-']);
}
const gbOf = (n) => mb[n];
const jsonMin = Math.min(gbOf('BM_JSONCompact/1048576'), gbOf('BM_JSONCompact/52428800'));
const sseMin = Math.min(gbOf('BM_SSEEvents/1048576'), gbOf('BM_SSEEvents/52428800'), gbOf('BM_SSESingleLine/52428800'));
targets.push(['JSON validate + compact, pretty-printed input', '>= 1 GB/s', `${fix(jsonMin, 2)} GB/s (slower of 1 MiB and 50 MiB)`, pass(jsonMin >= 1)]);
targets.push(['event-stream extraction', '>= 1 GB/s', `${fix(sseMin, 2)} GB/s (slowest of 1 MiB, 50 MiB, one 50 MiB event)`, pass(sseMin >= 1)]);
table(['what', 'target', 'measured', ''], targets, true);
p('Ratios of added latency are measured within one upstream\'s interleaved round trips;');
p('the `bridge_bench` figure comes from a separate part of the run against a different');
p('host, so it is shown beside them, not divided into them. The added-latency target is');
p('judged on the larger of the two.');
p();
p('Reproduce: `bench/compare.sh` (installs gnuplot-nox and curl from Debian\'s packages,');
p('runs `npm ci` in `bench/npm`, builds the release preset, then measures; about ten minutes here).');
p('`KALVORN_BASELINE=path bench/compare.sh` measures that binary beside this one in `bridge_bench`.');

fs.writeFileSync(a.md, md.join('\n'));

// Plot data: one row per client; "?" where a figure does not apply.
const q = (x) => (Number.isFinite(x) ? x.toFixed(3) : '?');
const dat = ['# client ' + ups.map((u) => `p50_us_${u}`).join(' ') + ' ' +
  ups.map((u) => `rss_small_mib_${u} rss_peak_mib_${u}`).join(' ')];
for (const n of CLIENTS) {
  const row = [`"${n === DIRECT ? 'http.Agent' : n === RAW ? 'raw socket' : n}"`];
  for (const u of ups) row.push(q(mcp.upstreams[u].bridges[n].p50_us));
  for (const u of ups) {
    const b = mcp.upstreams[u].bridges[n];
    row.push(q(b.rss_small_kib / MiB), q(b.rss_peak_kib / MiB));
  }
  dat.push(row.join(' '));
}
fs.writeFileSync(a['plot-data'], dat.join('\n') + '\n');
process.stdout.write(md.join('\n') + '\n');
