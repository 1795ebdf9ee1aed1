// Every main path run again and again with its Nth system call failing, for
// every N the path reaches and every error that call can really return (the
// torture build's table). Whatever fails, each subcommand must end in its
// documented way: no crash, no hang, no sanitizer report.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"
#include "support/text.h"

namespace fs = std::filesystem;
using namespace kalvorn::test;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  RunResult run;
  std::vector<std::string> calls;  // one per call through the seam
  std::string failed;              // "name!errno" of the failed call, or ""
};

// The one line that differs between two runs of debug-runtime.
std::string withoutPid(const std::string& s) {
  return std::regex_replace(s, std::regex("\"pid\": [0-9]+"), "\"pid\": P");
}

class Torture : public ::testing::Test {
 protected:
  Torture()
      : host([](const RecordedRequest& r) {
          if (r.target != "/mcp") return Answer(200, "{}");
          if (r.body.find("\"id\":2") != std::string::npos)
            return ChunkedAnswer(200,
                                 {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n",
                                  "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n"},
                                 "text/event-stream");
          if (r.body.find("\"id\"") == std::string::npos) return Answer(202, "", "");
          std::string id = r.body.substr(r.body.find("\"id\":") + 5, 1);
          return Answer(200, "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{}}");
        }) {
    fs::create_directories(home.path() + "/.kalvorn");
    std::string p = home.path() + "/.kalvorn/runtime.json";
    std::ofstream(p) << R"({"port":)" << host.port() << R"(,"token":"torture-token"})";
    chmod(p.c_str(), 0600);
  }

  Outcome run(const std::vector<std::string>& args, const std::string& input, bool fromEnv, long n, long k) {
    std::string log = home.path() + "/calls";
    std::string in = home.path() + "/stdin";
    fs::remove(log);
    std::ofstream(in, std::ios::trunc) << input;
    RunOptions o;
    o.args = args;
    o.env = extraEnv;
    o.env["HOME"] = home.path();
    o.env["KALVORN_TORTURE_LOG"] = log;
    if (n > 0) o.env["KALVORN_TORTURE"] = std::to_string(n) + ":" + std::to_string(k);
    if (fromEnv) {
      o.env["KALVORN_API_PORT"] = std::to_string(host.port());
      o.env["KALVORN_API_TOKEN"] = "torture-token";
    }
    o.stdinPath = in;
    o.timeout = 20s;
    Outcome out;
    out.run = kalvorn::test::Run(KALVORN_TORTURE_BIN, o);
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);) {
      if (line.find('!') != std::string::npos) out.failed = line;
      out.calls.push_back(line);
    }
    return out;
  }

  // Runs the path once clean, then with each call failing in turn; `check`
  // judges every run. Returns the kinds of call that were failed.
  std::set<std::string> tortured(const std::vector<std::string>& args, const std::string& input, bool fromEnv,
                                 const std::function<void(const Outcome&)>& check) {
    Outcome clean = run(args, input, fromEnv, 0, 0);
    {
      SCOPED_TRACE("no fault");
      EXPECT_EQ(clean.failed, "");
      check(clean);
    }
    std::set<std::string> kinds;
    for (long n = 1; n <= static_cast<long>(clean.calls.size()) + 20; ++n) {
      bool reached = false;
      for (long k = 0;; ++k) {
        Outcome o = run(args, input, fromEnv, n, k);
        if (static_cast<long>(o.calls.size()) >= n) reached = true;
        if (o.failed.empty()) break;  // no more errors for this kind of call
        SCOPED_TRACE("call " + std::to_string(n) + " failed: " + o.failed);
        EXPECT_FALSE(o.run.timedOut);
        EXPECT_EQ(o.run.signal, 0);
        EXPECT_EQ(o.run.err.find("Sanitizer"), std::string::npos) << o.run.err;
        EXPECT_EQ(o.run.err.find("runtime error"), std::string::npos) << o.run.err;
        check(o);
        // Interrupted or not ready yet: retried or waited out, as if nothing happened.
        int err = std::stoi(o.failed.substr(o.failed.find('!') + 1));
        if (err == EINTR || err == EAGAIN) {
          EXPECT_EQ(o.run.status, clean.run.status);
          EXPECT_EQ(withoutPid(o.run.out), withoutPid(clean.run.out));
          EXPECT_EQ(o.run.err, clean.run.err);
        }
        kinds.insert(o.failed.substr(0, o.failed.find('!')));
        if (HasFailure()) return kinds;  // one broken path is enough to read
      }
      if (!reached) break;
    }
    return kinds;
  }

  TempDir home;
  TestHost host;
  std::map<std::string, std::string> extraEnv;  // for every run
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST_F(Torture, Hook) {
  for (bool fromEnv : {true, false}) {
    SCOPED_TRACE(fromEnv ? "settings from the environment" : "settings from the runtime file");
    auto kinds = tortured({"hook", "--agent", "a"}, R"({"tool":"x"})", fromEnv, [](const Outcome& o) {
      EXPECT_EQ(o.run.status, 0);
      EXPECT_EQ(o.run.out, "");
      EXPECT_EQ(o.run.err, "");
    });
    for (const char* k : {"poll", "fstat", "read", "socket", "connect", "sendmsg", "recv"}) EXPECT_TRUE(kinds.count(k)) << k;
    if (!fromEnv) EXPECT_TRUE(kinds.count("open"));
  }
}

