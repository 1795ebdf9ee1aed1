// Per-message round trip through `kalvorn mcp` against an in-process host,
// beside a direct keep-alive client to the same host, and the bridge's peak
// RSS after the run (with a baseline binary: both, in turns, and their
// ratios); the peak RSS with 32 calls in flight; then, for live streams: how
// soon an event the host sent reaches the bridge's standard output, how soon
// a cancel line closes the request's connection, and the peak RSS for a
// 20 MiB single-event result.
// Usage: bridge_bench KALVORN_BIN [messages] [BASELINE_BIN]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"
#include "transport/transport.h"

using namespace kalvorn;
using Clock = std::chrono::steady_clock;

namespace {

// Nearest-rank percentile, rounding the index down: with 4 samples and p 0.5 the index is 0.5 * 3
// = 1.5, cut to 1, so the second smallest is returned. The vector is taken by value, so sorting
// leaves the caller's samples in their order. The empty check must come first, because size() - 1
// would wrap around on an empty vector.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The environment a bridge is started with; the port is what points it at the host running inside
// this process.
std::map<std::string, std::string> envFor(uint16_t port) {
  return {{"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", "bench"}, {"HOME", "/nonexistent"}};
}

struct RoundTrips {
  std::vector<double> took;  // us, warm-up left out
  double rssMiB = 0;         // the highest of the processes
};

// n sequential round trips through a fresh bridge process, after n/10 of
// warm-up, added to `into`.
void roundTrips(const std::string& bin, uint16_t port, const std::string& request, const std::string& answer, int n,
                RoundTrips& into) {
  // A new process for each call of this function, so the connection setup falls into the warm-up
  // rounds and the peak memory starts from nothing.
  test::Child bridge(bin, {"mcp"}, envFor(port));
  // Negative rounds are the warm-up: n = 2500 starts at -250. The division truncates toward zero,
  // so an n below 10 has no warm-up at all. Warm-up answers are checked like the others and only
  // their times are dropped.
  for (int i = -n / 10; i < n; ++i) {
    auto t0 = Clock::now();
    bridge.write(request + "\n");
    auto line = bridge.readLine();
    auto t1 = Clock::now();
    // The comma operator makes the message and the exit one statement under the if. The comparison
    // is byte for byte, so a bridge that reformats the answer stops the run.
    if (!line || *line != answer) std::fprintf(stderr, "bridge failed\n"), std::exit(1);
    if (i >= 0) into.took.push_back(us(t1 - t0));
  }
  // Read while the bridge is still alive, since the kernel drops the memory figures when a process
  // ends. VmHWM is the peak resident size in KiB. `into` is shared by several turns, hence the
  // maximum and not an assignment.
  into.rssMiB = std::max(into.rssMiB, static_cast<double>(test::ProcStatusKiB(bridge.pid(), "VmHWM")) / 1024);
  bridge.closeStdin();
  bridge.wait();
}

// `total` calls through one bridge with `window` of them written ahead of
// their answers, against a host that holds each answer `hold` before
// sending it: whether the bridge really had them at the host at once, and
// its peak RSS.
void inFlightFigures(const std::string& name, const std::string& bin, int total, int window,
                     std::chrono::milliseconds hold) {
  // Both counters are touched from the host's handlers, which overlap by design here: `now` is the
  // calls being held at this moment, `most` the highest value it reached.
  std::atomic<int> now{0}, most{0};
  test::TestHost host([&](const test::RecordedRequest& r) {
    int n = ++now;
    // Raises `most` to n without a lock. A failed exchange reloads m, so the loop goes on only
    // while n is still larger: if handlers with 4 and 5 race and 5 is stored first, the one with 4
    // reads 5 and stops.
    for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
    }
    // The sleep lies between the increment and the decrement, so calls that are at the host
    // together are counted together.
    std::this_thread::sleep_for(hold);
    --now;
    // Cuts the id out as text, from just behind "id": up to the next comma, so `"id":17,"method"`
    // yields 17. This relies on a comma following the id, as it does in the lines built by `call`
    // below.
    size_t at = r.body.find("\"id\":");
    std::string id = at == std::string::npos ? "null" : r.body.substr(at + 5, r.body.find(',', at) - at - 5);
    return test::Answer(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":"pong"}]}})");
  });
  test::Child bridge(bin, {"mcp"}, envFor(host.port()));
  auto call = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"ping"}})" "\n";
  };
  // One flag per id, since answers may arrive in another order than the calls. It turns both an id
  // that was never sent and a second answer to the same id into a failure.
  std::vector<bool> answered(static_cast<size_t>(total), false);
  int sent = 0;
  auto t0 = Clock::now();
  // Fills the window first. After that each answer read lets one more call go, so the number
  // outstanding stays at `window` until the calls run out: with 3200 and 32, 32 go out here and
  // 3168 in the loop below.
  for (; sent < window && sent < total; ++sent) bridge.write(call(sent));
  for (int got = 0; got < total; ++got) {
    auto line = bridge.readLine(std::chrono::seconds(30));
    const std::string head = R"({"jsonrpc":"2.0","id":)";
    if (!line || line->compare(0, head.size(), head) != 0 || line->find("pong") == std::string::npos)
      std::fprintf(stderr, "%s: no answer %d of %d\n", name.c_str(), got + 1, total), std::exit(1);
    // The line is known to begin with `head`, so the digits of the id start right behind it and
    // stoul stops at the comma.
    size_t id = std::stoul(line->substr(head.size()));
    if (id >= answered.size() || answered[id]) std::fprintf(stderr, "%s: stray answer %s\n", name.c_str(), line->c_str()), std::exit(1);
    answered[id] = true;
    if (sent < total) bridge.write(call(sent++));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Taken before standard input is closed, while the process still has a status to read.
  double rss = static_cast<double>(test::ProcStatusKiB(bridge.pid(), "VmHWM")) / 1024;
  bridge.closeStdin();
  bridge.wait();
  std::printf("%s, %d in flight: %d calls, each answer held %lld ms by the host, most at once on the host %d, "
              "%.2f s, peak RSS %.2f MiB\n",
              name.c_str(), window, total, static_cast<long long>(hold.count()), most.load(), secs, rss);
}

