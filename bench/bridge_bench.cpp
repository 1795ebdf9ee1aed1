// Per-message round trip through `kalvorn mcp` against an in-process host,
// beside a direct keep-alive client to the same host, and the bridge's peak
// RSS after the run. Usage: bridge_bench KALVORN_BIN [messages]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"
#include "transport/transport.h"

using namespace kalvorn;
using Clock = std::chrono::steady_clock;

namespace {

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bridge_bench KALVORN_BIN [messages]\n");
    return 2;
  }
  int n = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"pong"}]}})";
  test::TestHost host([&](auto&) { return test::Answer(200, answer); });
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping"}})";

  // Direct keep-alive client: the floor.
  transport::Client direct = transport::FromFile({host.port(), "bench"});
  direct.HTTP = std::make_shared<transport::HttpClient>();
  transport::Headers h{{"Accept", "application/json, text/event-stream"}};
  std::vector<double> directUs;
  for (int i = -n / 10; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = direct.Post(transport::Context::Background(), "/mcp", request, &h, std::chrono::seconds(30));
    auto t1 = Clock::now();
    if (!r || r->Body != answer) return std::fprintf(stderr, "direct client failed\n"), 1;
    if (i >= 0) directUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  test::Child bridge(argv[1], {"mcp"},
                     {{"KALVORN_API_PORT", std::to_string(host.port())}, {"KALVORN_API_TOKEN", "bench"},
                      {"HOME", "/nonexistent"}});
  std::vector<double> bridgeUs;
  for (int i = -n / 10; i < n; ++i) {
    auto t0 = Clock::now();
    bridge.write(request + "\n");
    auto line = bridge.readLine();
    auto t1 = Clock::now();
    if (!line || *line != answer) return std::fprintf(stderr, "bridge failed\n"), 1;
    if (i >= 0) bridgeUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  long rss = test::ProcStatusKiB(bridge.pid(), "VmHWM");
  bridge.closeStdin();
  int status = bridge.wait();

  double d50 = pct(directUs, 0.5), b50 = pct(bridgeUs, 0.5);
  std::printf("messages: %d (sequential, one keep-alive connection each)\n", n);
  std::printf("%-22s %10s %10s\n", "", "p50 us", "p99 us");
  std::printf("%-22s %10.1f %10.1f\n", "direct client", d50, pct(directUs, 0.99));
  std::printf("%-22s %10.1f %10.1f\n", "kalvorn mcp", b50, pct(bridgeUs, 0.99));
  std::printf("added latency p50: %.1f us\n", b50 - d50);
  std::printf("bridge peak RSS: %.2f MiB (exit status %d)\n", static_cast<double>(rss) / 1024.0, status);
  return 0;
}
