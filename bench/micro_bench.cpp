// In-process throughput of the hot paths: JSON validation and compaction of
// pretty-printed input, event-stream extraction, and learning the header
// annotations of a tools/list result. Inputs are generated deterministically
// so runs compare. Where nlohmann/json is found, its parse
// and dump of the same input runs beside ours as a reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "mcpcmd/headers.h"
#include "mcpcmd/tool_headers.h"
#include "mcpcmd/message.h"
#include "mcpcmd/sse.h"

#ifdef KALVORN_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

using kalvorn::json::Escape;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

// Writes records of nested objects and arrays with strings and numbers,
// either indented two blanks per level or compact.
class Gen {
 public:
  explicit Gen(bool pretty) : pretty_(pretty) {}

  // One document of at least `size` bytes: {"version":1,"records":[...]}.
  std::string document(size_t size) {
    // Needed on each call: the previous document was moved out, and a moved-from string has no
    // specified content.
    out_.clear();
    // The slack makes room for the last record, which may run past `size`.
    out_.reserve(size + 4096);
    open('{');
    key("version");
    out_ += '1';
    comma();
    key("records");
    open('[');
    for (int id = 0;; ++id) {
      if (id > 0) comma();
      recordInto(id);
      // Tested after a record is written, so even the smallest size yields one record and the
      // array is never empty.
      if (out_.size() + 8 >= size) break;
    }
    close(']');
    close('}');
    return std::move(out_);
  }

  // Opens and closes balance, so depth_ is back at 0 for the next call. The random state runs on,
  // so successive records differ in content as well as in id.
  std::string record(int id) {
    out_.clear();
    recordInto(id);
    return std::move(out_);
  }

 private:
  // A linear congruential generator with a fixed start, so a new Gen repeats the same sequence in
  // each run. The shift keeps the upper 31 bits, since the low bits of such a generator repeat
  // after short periods.
  uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }

  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(2 * depth_), ' ');
  }
  // The depth goes up before the line break so that the first member is already indented one level
  // deeper.
  void open(char c) {
    out_ += c;
    ++depth_;
    newline();
  }
  // The depth goes down before the line break, which puts the bracket at the level of the line
  // that opened it.
  void close(char c) {
    --depth_;
    newline();
    out_ += c;
  }
  void comma() {
    out_ += ',';
    newline();
  }
  void key(const char* k) {
    out_ += '"';
    out_ += k;
    out_ += pretty_ ? "\": " : "\":";
  }
  // Adds quotes but escapes nothing; callers pass text that is already valid inside a JSON string.
  void str(const std::string& s) {
    out_ += '"';
    out_ += s;
    out_ += '"';
  }
  // Mixes integers, fractions and exponents from one draw, within -100000 to 99999 before the
  // suffixes. With r = 7 the integer is -99993, the odd bit adds ".7" and the bits under mask 6
  // add "e-3", giving -99993.7e-3.
  void num() {
    uint32_t r = next();
    out_ += std::to_string(static_cast<int>(r % 200000) - 100000);
    if (r & 1) {
      out_ += '.';
      out_ += std::to_string(r % 1000);
    }
    if ((r & 6) == 6) out_ += "e-3";
  }

  void recordInto(int id) {
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon",
                                         "zeta",  "eta",  "theta", "iota",  "kappa"};
    open('{');
    key("id");
    out_ += std::to_string(id);
    comma();
    key("name");
    str("record-" + std::to_string(id) + " \\\"quoted\\\" caf\xc3\xa9 \\u00e9");
    comma();
    key("score");
    num();
    comma();
    key("active");
    out_ += (next() & 1) ? "true" : "false";
    comma();
    key("note");
    out_ += "null";
    comma();
    key("tags");
    open('[');
    // The count is drawn once in the loop's initializer and gives 2 to 5 tags; drawing it in the
    // condition would change the limit on each pass.
    for (uint32_t i = 0, n = 2 + next() % 4; i < n; ++i) {
      if (i > 0) comma();
      str(kWords[next() % 10]);
    }
    close(']');
    comma();
    key("meta");
    open('{');
    key("created");
    str("2024-05-" + std::to_string(1 + next() % 28) + "T12:34:56Z");
    comma();
    key("path");
    str("/home/user/project/src/module_" + std::to_string(next() % 100) + ".cpp");
    comma();
    key("counts");
    open('[');
    for (int i = 0; i < 6; ++i) {
      if (i > 0) comma();
      num();
    }
    close(']');
    close('}');
    comma();
    key("children");
    open('[');
    for (uint32_t i = 0, n = 1 + next() % 3; i < n; ++i) {
      if (i > 0) comma();
      open('{');
      key("k");
      str(kWords[next() % 10]);
      comma();
      key("v");
      num();
      close('}');
    }
    close(']');
    close('}');
  }

  bool pretty_;
  int depth_ = 0;
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
  std::string out_;
};

