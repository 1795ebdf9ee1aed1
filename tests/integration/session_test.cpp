// A host that keeps sessions, and the ways the bridge can lose one: a host
// that restarted or forgot, several calls failing together, a session that
// cannot be set up at all, a standing stream that ends, a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/child.h"
#include "support/process.h"
#include "support/test_host.h"
#include "support/text.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

using namespace kalvorn::test;
using namespace std::chrono_literals;

namespace {

// A top-level member of a compact JSON-RPC line as written ("" when absent):
// enough for the lines these tests write.
std::string field(const std::string& body, const std::string& key) {
  size_t at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (at < body.size() && body[at] == '"') return body.substr(at, body.find('"', at + 1) - at + 1);
  return body.substr(at, body.find_first_of(",}", at) - at);
}

// A scripted host that keeps sessions: each initialize makes a new one
// ("s-1", "s-2", ...) and any other request must carry a live one.
class SessionHost {
 public:
  // How a request that carries an unknown session is answered.
  enum class Lost {
    NotFound,        // 404, with a JSON-RPC error for no request
    BadRequestText,  // 400 text/plain, as older hosts answer
    BadRequestJson,  // 400, a JSON-RPC error without an id
    ErrorForItsId,   // 400, a JSON-RPC error for the request's own id
  };
  // The answer to the n-th standing-stream GET (1-based) on a live session.
  using Standing = std::function<Reply(int n)>;

  SessionHost() : host_([this](const RecordedRequest& r) { return answer(r); }) {}

  uint16_t port() const { return host_.port(); }
  std::vector<RecordedRequest> requests() const { return host_.requests(); }
  std::map<std::string, std::string> env(const std::string& home) const {
    return {{"HOME", home}, {"KALVORN_API_PORT", std::to_string(port())}, {"KALVORN_API_TOKEN", "t"}};
  }

  // As a restart does: every session is gone.
  void forget() {
    std::lock_guard lock(mu_);
    live_.clear();
  }
  void setLost(Lost l) {
    std::lock_guard lock(mu_);
    lost_ = l;
  }
  // Treat every session as lost, even the one just made.
  void setRejectAll(bool on) {
    std::lock_guard lock(mu_);
    rejectAll_ = on;
  }
  void setInitializeDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    initDelay_ = d;
  }
  void setStanding(Standing s) {
    std::lock_guard lock(mu_);
    standing_ = std::move(s);
  }
  // Answer initialize on an event stream that stays open after the reply.
  void setInitializeStream(bool on) {
    std::lock_guard lock(mu_);
    initStream_ = on;
  }

  int created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  // The session of every DELETE, in order.
  std::vector<std::string> deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  // Sessions made and not ended (forgotten ones are not counted).
  std::set<std::string> alive() const {
    std::lock_guard lock(mu_);
    return live_;
  }

