// The MCP bridge: newline-delimited JSON-RPC on stdin/stdout, each message
// posted to the host's /mcp endpoint and each answer relayed as lines, live.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcpcmd/headers.h"
#include "mcpcmd/queue.h"
#include "mcpcmd/side.h"
#include "mcpcmd/sse.h"
#include "routing/routing.h"
#include "transport/transport.h"

namespace kalvorn::mcpcmd {

inline constexpr std::string_view kLogPrefix = "[kalvorn mcp] ";
inline constexpr size_t kInitialLineBuffer = size_t{64} * 1024;
inline constexpr size_t kMaxLine = size_t{4} * 1024 * 1024;
inline constexpr std::string_view kAccept = "application/json, text/event-stream";
inline constexpr int64_t kErrorCode = -32000;
inline constexpr std::string_view kFixedReply =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"internal error"}})";

// Writes whole lines to a descriptor. The first failure sticks: nothing more
// is written and the bridge stops, so no request runs with its answer lost.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  bool Write(std::string_view s);
  bool Failed() const { return err_ != 0; }
  int Errno() const { return err_; }

 private:
  int fd_;
  int err_ = 0;
};

// Reads lines of at most kMaxLine bytes (line feed included), growing its
// buffer from kInitialLineBuffer only as long lines demand.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) { buf_.resize(kInitialLineBuffer); }
  // The next line without its line feed and one trailing CR; none at the end
  // of input or on an error (see Err()). Valid until the next call. Waits.
  std::optional<std::string_view> Next();
  // The next complete line already read (or the last one, at the end),
  // without waiting; none when more must be read first.
  std::optional<std::string_view> Take();
  // Makes room and reads once through `read` (a read(2)-like call): false
  // when nothing came because the input would block.
  using ReadFn = std::function<std::ptrdiff_t(char*, size_t, int*)>;
  bool Fill(const ReadFn& read);
  bool Ended() const { return eof_ || err_.has_value(); }
  const std::optional<Error>& Err() const { return err_; }
  size_t Capacity() const { return buf_.size(); }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

using ClientFactory = std::function<Result<transport::Client>()>;
using ClientRef = std::shared_ptr<const transport::Client>;

struct Proxy;

// One message on its way to the host, and what came back so far.
struct Call final : transport::Sink, EventSplitter::Handler, std::enable_shared_from_this<Call> {
  enum class Role {
    Ordinary,  // from the queue: its answer is relayed
    Side,      // the client's answer to the host, or a cancel: nothing relayed
    Listen,    // a listen stream: relayed live, no silence limit
    Standing,  // the session's own stream, opened with a GET: relayed live, owes no reply
  };
  Call(Proxy* p, Message m, Role r);

  Proxy* proxy;
  Message msg;
  Role role;

  ClientRef used;  // the settings of the attempt under way
  std::unique_ptr<transport::Exchange> ex;
  std::chrono::steady_clock::time_point retryUntil{};  // refused connections are retried until then
  std::optional<std::chrono::steady_clock::time_point> retryAt;
  bool refreshed = false;  // settings read again after a 401
  std::string sentSession;  // the session id the attempt carried
  bool replayed = false;    // the session was set up again for it once
  // A replay step of the session's set-up resumes this call when it ends.
  std::weak_ptr<Call> resume;
  // Set while the call's stream is taken up again with a GET from this event id.
  std::string resumeFrom;
  std::optional<std::string> firstRefusal;  // the 401's body, kept while the refreshed attempt runs

  int status = 0;
  bool stream = false;
  std::string errBody;  // a failed answer's body, up to kErrBodyKeep bytes
  bool errCut = false;  // and more came
  Bytes body;           // a plain answer
  EventSplitter splitter;
  bool wrote = false;    // some line was written for it
  bool replied = false;  // its own reply was written
  bool done = false;

  bool isRequest() const { return msg.kind == Message::Kind::Request; }
  Result<void> OnHead(int status, std::string_view contentType, std::string_view session) override;
  Result<void> OnBody(std::string_view bytes) override;
  Result<void> OnEvent(std::string_view data) override;
};

struct Proxy {
  Output* out = nullptr;
  ClientFactory newClient;
  ClientRef cachedClient;
  transport::Headers headers;
  // The same as lines, made at the first post; none when they cannot go
  // that way (the map is sent as it is then, and refused as it was).
  std::optional<std::string> sharedLines;
  bool sharedLinesMade = false;
  int logFd = 2;
  std::string scratch;  // reused for every output line

  Queue queue;
  std::shared_ptr<Call> current;  // the ordinary message under way
  SidePaths side;
  std::vector<json::Member> members;  // scratch for Classify
  std::string negotiated;  // the protocol version the host named in its initialize result
  std::string sessionId;   // the host's session, when it keeps one
  ToolHeaders tools;       // tool arguments the host wants as headers
  // The client's own set-up, replayed when the host lost the session.
  std::string initLine, initializedLine;
  // The session's standing stream, while one is open.
  std::weak_ptr<Call> standing;

  // Sorts one line from the client: answered at once beside the queue, or
  // queued for its turn.
  void Handle(std::string_view line);
  // Starts the next queued message when none is under way.
  void startNext();

  Result<ClientRef> client();
  Result<ClientRef> refreshClient();
  // Starts a call on the current settings, read again after a 401 that
  // fresh settings may cure.
  void forwardWithRefresh(Call& c);
  // One attempt; a refused connection is tried again for a short while.
  void postWithRetry(Call& c);
  // Runs a call's exchange as far as it goes without waiting.
  void advance(Call& c);
  // Ends a call: on success when its answer is complete, else with `err`.
  void complete(Call& c);
  void failed(Call& c, const Error& err);
  // A stream that ended before its reply, after events with ids: take it up
  // again after the delay the host asked for. False when it cannot be.
  bool resumeStream(Call& c);
  // Closes a call's connection at once and writes nothing more for it.
  static void abandon(Call& c);
  // The host answered 404 to a call that carried the session: set it up
  // again with the client's own messages, unseen, then send the call again.
  void replaySession(Call& c);
  // A step of that set-up ended: the next one, or the call itself.
  void resumeAfter(Call& step);
  void postBeside(std::shared_ptr<Call> c);
  // Ends the host's session, if it keeps one: best effort, briefly.
  void endSession();
  // Opens the stream on which a host that keeps sessions sends what belongs
  // to no request, in place of one left from an earlier session.
  void openStanding();

  // The loop: reads stdin all the time and drives every call until the end
  // of input and of the work it brought.
  int Run(int inFd);

  // Learns from a reply the bridge relays: the protocol version of an
  // initialize result, the header annotations of a tools/list result.
  void learnFrom(const Call& c, std::string_view reply);
  void writeRaw(std::string_view msg);
  void writeError(std::string_view id, int64_t code, std::string_view message);
  void logLine(std::string_view msg) const;
};

bool isConnectRefused(const Error& e);
std::optional<std::string> extractRequestID(std::string_view line);
// A JSON-RPC request: an object with a method (an id is checked apart).
bool isRequest(std::string_view line);
std::string truncate(std::string_view s);
transport::Headers requestHeaders(const routing::Routing& r);

// Appends the one-line form of a message: compact JSON when it is JSON,
// else the bytes with CR and LF turned into blanks.
void frameLine(std::string& out, std::string_view msg);

int Run(std::span<const std::string> args, std::string_view version);
// The same with chosen descriptors, for tests.
int RunOn(int inFd, int outFd, int errFd);

}  // namespace kalvorn::mcpcmd