// Each size is generated once and kept, so a benchmark that is entered several times does not
// build it again. References into a std::map stay valid when more sizes are added. The input is
// checked here because a scanner that stops at an early error would show a speed it does not have.
const std::string& prettyJSON(int64_t size) {
  static std::map<int64_t, std::string> cache;
  auto it = cache.find(size);
  if (it == cache.end()) {
    it = cache.emplace(size, Gen(true).document(static_cast<size_t>(size))).first;
    if (!kalvorn::json::Valid(it->second)) {
      std::fprintf(stderr, "generated JSON is invalid\n");
      std::abort();
    }
  }
  return it->second;
}

// Events of one JSON-RPC answer each, as a host streams them.
const std::string& eventStream(int64_t size) {
  static std::map<int64_t, std::string> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  Gen gen(false);
  std::vector<std::string> records;
  // Only 64 records are built and then used in rotation; the ids around them keep rising, so the
  // events are not plain repeats.
  for (int i = 0; i < 64; ++i) records.push_back(gen.record(i));
  std::string body;
  body.reserve(static_cast<size_t>(size) + 4096);
  // The size is tested between events, so the body ends with a complete event, at or a little past
  // the size asked for.
  for (int id = 0; body.size() < static_cast<size_t>(size); ++id) {
    body += "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":";
    body += std::to_string(id);
    body += ",\"result\":";
    body += records[static_cast<size_t>(id) % records.size()];
    body += "}\n\n";
  }
  return cache.emplace(size, std::move(body)).first->second;
}

// One event whose data is a single line of `size` bytes.
const std::string& singleLineStream(int64_t size) {
  static std::map<int64_t, std::string> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  // The compact form contains no line feed, which is what lets the whole document stand on one
  // data line.
  std::string body = "data: " + Gen(false).document(static_cast<size_t>(size)) + "\n\n";
  return cache.emplace(size, std::move(body)).first->second;
}