TEST_F(Torture, Mcp) {
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/c\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"d\"}\n";
  const std::string progress = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}";
  // One at a time: a faulted run is held to the clean run's exact bytes and
  // its calls are numbered in one fixed order, which side by side requests
  // do not have.
  extraEnv["KALVORN_MCP_MAX_IN_FLIGHT"] = "1";
  auto kinds = tortured({"mcp"}, input, false, [&](const Outcome& o) {
    // Each request gets exactly one final line, in order: its answer or its
    // error reply. A failed notification may get an error reply.
    std::vector<int> finals;
    for (const auto& l : lines(o.run.out)) {
      if (l == progress) continue;
      bool matched = false;
      for (int id = 1; id <= 3; ++id) {
        std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",";
        if (l == head + "\"result\":{}}" ||
            l.rfind(head + "\"error\":{\"code\":-32000,\"message\":\"Kalvorn app unreachable: ", 0) == 0) {
          finals.push_back(id);
          matched = true;
        }
      }
      if (!matched)
        EXPECT_EQ(l.rfind("{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32000,\"message\":\"Kalvorn app unreachable: ", 0),
                  0u)
            << l;
    }
    for (const auto& l : lines(o.run.err)) EXPECT_EQ(l.rfind("[kalvorn mcp] ", 0), 0u) << l;
    if (o.run.status == 0) {
      EXPECT_EQ(finals, (std::vector<int>{1, 2, 3}));
    } else {
      EXPECT_EQ(o.run.status, 1);
      // Stopped in its documented way, with what was answered before in order.
      bool documented = o.run.err.find("[kalvorn mcp] stdout write error: ") != std::string::npos ||
                        o.run.err.find("[kalvorn mcp] stdin read error: ") != std::string::npos;
      EXPECT_TRUE(documented) << o.run.err;
      std::vector<int> prefix{1, 2, 3};
      prefix.resize(std::min(finals.size(), prefix.size()));
      EXPECT_EQ(finals, prefix);
    }
  });
  for (const char* k : {"poll", "read", "write", "open", "fstat", "socket", "connect", "sendmsg", "recv", "close"})
    EXPECT_TRUE(kinds.count(k)) << k;
}