  // The session each POST whose body has `part` carried, in arrival order.
  std::vector<std::string> postsWith(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& q : requests())
      if (q.method == "POST" && has(q.body, part)) out.push_back(q.header("Mcp-Session-Id"));
    return out;
  }
  int gets() const {
    auto reqs = requests();
    return static_cast<int>(std::count_if(reqs.begin(), reqs.end(), [](const auto& q) { return q.method == "GET"; }));
  }

 private:
  Reply answer(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    const std::string session = r.header("Mcp-Session-Id");
    const std::string method = field(r.body, "method"), id = field(r.body, "id");
    if (r.method == "POST" && method == "\"initialize\"") {
      std::string made = "s-" + std::to_string(++created_);
      live_.insert(made);
      const std::string result = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocolVersion":"2025-06-18"}})";
      if (initStream_) {
        Reply a;
        a.then("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nMcp-Session-Id: " + made + "\r\n\r\ndata: " +
               result + "\n\n");
        a.repeat = ": still here\n\n";
        a.repeatGap = 200ms;
        return a;
      }
      Reply a = Answer(200, result, "application/json", "Mcp-Session-Id: " + made + "\r\n");
      a.pieces.front().first = initDelay_;
      return a;
    }
    if (session.empty()) return Answer(400, "Bad Request: No valid session ID provided", "text/plain");
    if (r.method == "DELETE") {
      deleted_.push_back(session);
      return Answer(live_.erase(session) > 0 ? 200 : 404, "", "");
    }
    if (rejectAll_ || !live_.contains(session)) return lostAnswer(id);
    if (r.method == "GET") return standing_ ? standing_(++standingGets_) : Answer(405, "", "");
    if (method.empty() || id.empty()) return Answer(202, "", "");  // a response or a notification
    if (method == "\"large\"")
      return Answer(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"data":")" + std::string(kLarge, 'x') + "\"}}");
    return Answer(200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"session":")" + session + "\"}}");
  }

  // Many times what a pipe holds.
  static constexpr size_t kLarge = size_t{4} * 1024 * 1024;

  Reply lostAnswer(const std::string& id) const {
    switch (lost_) {
      case Lost::NotFound:
        return Answer(404, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})");
      case Lost::BadRequestText:
        return Answer(400, "Bad Request: No valid session ID provided", "text/plain");
      case Lost::ErrorForItsId:
        if (!id.empty())
          return Answer(400, R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32602,"message":"bad"}})");
        [[fallthrough]];
      case Lost::BadRequestJson:
        break;
    }
    return Answer(400,
                  R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})");
  }

  mutable std::mutex mu_;
  std::set<std::string> live_;
  std::vector<std::string> deleted_;
  int created_ = 0, standingGets_ = 0;
  Lost lost_ = Lost::NotFound;
  bool rejectAll_ = false, initStream_ = false;
  std::chrono::milliseconds initDelay_{0};
  Standing standing_;
  TestHost host_;  // last: its threads stop before the state above goes
};

const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
std::string pong(const std::string& id, const std::string& session) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"session":")" + session + "\"}}";
}
std::string hostError(const std::string& id, int status) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32000,"message":"Kalvorn /mcp returned )" +
         std::to_string(status) + "\"}}";
}

// The client's set-up, done: once a ping after it is answered, the
// initialized notification was answered too (the queue goes in order).
void startSession(Child& b) {
  b.write(kInit + "\n" + kInitialized + "\n" + ping("\"ready\"") + "\n");
  EXPECT_TRUE(has(b.readLine().value_or(""), "\"id\":1"));
  EXPECT_EQ(b.readLine(), pong("\"ready\"", "s-1"));
}

// Polls until `done` holds, for a generous while; whether it held.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

}  // namespace

// The client cancels the request the session is being set up again for:
// the set-up still finishes, so the next request finds a whole session.
TEST(Session, ACancelDuringTheSetUpLetsItFinish) {
  TempDir home;
  SessionHost host;
  Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()));
  startSession(b);
  host.forget();
  host.setInitializeDelay(1500ms);
  const std::string call = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"t","arguments":{}}})";
  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})";
  b.write(call + "\n");
  std::this_thread::sleep_for(300ms);  // while the set-up waits for its initialize
  b.write(cancel + "\n" + ping("6") + "\n");
  EXPECT_EQ(b.readLine(), pong("6", "s-2"));
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0) << b.stderrText();
  EXPECT_EQ(b.readLine(200ms), std::nullopt);  // nothing for the cancelled request
  EXPECT_EQ(host.postsWith("\"initialize\"").size(), 2u);
  EXPECT_EQ(host.postsWith("notifications/initialized"), (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_EQ(host.postsWith("\"tools/call\""), (std::vector<std::string>{"s-1"}));  // not sent again once cancelled
  EXPECT_EQ(host.created(), 2);
}

// The set-up's initialize answered on a stream the host keeps open: its
// reply is what the set-up waits for, not the end of the stream.
TEST(Session, ASetUpGoesOnOnceItsInitializeIsAnsweredOnAStreamKeptOpen) {
  TempDir home;
  SessionHost host;
  Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()));
  startSession(b);
  host.forget();
  host.setInitializeStream(true);
  b.write(ping("2") + "\n");
  EXPECT_EQ(b.readLine(), pong("2", "s-2"));
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0) << b.stderrText();
  EXPECT_EQ(host.postsWith("notifications/initialized"), (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_EQ(host.postsWith("\"ping\""), (std::vector<std::string>{"s-1", "s-1", "s-2"}));
}

// A response and a request lose the session together: one set-up serves
// both, and the one session it made is the one ended.
TEST(Session, TwoCallsThatLoseTheSessionTogetherShareOneSetUp) {
  TempDir home;
  SessionHost host;
  Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()));
  startSession(b);
  host.forget();
  const std::string response = R"({"jsonrpc":"2.0","id":"r1","result":{}})";
  b.write(response + "\n" + ping("3") + "\n");
  EXPECT_EQ(b.readLine(), pong("3", "s-2"));
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0) << b.stderrText();
  EXPECT_EQ(host.created(), 2);
  auto r1 = host.postsWith("\"r1\"");
  EXPECT_TRUE(!r1.empty() && r1.back() == "s-2") << testing::PrintToString(r1);
  EXPECT_TRUE(eventually([&] { return !host.deleted().empty(); }));
  EXPECT_EQ(host.deleted(), (std::vector<std::string>{"s-2"}));
  EXPECT_EQ(host.alive(), std::set<std::string>{});  // no session left behind
}