// The input is fetched before the loop and so is not timed. DoNotOptimize keeps the compiler from
// dropping a call whose result is otherwise unused.
void BM_JSONValid(benchmark::State& state) {
  const std::string& in = prettyJSON(state.range(0));
  for (auto _ : state) {
    bool ok = kalvorn::json::Valid(in);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_JSONCompact(benchmark::State& state) {
  const std::string& in = prettyJSON(state.range(0));
  std::string out;
  out.reserve(in.size());
  // A first call outside the timing stops the benchmark if the input is refused, so that a failing
  // path is not measured.
  if (!kalvorn::json::Compact(out, in, Escape::None)) {
    state.SkipWithError("compact failed");
    return;
  }
  for (auto _ : state) {
    // clear keeps the capacity, so the passes measure the compaction and not the growth of the
    // string. It is required too, because Compact appends to what is already there.
    out.clear();
    bool ok = kalvorn::json::Compact(out, in, Escape::None);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.counters["out_ratio"] = static_cast<double>(out.size()) / static_cast<double>(in.size());
}

#ifdef KALVORN_BENCH_NLOHMANN
// Parse into a tree and dump it compact: what a general library does for the
// job Compact does in one pass.
void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& in = prettyJSON(state.range(0));
  std::string out;
  for (auto _ : state) {
    out = nlohmann::json::parse(in).dump();
    benchmark::DoNotOptimize(out.data());
  }
  // Counted in input bytes, as in BM_JSONCompact, so the two rates can be set side by side.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.counters["out_ratio"] = static_cast<double>(out.size()) / static_cast<double>(in.size());
}
#endif

void runExtract(benchmark::State& state, const std::string& body) {
  // Run once untimed, for the message count and to make sure there is something to extract; a body
  // that yields nothing would only time an early return.
  size_t messages = kalvorn::mcpcmd::extractSSEData(body, "text/event-stream").size();
  if (messages == 0) {
    state.SkipWithError("no messages");
    return;
  }
  for (auto _ : state) {
    // The result is built and destroyed in each pass, so its allocations are part of the figure.
    auto got = kalvorn::mcpcmd::extractSSEData(body, "text/event-stream");
    benchmark::DoNotOptimize(got.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["messages"] = static_cast<double>(messages);
}

void BM_SSEEvents(benchmark::State& state) { runExtract(state, eventStream(state.range(0))); }

void BM_SSESingleLine(benchmark::State& state) {
  runExtract(state, singleLineStream(state.range(0)));
}

// A tools/list result of `tools` tools, each with a region and a query
// parameter, the region annotated or not.
std::string toolList(int tools, bool annotated) {
  std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)";
  for (int i = 0; i < tools; ++i) {
    if (i) out += ',';
    out += R"({"name":"tool-)" + std::to_string(i) +
           R"(","description":"Runs a query in a region.","inputSchema":{"type":"object","properties":{"region":{"type":"string")";
    if (annotated) out += R"(,"x-mcp-header":"Region")";
    out += R"(},"query":{"type":"string"}},"required":["query"]}})";
  }
  return out + "]}}";
}

// One tool of `params` string parameters, each annotated or not.
std::string paramList(int params, bool annotated) {
  std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"wide","inputSchema":{"type":"object","properties":{)";
  for (int i = 0; i < params; ++i) {
    if (i) out += ',';
    out += R"("p)" + std::to_string(i) + R"(":{"type":"string")";
    if (annotated) out += R"(,"x-mcp-header":"P)" + std::to_string(i) + '"';
    out += '}';
  }
  return out + "}}}]}}";
}

// One tool with an annotated parameter beside another holding a long text
// `depth` properties deep.
std::string deepList(int depth) {
  std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"deep","inputSchema":{"properties":{"a":{"type":"string","x-mcp-header":"A"},"b":)";
  for (int i = 0; i < depth; ++i) out += R"({"type":"object","properties":{"p":)";
  out += R"({"type":"string","description":")" + std::string(8 * kMiB, 'x') + R"("})";
  for (int i = 0; i < depth; ++i) out += "}}";
  return out + "}}}]}}";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Learns `plain` and `annotated` in turn, as the bridge learns each tools/list
// it relays; the time is the annotated one's, and the counters give the
// medians of both and of their ratio in the same pairs.
void runLearn(benchmark::State& state, const std::string& plain, const std::string& annotated) {
  using Clock = std::chrono::steady_clock;
  kalvorn::mcpcmd::ToolHeaders a, b;
  std::vector<kalvorn::mcpcmd::ToolHeaders::Rejection> rejected;
  std::string kept;
  auto learn = [&](kalvorn::mcpcmd::ToolHeaders& t, const std::string& reply) {
    auto start = Clock::now();
    t.Learn(reply, &rejected, &kept);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  learn(b, annotated);
  if (!rejected.empty() || b.Known() == 0) {
    state.SkipWithError("the annotations were not learned");
    return;
  }
  std::vector<double> plainS, annotatedS, ratios;
  for (auto _ : state) {
    double p = learn(a, plain), n = learn(b, annotated);
    plainS.push_back(p);
    annotatedS.push_back(n);
    ratios.push_back(n / p);
    state.SetIterationTime(n);
  }
  state.counters["plain_ms"] = median(plainS) * 1e3;
  state.counters["annotated_ms"] = median(annotatedS) * 1e3;
  state.counters["ratio"] = median(ratios);
  state.counters["known"] = static_cast<double>(b.Known());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(annotated.size()));
}

void BM_ToolListTools(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  runLearn(state, toolList(n, false), toolList(n, true));
}

void BM_ToolListParams(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  runLearn(state, paramList(n, false), paramList(n, true));
}

// The same bytes at any depth should cost the same.
void BM_ToolListDepth(benchmark::State& state) {
  const std::string reply = deepList(static_cast<int>(state.range(0)));
  kalvorn::mcpcmd::ToolHeaders t;
  for (auto _ : state) t.Learn(reply);
  state.counters["known"] = static_cast<double>(t.Known());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}

// An ordinary message as the bridge takes it in: read, its headers, and the
// Mcp-Param-* values of a tools/call with three annotated arguments (Arg 1)
// or of one whose tool is not annotated (Arg 0).
void BM_MessageIn(benchmark::State& state) {
  using namespace kalvorn::mcpcmd;
  ToolHeaders t;
  t.Learn(R"({"id":1,"result":{"tools":[{"name":"sql","inputSchema":{"type":"object","properties":{)"
          R"("region":{"type":"string","x-mcp-header":"Region"},"limit":{"type":"integer","x-mcp-header":"Limit"},)"
          R"("dry":{"type":"boolean","x-mcp-header":"Dry"}}}}]}})");
  const std::string line =
      std::string(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"},"name":")") +
      (state.range(0) ? "sql" : "echo") + R"(","arguments":{"region":"eu","limit":5,"dry":true,"query":"select 1"}}})";
  std::vector<kalvorn::json::Member> scratch;
#if __has_include("mcpcmd/envelope.h")
  uint64_t before = kalvorn::json::FullScans();
#endif
  for (auto _ : state) {
    Message m = Classify(line, scratch);
    HeaderLines h;
    AppendMessageHeaders(h, m, "", "");
    t.Append(m, h);
    benchmark::DoNotOptimize(h);
  }
#if __has_include("mcpcmd/envelope.h")
  state.counters["full_scans"] =
      static_cast<double>(kalvorn::json::FullScans() - before) / static_cast<double>(state.iterations());
#endif
}

BENCHMARK(BM_MessageIn)->Arg(0)->Arg(1);
BENCHMARK(BM_JSONValid)->Arg(kKiB)->Arg(kMiB)->Arg(50 * kMiB);
BENCHMARK(BM_JSONCompact)->Arg(kKiB)->Arg(kMiB)->Arg(50 * kMiB);
#ifdef KALVORN_BENCH_NLOHMANN
BENCHMARK(BM_NlohmannParseDump)->Arg(kKiB)->Arg(kMiB)->Arg(50 * kMiB);
#endif
BENCHMARK(BM_SSEEvents)->Arg(kKiB)->Arg(kMiB)->Arg(50 * kMiB);
BENCHMARK(BM_SSESingleLine)->Arg(50 * kMiB);
BENCHMARK(BM_ToolListTools)->Arg(60000)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolListParams)->Arg(15000)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolListDepth)->Arg(1)->Arg(16)->Arg(63)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