// A raw loopback host whose threads note the moment each event leaves and
// each connection is closed by the bridge.
class LiveHost {
 public:
  // Shared by the sending and the reading side: serve sends this many events for one stream,
  // liveFigures reads as many lines, and `sent` has a slot for each.
  static constexpr int kEvents = 200;
  // The address is zeroed, so port 0 is bound and the kernel picks a free one; getsockname then
  // reads it back into the same structure. The acceptor starts last, when the socket is listening
  // and the port is known.
  LiveHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::fprintf(stderr, "listen failed\n"), std::exit(1);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Without this option a small event could wait in the kernel for earlier data to be
        // acknowledged, and that wait would show up as the bridge's delay.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu_);
        threads_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // Shutting the listening socket down makes the blocked accept fail, which ends the acceptor. It
  // is joined before the loop over threads_, because it is the thread that adds to that vector. A
  // serving thread ends only when its peer closes, so the bridges have to be gone before the host
  // is destroyed.
  ~LiveHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

  // An int does not convert implicitly to a time_point, so the braces choose the size constructor
  // and give 200 slots, not one element. Slot k is written before event k is sent, so whoever has
  // read line k finds it filled.
  std::vector<Clock::time_point> sent{kEvents};
  // Counts the "hang" requests that have arrived; the client waits for it to rise before it
  // cancels.
  std::atomic<int> hanging{0};
  std::atomic<int64_t> closedAt{0};  // steady ticks of the last hang-up