TEST_F(Torture, DebugRuntime) {
  auto kinds = tortured({"debug-runtime"}, "", false, [](const Outcome& o) {
    if (o.run.status == 0) {
      // The whole document, whatever the sources said.
      EXPECT_EQ(o.run.out.rfind("{\n  \"cliVersion\": \"0.2.0\",\n", 0), 0u) << o.run.out;
      EXPECT_NE(o.run.out.find("\n  \"selected\": {"), std::string::npos) << o.run.out;
      EXPECT_TRUE(o.run.out.ends_with("\n}\n")) << o.run.out;
    } else {
      EXPECT_EQ(o.run.status, 1);
      EXPECT_EQ(o.run.out, "");
    }
    EXPECT_EQ(o.run.err, "");
  });
  for (const char* k : {"open", "fstat", "read", "write"}) EXPECT_TRUE(kinds.count(k)) << k;
}

// A stop request at any moment: here SIGTERM just before each call through
// the seam in turn, in a session that ends idle with its input open. The
// bridge ends the session it relayed and dies of the signal, whether it was
// waiting on the host, writing a reply, or about to wait for more input.
TEST_F(Torture, McpObeysAStopRequestBeforeEveryCall) {
  host.setHandler([](const RecordedRequest& r) {
    if (r.method == "DELETE") return Answer(200, "", "");
    if (r.method == "GET") return Answer(405, "", "");
    if (has(r.body, "\"initialize\""))
      return Answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})",
                    "application/json", "Mcp-Session-Id: s-1\r\n");
    if (has(r.body, "\"ping\"")) return Answer(200, R"({"jsonrpc":"2.0","id":2,"result":{}})");
    return Answer(202, "", "");
  });
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
  const std::string log = home.path() + "/calls";
  auto calls = [&] {
    std::ifstream f(log);
    size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  };
  auto deletes = [&] {
    auto reqs = host.requests();
    return std::count_if(reqs.begin(), reqs.end(), [](const auto& q) { return q.method == "DELETE"; });
  };
  // Polls until `done` holds or `limit` passes; whether it held.
  auto within = [](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  };
  // signalAt 0: none injected; the test sends it once the bridge is idle.
  // Returns the calls made before the bridge was signalled.
  auto session = [&](long signalAt) -> size_t {
    SCOPED_TRACE("signal before call " + std::to_string(signalAt));
    std::filesystem::remove(log);
    auto before = deletes();
    std::map<std::string, std::string> env = {{"HOME", home.path()},
                                              {"KALVORN_API_PORT", std::to_string(host.port())},
                                              {"KALVORN_API_TOKEN", "torture-token"},
                                              {"KALVORN_MCP_MAX_IN_FLIGHT", "1"},
                                              {"KALVORN_TORTURE_LOG", log}};
    if (signalAt > 0) env["KALVORN_TORTURE_SIGNAL"] = std::to_string(signalAt);
    Child b(KALVORN_TORTURE_BIN, {"mcp"}, env);
    b.write(input);
    std::string out;
    for (int i = 0; i < 2; ++i)
      if (auto l = b.readLine()) out += *l + "\n";
    size_t made = calls();
    if (signalAt == 0) {
      // Idle: no call for a while.
      EXPECT_EQ(Lines(out).size(), 2u) << out;
      while (within(500ms, [&] { return calls() != made; })) made = calls();
    }
    // A run that went idle before the chosen call is signalled from here.
    if (signalAt == 0 || !within(2s, [&] { return calls() >= static_cast<size_t>(signalAt); }))
      EXPECT_EQ(kill(b.pid(), SIGTERM), 0);
    // Room for a loaded machine: what counts is that it ends.
    EXPECT_EQ(b.wait(20s), 128 + SIGTERM) << b.stderrText();
    EXPECT_EQ(b.stderrText(), "");
    // The bridge that relayed the session's start ends that session.
    if (has(out, "\"id\":1,")) EXPECT_TRUE(within(5s, [&] { return deletes() == before + 1; }));
    return made;
  };
  size_t idle = session(0);
  ASSERT_GT(idle, 0u);
  for (long n = 1; n <= static_cast<long>(idle) && !HasFailure(); ++n) session(n);
}