// More responses lose the session at once than may be posted at once.
TEST(Session, ManyResponsesThatLoseTheSessionAllArrive) {
  TempDir home;
  SessionHost host;
  Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()));
  startSession(b);
  host.forget();
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += R"({"jsonrpc":"2.0","id":"r)" + std::to_string(i) + R"(","result":{}})" + '\n';
  b.write(lines);
  b.closeStdin();
  EXPECT_EQ(b.wait(20s), 0) << b.stderrText();
  std::vector<std::string> missed;  // not received on the new session
  for (int i = 0; i < 20; ++i) {
    auto sent = host.postsWith(R"("id":"r)" + std::to_string(i) + "\",");
    if (sent.empty() || sent.back() != "s-2") missed.push_back("r" + std::to_string(i));
  }
  EXPECT_EQ(missed, std::vector<std::string>{});
  EXPECT_EQ(host.created(), 2);
}

// A host that takes no session it made: the set-up is tried once for the
// request, never from inside the set-up itself, and the failure is relayed.
TEST(Session, ASessionThatCannotBeSetUpEndsInOneError) {
  const struct {
    const char* name;
    SessionHost::Lost lost;
    int status;
  } cases[] = {
      {"404", SessionHost::Lost::NotFound, 404},
      {"400 text", SessionHost::Lost::BadRequestText, 400},
      {"400 json", SessionHost::Lost::BadRequestJson, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    SessionHost host;
    host.setLost(c.lost);
    host.setRejectAll(true);
    Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()));
    b.write(kInit + "\n" + kInitialized + "\n" + ping("2") + "\n");
    b.closeStdin();
    EXPECT_TRUE(has(b.readLine().value_or(""), "\"id\":1"));
    EXPECT_EQ(b.readLine(), hostError("2", c.status));
    EXPECT_EQ(b.wait(), 0) << b.stderrText();
    EXPECT_EQ(b.readLine(200ms), std::nullopt);
    EXPECT_LE(host.postsWith("\"initialize\"").size(), 3u);  // the first, and at most one set-up per message
    EXPECT_LE(host.postsWith(ping("2")).size(), 2u);
  }
}

