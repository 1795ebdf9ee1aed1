// A scripted HTTP/1.1 host on 127.0.0.1 for tests. It records every request
// as it arrived on the wire and answers with whatever bytes a test scripts,
// including broken, slow, truncated or missing answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kalvorn::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // wire order and spelling
  std::string body;
  int connection = 0;  // 1-based index of the connection it came on

  // First value of a header, names compared without case; "" when absent.
  std::string header(std::string_view name) const;
  int headerCount(std::string_view name) const;
};

struct Reply {
  // Pieces written in order, each after its delay.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  bool close = false;  // close the connection after the last piece
  bool reset = false;  // the same, but with a reset rather than an orderly close
  bool hang = false;   // send nothing and keep the connection open until the host stops
  // After the pieces, sent again and again, `repeatGap` apart, until the
  // client goes away or the host stops: a peer that never finishes.
  std::string repeat;
  std::chrono::milliseconds repeatGap{0};

  Reply& then(std::string bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    pieces.emplace_back(delay, std::move(bytes));
    return *this;
  }
};

// A complete answer with Content-Length, plus any extra raw header lines.
Reply Answer(int status, const std::string& body, const std::string& contentType = "application/json",
             const std::string& extraHeaders = "");
// The same body sent chunked, one chunk per piece of `chunks`.
Reply ChunkedAnswer(int status, const std::vector<std::string>& chunks, const std::string& contentType);
// A body delimited by closing the connection (no length, no chunking).
Reply CloseDelimitedAnswer(int status, const std::string& body, const std::string& contentType);

// The requests but the bridge's probe of the host's era (its own
// server/discover), which a host of the older revisions turns down and
// which changes nothing of what follows it.
std::vector<RecordedRequest> WithoutProbe(std::vector<RecordedRequest> requests);

// A loopback port that nothing listens on right now (bound, then released).
uint16_t UnusedLoopbackPort();

class TestHost {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1:port (0: any free port).
  explicit TestHost(Handler handler, uint16_t port = 0);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  uint16_t port() const { return port_; }
  std::vector<RecordedRequest> requests() const;
  int connections() const { return connections_.load(); }
  // Closes every connection that is waiting for its next request.
  void closeIdleConnections();
  void setHandler(Handler h);
  // From now on connections are accepted and never read, with a receive
  // buffer as small as the system allows: a large request stays half
  // written. Call before the client connects.
  void neverRead();

 private:
  using Sock = std::intptr_t;  // a descriptor, or a Winsock SOCKET
  void acceptLoop();
  void serve(Sock fd, int index);
  long receive(Sock fd, char* buf, size_t n);
  bool sleepFor(std::chrono::milliseconds d);  // false when the host stops

  Handler handler_;
  Sock listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> neverRead_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::set<Sock> idleFds_;
  std::set<Sock> openFds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kalvorn::test