 private:
  // Reads the head up to the blank line, then as much body as Content-Length asks for, or none
  // further without that header. The buffer is local, so bytes beyond one request are not carried
  // into the next call: the peer must wait for an answer before sending again.
  static bool readRequest(int c, std::string& body) {
    std::string buf;
    char tmp[65536];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    size_t at = buf.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the digits.
    size_t want = at == std::string::npos ? 0 : std::stoul(buf.substr(at + 16));
    body = buf.substr(end + 4);
    while (body.size() < want) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      body.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where the default
  // SIGPIPE would end the whole benchmark.
  static void sendAll(int c, const std::string& s) { (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
  // One event framed as one HTTP chunk: the length in hex, the bytes, a line end. For the JSON
  // `{}` the event is 6 + 2 + 2 = 10 bytes, so the chunk starts with "a".
  static std::string chunk(const std::string& json) {
    std::string ev = "data: " + json + "\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", ev.size());
    return size + ev + "\r\n";
  }

  // Serves one connection until the peer closes it, choosing the behaviour by the quoted method
  // name found in the body: stay silent, stream events, or accept with an empty answer.
  void serve(int c) {
    std::string body;
    while (readRequest(c, body)) {
      if (body.find("\"hang\"") != std::string::npos) {
        ++hanging;
        char b;
        // No answer is sent, so this blocks until recv reports the end of the connection or an
        // error. The time is stored right after that, before any cleanup.
        while (::recv(c, &b, 1, 0) > 0) {
        }
        closedAt = Clock::now().time_since_epoch().count();
        break;
      }
      if (body.find("\"stream\"") != std::string::npos) {
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int k = 0; k < kEvents; ++k) {
          // The pause keeps events apart, so each lag is that of a single event and not of a
          // queue.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          std::string ev = chunk(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":)" +
                                 std::to_string(k) + "}}");
          // Stamped after the text is built and just before the send, so formatting is not part of
          // the lag.
          sent[static_cast<size_t>(k)] = Clock::now();
          sendAll(c, ev);
        }
        // The final answer and the zero-length chunk travel together. That chunk ends the response
        // but not the connection, which goes on to the next request.
        sendAll(c, chunk(R"({"jsonrpc":"2.0","id":1,"result":{}})") + "0\r\n\r\n");
        continue;
      }
      sendAll(c, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The host is declared outside both blocks, so each bridge has exited before the host's destructor
// waits for its serving threads.
void liveFigures(const std::string& bin) {
  LiveHost host;
  {
    test::Child bridge(bin, {"mcp"}, envFor(host.port()));
    bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"stream"})" "\n");
    std::vector<double> lag;
    for (int k = 0; k < LiveHost::kEvents; ++k) {
      auto line = bridge.readLine();
      auto at = Clock::now();
      if (!line) std::fprintf(stderr, "no event %d\n", k), std::exit(1);
      // Line k is matched with event k by position alone. Both moments come from the steady clock
      // of this one process, so they can be subtracted.
      lag.push_back(us(at - host.sent[static_cast<size_t>(k)]));
    }
    // Takes the answer that follows the 200 events, so nothing is left unread when standard input
    // closes.
    bridge.readLine();
    std::printf("event sent by the host to line read from the bridge: p50 %.1f us, p99 %.1f us (%d events)\n",
                pct(lag, 0.5), pct(lag, 0.99), LiveHost::kEvents);
    bridge.closeStdin();
    bridge.wait();
  }
  {
    test::Child bridge(bin, {"mcp"}, envFor(host.port()));
    std::vector<double> close;
    for (int i = 1; i <= 50; ++i) {
      // The counter is read before the request is written. Waiting for it to change proves that
      // the request has reached the host, so the cancel meets an open connection and not one still
      // being set up.
      int before = host.hanging;
      bridge.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"hang"})" "\n");
      while (host.hanging == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Remembered before the cancel goes out, so that any change of closedAt afterwards belongs
      // to this round.
      int64_t closedBefore = host.closedAt;
      auto t0 = Clock::now();
      bridge.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                   std::to_string(i) + "}}\n");
      while (host.closedAt == closedBefore) {
        if (Clock::now() - t0 > std::chrono::seconds(5)) std::fprintf(stderr, "no close\n"), std::exit(1);
        std::this_thread::yield();
      }
      // The host's own stamp is used, so the time this loop needs to notice the change is not
      // counted. The ticks are turned back into a duration since the clock's epoch before t0 is
      // taken off.
      close.push_back(us(Clock::duration(host.closedAt.load()) - t0.time_since_epoch()));
    }
    std::printf("cancel line written to the request's connection closed: p50 %.1f us, p99 %.1f us (50 cancels)\n",
                pct(close, 0.5), pct(close, 0.99));
    bridge.closeStdin();
    bridge.wait();
  }
}