// A host restarted without the session, answering as hosts of each kind do:
// a 400 that names no request means the session is gone, as a 404 does; a
// 400 that is the request's own error is its answer.
TEST(Session, ARestartedHostsBadRequestIsToldFromTheRequestsOwnError) {
  const struct {
    const char* name;
    SessionHost::Lost lost;
    std::string line;  // what the client gets for the ping
    int sessions;
  } cases[] = {
      {"400 text", SessionHost::Lost::BadRequestText, pong("2", "s-2"), 2},
      {"400 json", SessionHost::Lost::BadRequestJson, pong("2", "s-2"), 2},
      {"400 its own error", SessionHost::Lost::ErrorForItsId,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad"}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    SessionHost host;
    host.setLost(c.lost);
    Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()));
    startSession(b);
    host.forget();
    b.write(ping("2") + "\n");
    EXPECT_EQ(b.readLine(), c.line);
    b.closeStdin();
    EXPECT_EQ(b.wait(), 0) << b.stderrText();
    EXPECT_EQ(b.readLine(200ms), std::nullopt);
    EXPECT_EQ(host.created(), c.sessions);
    EXPECT_EQ(host.postsWith(ping("2")).size(), static_cast<size_t>(c.sessions));  // sent once more, or once
  }
}

// A standing stream the host ends before any event is opened again.
TEST(Session, AStandingStreamEndedBeforeAnyEventIsOpenedAgain) {
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  TempDir home;
  SessionHost host;
  host.setStanding([&](int n) {
    if (n == 1) return Answer(200, "", "text/event-stream");
    Reply open = CloseDelimitedAnswer(200, "data: " + changed + "\n\n", "text/event-stream");
    open.repeat = ": still here\n\n";  // and stays open
    open.repeatGap = 200ms;
    return open;
  });
  Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()));
  b.write(kInit + "\n" + kInitialized + "\n");
  EXPECT_TRUE(has(b.readLine().value_or(""), "\"id\":1"));
  EXPECT_EQ(b.readLine(), changed);
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0) << b.stderrText();
}

// One the host always ends at once is not opened again without end: the
// count is a bound, so a slow machine only makes it smaller.
TEST(Session, AStandingStreamThatKeepsEndingIsOpenedAgainSparingly) {
  TempDir home;
  SessionHost host;
  host.setStanding([](int) { return Answer(200, "", "text/event-stream"); });
  Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()));
  b.write(kInit + "\n" + kInitialized + "\n");
  EXPECT_TRUE(has(b.readLine().value_or(""), "\"id\":1"));
  std::this_thread::sleep_for(3s);
  EXPECT_LE(host.gets(), 6);
  b.closeStdin();
  EXPECT_EQ(b.wait(), 0) << b.stderrText();
}

#if !defined(_WIN32)
// Stopped by a signal with its input still open, the bridge still ends the
// session, then dies of that signal as its parent expects.
TEST(Session, ASignalEndsTheSessionBeforeTheBridgeDies) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir home;
    SessionHost host;
    Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()));
    b.write(kInit + "\n" + kInitialized + "\n");
    EXPECT_TRUE(has(b.readLine().value_or(""), "\"id\":1"));
    ASSERT_EQ(kill(b.pid(), sig), 0);
    EXPECT_EQ(b.wait(), 128 + sig) << b.stderrText();
    EXPECT_TRUE(eventually([&] { return !host.deleted().empty(); }));
    EXPECT_EQ(host.deleted(), (std::vector<std::string>{"s-1"}));
  }
}

// The same while a large reply is being written to a client that stopped
// reading: the signal cuts the write short, whether stdout blocks or is a
// non-blocking pipe that is full.
TEST(Session, ASignalCutsShortAReplyTheClientDoesNotRead) {
  for (int flags : {0, Child::kNonBlockingStdout}) {
    SCOPED_TRACE(flags);
    TempDir home;
    SessionHost host;
    Child b(KALVORN_BIN, {"mcp"}, host.env(home.path()), "", flags);
    startSession(b);
    b.stallStdout();
    b.write(R"({"jsonrpc":"2.0","id":2,"method":"large"})" "\n");
    // Some of the reply is in the pipe: the rest cannot follow.
    ASSERT_TRUE(eventually([&] { return b.unreadStdout() > 0; }));
    ASSERT_EQ(kill(b.pid(), SIGTERM), 0);
    // Room for a loaded machine: what counts is that it ends.
    EXPECT_EQ(b.wait(20s), 128 + SIGTERM) << b.stderrText();
    EXPECT_EQ(host.deleted(), (std::vector<std::string>{"s-1"}));
  }
}
#endif
