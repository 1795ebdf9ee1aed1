// The HTTP side: a loopback listener, one thread per connection, bearer
// authentication, and the token and port changes that exercise the
// companion's refresh paths.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "calls.h"
#include "mcp_server.h"
#include "runtime_file.h"

namespace kalvorn::devhost {

// Writes one line to stdout and flushes it; safe from any thread.
void Say(std::string_view line);

struct Replay;

class Host {
 public:
  struct Options {
    uint16_t port = 0;
    std::string token;
    std::optional<RuntimeFile> runtimeFile;  // none: publish nothing
    // The ways of the 2025 revisions, for clients that must cope with them:
    // sessions set up by initialize, and event streams that end after their
    // first message, to be resumed with GET and Last-Event-ID.
    bool sessions = false;
    bool resumableStreams = false;
    // k2025 keeps sessions whatever `sessions` says, and serves their
    // standing streams; k2026 must come without sessions or resuming.
    Era era = Era::kBoth;
  };

  // Listens and publishes; an error says why it could not.
  static std::expected<std::unique_ptr<Host>, std::string> Start(Options opt);
  // Stops, cuts every open connection and waits for their threads.
  ~Host();

  uint16_t port() const;
  std::string token() const;
  const RuntimeFile* runtimeFile() const { return opt_.runtimeFile ? &*opt_.runtimeFile : nullptr; }

  // Each prints a line and says whether it worked; a failure leaves the old
  // token or port in place.
  bool RotateToken();
  // Listens on a new port, closes the old listener and ends the connections
  // it accepted once their current request is answered.
  bool MovePort();
  // Forgets every session, as a restart would; prints how many.
  int ForgetSessions();
  // Stops listening, removes the runtime file and ends the live answers
  // (slow calls, questions, listen streams); idempotent.
  void Stop();

 private:
  struct Listener;
  explicit Host(Options opt);
  std::expected<void, std::string> publish();
  std::expected<std::unique_ptr<Listener>, std::string> listen(uint16_t port, uint64_t generation);
  void closeListener(std::unique_ptr<Listener> l);
  void acceptLoop(Listener* l, uint64_t generation);
  void serve(int fd);
  bool authorized(std::string_view header) const;
  std::string OpenSession(std::string version);  // empty when no id could be made
  // The session's protocol version; nothing when there is no such session.
  std::optional<std::string> SessionVersion(std::string_view id) const;
  void EndSession(std::string_view id);
  std::shared_ptr<Replay> NewReplay();
  std::shared_ptr<Replay> FindReplay(std::string_view id) const;
  // The work is done; an early-ended stream stays for its resume.
  void FinishReplay(const std::shared_ptr<Replay>& r, bool keep);

  Options opt_;
  std::mutex lifecycleMu_;  // one rotation, move or stop at a time
  std::unique_ptr<Listener> listener_;
  bool stopped_ = false;
  mutable std::mutex stateMu_;
  std::string token_;
  uint16_t port_ = 0;
  uint64_t generation_ = 0;
  std::map<int, uint64_t> connections_;  // fd -> generation of its listener
  int liveAnswers_ = 0;                   // being sent; a stop lets them finish
  std::condition_variable connectionsGone_;  // also: liveAnswers_ fell
  Calls calls_;
  std::map<std::string, std::string> sessions_;  // id -> its protocol version; under stateMu_
  // Streams that ended early, by id: what their work sent, for a resume.
  std::map<std::string, std::shared_ptr<Replay>> replays_;  // under stateMu_
  uint64_t streams_ = 0;                                           // under stateMu_

  friend class Connection;
};

}  // namespace kalvorn::devhost