double bigEventPeakMiB(const std::string& bin) {
  const size_t size = size_t{20} * 1024 * 1024;
  // The 64 bytes held back roughly make up for the JSON around the text, which brings the whole
  // result to within a few bytes of 20 MiB.
  std::string text(size - 64, 'x');
  std::string result = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + text + "\"}]}}";
  // Two chunks, so the event arrives in pieces as it would from a real host.
  test::TestHost host([&](auto&) {
    // The "data: " prefix is in the first chunk and the blank line in the second, so the event is
    // complete only once both have arrived.
    return test::ChunkedAnswer(200, {"data: " + result.substr(0, size / 2), result.substr(size / 2) + "\n\n"},
                               "text/event-stream");
  });
  test::Child bridge(bin, {"mcp"}, envFor(host.port()));
  bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"large"})" "\n");
  auto line = bridge.readLine(std::chrono::seconds(60));
  if (!line || *line != result) std::fprintf(stderr, "large result not relayed\n"), std::exit(1);
  double peak = static_cast<double>(test::ProcStatusKiB(bridge.pid(), "VmHWM")) / 1024;
  bridge.closeStdin();
  bridge.wait();
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bridge_bench KALVORN_BIN [messages] [BASELINE_BIN]\n");
    return 2;
  }
  int n = argc > 2 ? std::atoi(argv[2]) : 10000;
  // The first entry is the binary under test; the summary lines, the in-flight run and the live
  // figures all use index 0, and a baseline can only be index 1.
  std::vector<std::pair<std::string, std::string>> bins = {{"kalvorn mcp", argv[1]}};
  if (argc > 3) bins.emplace_back("baseline", argv[3]);
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"pong"}]}})";
  // One fixed answer serves all requests because each of them carries the id 1.
  test::TestHost host([&](auto&) { return test::Answer(200, answer); });
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping"}})";

  // Direct keep-alive client: the floor.
  transport::Client direct = transport::FromFile({host.port(), "bench"});
  // One HttpClient for the whole loop, so the connection can be reused from one request to the
  // next as the table's heading says.
  direct.HTTP = std::make_shared<transport::HttpClient>();
  transport::Headers h{{"Accept", "application/json, text/event-stream"}};
  std::vector<double> directUs;
  for (int i = -n / 10; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = direct.Post("/mcp", request, &h, std::chrono::seconds(30));
    auto t1 = Clock::now();
    if (!r || r->Body != answer) return std::fprintf(stderr, "direct client failed\n"), 1;
    if (i >= 0) directUs.push_back(us(t1 - t0));
  }
  double d50 = pct(directUs, 0.5);
  std::printf("messages: %d (sequential, one keep-alive connection each)\n", n);
  std::printf("%-22s %10s %10s %14s %12s\n", "", "p50 us", "p99 us", "added p50 us", "peak MiB");
  std::printf("%-22s %10.1f %10.1f\n", "direct client", d50, pct(directUs, 0.99));
  // Each binary in turns, a quarter of the messages a turn, so a noisy
  // moment does not land on one only; percentiles over all its turns.
  constexpr int kTurns = 4;
  std::vector<RoundTrips> runs(bins.size());
  // Integer division sets the size of a turn: 10000 messages give 2500 a turn, each with 250
  // rounds of warm-up on top, while 10 messages give 2 a turn and 8 in all.
  for (int turn = 0; turn < kTurns; ++turn)
    for (size_t b = 0; b < bins.size(); ++b)
      roundTrips(bins[b].second, host.port(), request, answer, n / kTurns, runs[b]);
  std::vector<double> p50s;
  for (size_t b = 0; b < bins.size(); ++b) {
    double p50 = pct(runs[b].took, 0.5);
    p50s.push_back(p50);
    // The third figure is the bridge's median less the direct client's, which leaves what the
    // extra process adds to a round trip.
    std::printf("%-22s %10.1f %10.1f %14.1f %12.2f\n", bins[b].first.c_str(), p50, pct(runs[b].took, 0.99),
                p50 - d50, runs[b].rssMiB);
  }
  std::printf("added latency p50: %.1f us\n", p50s[0] - d50);
  std::printf("bridge peak RSS: %.2f MiB\n", runs[0].rssMiB);
  if (bins.size() > 1)
    std::printf("against the baseline, in %d turns each: round trip p50 %.3f x (%.1f us vs %.1f us), "
                "peak RSS %.2f x (%.2f MiB vs %.2f MiB)\n",
                kTurns, p50s[0] / p50s[1], p50s[0], p50s[1], runs[0].rssMiB / runs[1].rssMiB, runs[0].rssMiB,
                runs[1].rssMiB);
  inFlightFigures(bins[0].first, bins[0].second, 3200, 32, std::chrono::milliseconds(10));
  for (const auto& [name, bin] : bins) {
    double big = bigEventPeakMiB(bin);
    std::printf("%s: a 20 MiB single-event result, peak RSS %.1f MiB (%.2f x the result)\n", name.c_str(), big,
                big / 20);
  }
  std::printf("live streams, %s:\n", bins[0].first.c_str());
  liveFigures(bins[0].second);
  return 0;
}
