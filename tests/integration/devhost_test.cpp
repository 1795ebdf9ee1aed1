// Runs the development host as a process and talks to it over raw HTTP, so
// what is checked is what goes over the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/process.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace kalvorn::test;

namespace {

// A default-constructed reply is the failure value: post(), read() and readHead() hand it back
// when the request cannot be sent, a wait runs out or the body stops part way. Status 0 matches no
// HTTP status, so an ordinary EXPECT_EQ on the status also reports a lost connection.
struct HttpReply {
  int status = 0;  // 0: no answer came
  // Filled by readHead(), which lower-cases the names, so lookups must use lower case too. When a
  // header comes twice the later value replaces the earlier one.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Kept beside `body`, which is the same bytes joined, because several tests check how the host
  // splits its events over chunks and not just what they add up to.
  std::vector<std::string> chunks;  // the body's chunks when it came chunked
  // A missing header reads as an empty string, the same as a header with no value. The checks that
  // no session id was given out rest on this.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // The third argument turns exceptions off: an empty or malformed body gives a discarded value,
  // which is neither an object nor equal to an expected answer. That lets a test parse before it
  // has looked at the status, as the table tests do with empty 202 bodies.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// One client connection; every wait is bounded so no test can hang.
class Conn {
 public:
  // Connects to loopback and only records whether that worked, since some tests expect the port to
  // be closed and ask connected(). SOCK_CLOEXEC keeps the socket out of programs executed later; a
  // copy held there would keep the connection open after hangUp().
  explicit Conn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The guard covers both a socket that was never made and one that hangUp() has already closed.
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  // A short write counts as failure, because the rest of the request is not sent afterwards.
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
  // the whole test program. The `::` is needed to reach the system call and not this method.
  bool send(const std::string& raw) { return ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) == ssize_t(raw.size()); }

  // One full exchange. Despite the name it also sends GET and DELETE through `method`. `extra` is
  // raw header text, so each header in it must bring its own line ending.
  HttpReply post(const std::string& path, const std::string& body, const std::string& auth,
                 const std::string& extra = "", const std::string& method = "POST") {
    if (!request(path, body, auth, extra, method)) return {};
    return read();
  }

  // Sends a request without waiting for its answer.
  bool request(const std::string& path, const std::string& body, const std::string& auth,
               const std::string& extra = "", const std::string& method = "POST") {
    // The request is assembled by hand so that tests control exactly which headers go out. An
    // empty `auth` leaves the Authorization header out altogether, which is a different case from
    // sending a wrong one.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    // `extra` is placed directly before Content-Length, so text without a final "\r\n" would
    // swallow that header into its last line. The length is written for empty bodies as well,
    // which tells the host where a GET or DELETE ends on a kept-alive connection.
    req += extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return send(req);
  }

  // Takes exactly one answer out of buf_ and leaves whatever follows, so the next read() on the
  // same connection starts at a message boundary. It returns only when the body is complete; for a
  // stream that stays open use readHead() and nextChunk() instead.
  HttpReply read() {
    HttpReply r = readHead();
    if (r.status == 0) return r;
    if (r.header("transfer-encoding") == "chunked") {
      for (;;) {
        Chunk c = nextChunk();
        if (c.what == Chunk::kEnd) break;
        // A stream that breaks off loses the chunks gathered so far and reports status 0, so a
        // test cannot mistake a truncated body for a short one.
        if (c.what == Chunk::kNone) return HttpReply{};
        r.chunks.push_back(c.data);
        r.body += c.data;
      }
    } else {
      // With neither chunking nor a Content-Length the body is taken as empty: n is 0 and need(0)
      // succeeds without touching the socket. An answer whose end is marked only by closing the
      // connection would therefore read as empty.
      size_t n = r.headers.count("content-length") ? std::stoul(r.header("content-length")) : 0;
      if (!need(n)) return HttpReply{};
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    return r;
  }

  // The status and headers of the next answer; a chunked body then comes
  // through nextChunk().
  HttpReply readHead() {
    HttpReply r;
    // Reads until the blank line that ends the head is in the buffer. If the wait fails first, `r`
    // goes back untouched with status 0 and the partial head stays in buf_.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    std::istringstream head(buf_.substr(0, end));
    // The search hit the line ending of the last header plus the empty line, so four bytes are
    // dropped with the head. What remains in buf_ is the start of the body, which may have arrived
    // in the same recv.
    buf_.erase(0, end + 4);
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the protocol and its space take positions 0 to 8, so three characters
    // from position 9 are "200".
    int status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
      // getline splits at '\n' and leaves the '\r' on. The last header has none, because the head
      // was cut just before its line ending, hence the test before removing it.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // Skips the blanks after the colon: for "Content-Type: text/plain" the colon is at 12, the
      // value starts at 14, and it is stored under "content-type".
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    r.status = status;
    return r;
  }

  // The three outcomes are kept apart because a stream that ends properly and one that goes silent
  // are different results for a test. `data` is empty for kEnd and kNone.
  struct Chunk {
    enum What { kData, kEnd, kNone } what;  // kEnd: the last chunk; kNone: nothing came, or the connection ended
    std::string data;
  };
  // Decodes one chunk: a hexadecimal size line, that many bytes, and a closing line ending. For
  // "1a\r\n" eol is 2 and the size 26, so 2 + 2 + 26 + 2 = 32 bytes must be there. The closing
  // "0\r\n\r\n" needs 1 + 2 + 0 + 2 = 5 and gives kEnd; removing all five leaves the connection
  // ready for the next answer. Trailing headers after the last chunk are not handled.
  Chunk nextChunk() {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos)
      if (!fill()) return {Chunk::kNone, ""};
    size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
    if (!need(eol + 2 + size + 2)) return {Chunk::kNone, ""};
    Chunk c{size == 0 ? Chunk::kEnd : Chunk::kData, buf_.substr(eol + 2, size)};
    buf_.erase(0, eol + 2 + size + 2);
    return c;
  }

  // Closes at once, as a client that gives up does.
  void hangUp() {
    // fd_ is reset so that the destructor does not close the number a second time; by then it
    // could belong to another connection of the test.
    close(fd_);
    fd_ = -1;
  }

  // True when the peer closes the connection (rather than nothing happening).
  bool closedByPeer() {
    // Discards whatever still arrives until fill() fails, then uses eof_ to tell why it failed. A
    // quiet but open connection costs the full ten-second wait before this returns false. A reset
    // counts as closed, the same as an orderly end.
    while (fill()) {
    }
    return eof_;
  }

 private:
  // The one place that reads the socket, so its time limit bounds every wait of the class. The ten
  // seconds apply to each arrival of bytes and not to a whole answer: a stream that keeps sending
  // can be read for longer, while one that stays silent for ten seconds ends the read.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    // Zero is a timeout and a negative value an error. Neither sets eof_, which is what lets
    // closedByPeer() tell silence from a closed connection.
    if (poll(&p, 1, 10000) <= 0) return false;
    char b[65536];
    ssize_t n = recv(fd_, b, sizeof b, 0);
    // recv gives 0 when the peer has closed in an orderly way and a negative value on an error
    // such as a reset; both mean nothing more will come.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, size_t(n));
    return true;
  }
  // `n` is the total wanted from the front of buf_, not an amount to add, so bytes that arrived
  // earlier count. A failure keeps what has been read.
  bool need(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  // Bytes received but not yet handed out. Between calls it starts at a message or chunk boundary,
  // which readHead(), read() and nextChunk() keep up by erasing exactly what they used. Reading a
  // chunk before the head has been taken would break that.
  std::string buf_;
};

// Ends in a line ending so that it can stand in front of further headers. The host picks between a
// JSON answer and an event stream from this header; tests that want the JSON-only behaviour send
// an Accept of their own.
constexpr const char* kAcceptBoth = "Accept: application/json, text/event-stream\r\n";

// Null params are left out of the message rather than sent as null. `id` is Json because ids may
// be numbers or strings, and the host has to give back the same type.
std::string rpc(const Json& id, const std::string& method, const Json& params = nullptr) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m.dump();
}

// `meta` travels inside params as "_meta", which is where a progress token goes, and for the
// 2026-07-28 revision also the protocol version, the client's capabilities and the log level.
std::string toolCall(const Json& id, const std::string& name, const Json& args, const Json& meta = nullptr) {
  Json p = {{"name", name}, {"arguments", args}};
  if (!meta.is_null()) p["_meta"] = meta;
  return rpc(id, "tools/call", p);
}

// The JSON of each server-sent event, or a note of what is wrong with it.
std::vector<Json> eventData(const std::string& stream) {
  // Splits at the blank line after each event and parses what follows the first "data: ". Events
  // without that text, such as a keep-alive comment or a bare "data:" line, give a plain string in
  // place of a message. Tests that expect those compare the raw chunk instead.
  std::vector<Json> out;
  size_t pos = 0, end;
  while ((end = stream.find("\n\n", pos)) != std::string::npos) {
    std::string ev = stream.substr(pos, end - pos);
    pos = end + 2;
    auto d = ev.find("data: ");
    out.push_back(d == std::string::npos ? Json("no data line") : Json::parse(ev.substr(d + 6), nullptr, false));
  }
  // After the last complete event `pos` stands at the end of the stream. Anything left is an event
  // whose blank line never came, and the extra entry makes the size checks fail. An empty stream
  // gives an empty list.
  if (pos != stream.size()) out.push_back("trailing bytes");
  return out;
}

// The one message a chunk carries as a server-sent event, or a note of what
// came instead.
Json chunkEvent(const Conn::Chunk& c) {
  // Every outcome becomes a Json value, so one EXPECT_EQ covers them all: a wrong outcome prints
  // as "end of stream" or "nothing came" beside the message that was wanted.
  if (c.what != Conn::Chunk::kData) return c.what == Conn::Chunk::kEnd ? "end of stream" : "nothing came";
  auto ev = eventData(c.data);
  // Exactly one event per chunk is required, which is how the tests see that the host flushes each
  // event by itself.
  return ev.size() == 1 ? ev[0] : Json("not one event: " + c.data);
}

// A notification, so it has no id of its own and gets an empty 202. The type of `requestId` is
// kept: cancel("7") and cancel(7) name different calls, and one of the tests relies on the
// difference.
Json cancel(const Json& requestId) {
  return {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", requestId}}}};
}

// The _meta key under which each notice on a listen stream names the listen request it belongs to.
// Its value is that request's id with its type kept, such as 9 or "sub-1".
constexpr const char* kSubscriptionId = "io.modelcontextprotocol/subscriptionId";

// Fixture that runs one host per test in a temporary HOME of its own, so runtime files of
// different tests do not meet. Most tests call start() first; port and token then hold what the
// requests need. The host's output lines serve as the synchronisation points: waiting for a line
// is how a test knows that the host has got somewhere.
class Devhost : public ::testing::Test {
 protected:
  // Starts the host with --print-env and takes its port and token from the
  // two lines it prints.
  void start(std::vector<std::string> args = {}) {
    // Assertions in this helper only return from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; otherwise a test would go on with port 0 and an empty token.
    args.insert(args.begin(), "--print-env");
    host = std::make_unique<Child>(KALVORN_DEVHOST_BIN, args, std::map<std::string, std::string>{{"HOME", home.path()}});
    // The two initialisers run from left to right, so `p` is the first line printed and `t` the
    // second. The host prints the port before the token.
    auto p = host->readLine(), t = host->readLine();
    ASSERT_TRUE(p && t) << host->stderrText();
    const std::string kPort = "export KALVORN_API_PORT=", kToken = "export KALVORN_API_TOKEN=";
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test.
    ASSERT_EQ(p->rfind(kPort, 0), 0u) << *p;
    ASSERT_EQ(t->rfind(kToken, 0), 0u) << *t;
    port = uint16_t(std::stoi(p->substr(kPort.size())));
    token = t->substr(kToken.size());
  }
  // Built from `token` at each call. After a rotation a test assigns the new token, and later
  // requests pick it up.
  std::string bearer() const { return "Bearer " + token; }
  std::string runtimePath() const { return home.path() + "/.kalvorn/runtime.json"; }
  // Reads the file afresh each time, so a call after a rotation or a move sees the current
  // contents. A missing file reads as empty text and gives a discarded value instead of an
  // exception.
  Json runtimeFile() const {
    std::ifstream f(runtimePath());
    std::stringstream s;
    s << f.rdbuf();
    return Json::parse(s.str(), nullptr, false);
  }
  void expectPrivateFile() const {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the file's place fails the regular-file
    // check even if it points to a private file. The mask 0777 leaves just the permission bits for
    // comparison with 0600.
    ASSERT_EQ(lstat(runtimePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
  }
  // The next output line starting with `prefix`, without the prefix.
  std::string lineAfter(const std::string& prefix) {
    // Lines that do not match are read and thrown away, so the order of calls matters: a line
    // skipped here can no longer be found by a later call. With the output "[mcp] call 2 started",
    // the prefix "[mcp] call 2 " returns "started".
    while (auto l = host->readLine())
      if (l->rfind(prefix, 0) == 0) return l->substr(prefix.size());
    // The note takes the place of the text a caller compares with, so the failure shows which line
    // was missing.
    return "(no line starting with " + prefix + ")";
  }

  // Reads output lines until each of `want` has come; returns those that did not.
  std::set<std::string> awaitLines(std::set<std::string> want) {
    // For lines whose order is not fixed, where successive lineAfter() calls could throw away one
    // that came early. Whole lines must match. The leftover set is compared with an empty one, so
    // a failure prints just the lines that never came.
    while (!want.empty())
      if (auto l = host->readLine()) want.erase(*l);
      else break;
    return want;
  }
  // Starts a request on `c` and reads the head of its answer.
  HttpReply open(Conn& c, const std::string& body, const std::string& extra = kAcceptBoth) {
    // Used for answers that stay open: post() would wait for the end of the stream. The caller
    // goes on with nextChunk() on the same connection, and has to use another connection for
    // anything else meanwhile.
    if (!c.request("/mcp", body, bearer(), extra)) return {};
    return c.readHead();
  }
  Json toolText(Conn& c, const std::string& body, const std::string& extra = kAcceptBoth) {
    // Expects a plain JSON answer. Since `r` is not const, looking up members that are missing
    // gives null instead of failing, so an error reply simply compares unequal to the wanted text.
    Json r = c.post("/mcp", body, bearer(), extra).json();
    return r["result"]["content"][0]["text"];
  }

  // Declared before `host` because members are destroyed in reverse order: the process object goes
  // first and the directory it writes into afterwards.
  TempDir home;
  std::unique_ptr<Child> host;
  // The port and token a request should use now. start() sets both; tests that rotate or move
  // update them or keep the old value on purpose to show that it stopped working.
  uint16_t port = 0;
  std::string token;
};

TEST_F(Devhost, PublishesARuntimeFileTheCompanionAcceptsAndRemovesItOnSigterm) {
  // Started without --print-env, so start() does not fit here: the port and token have to come
  // from the runtime file, which is the subject of the test.
  host = std::make_unique<Child>(KALVORN_DEVHOST_BIN, std::vector<std::string>{},
                                 std::map<std::string, std::string>{{"HOME", home.path()}});
  // Waiting for the banner also makes sure that the file checks below do not run before the host
  // is up.
  auto banner = host->readLine();
  ASSERT_TRUE(banner) << host->stderrText();
  EXPECT_NE(banner->find(runtimePath()), std::string::npos) << *banner;

  expectPrivateFile();
  // The directory is checked as well as the file: 0700 lets nobody but the owner list or enter it.
  struct stat dir {};
  ASSERT_EQ(stat((home.path() + "/.kalvorn").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  Json f = runtimeFile();
  ASSERT_TRUE(f.is_object());
  // Later requests use what the file says, so a file that names a wrong port or token fails below
  // even though it is well formed.
  port = f["port"].get<uint16_t>();
  token = f["token"].get<std::string>();
  EXPECT_NE(banner->find("http://127.0.0.1:" + std::to_string(port)), std::string::npos) << *banner;
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  // The companion finds the host through the file alone.
  RunOptions o;
  o.args = {"hook", "--agent", "claude"};
  o.env = {{"HOME", home.path()}};
  o.stdinData = R"({"n":1})";
  kalvorn::test::Run(KALVORN_BIN, o);
  Json event = Json::parse(lineAfter("[event] "), nullptr, false);
  EXPECT_EQ(event["agent"], "claude");
  EXPECT_EQ(event["event"], Json({{"n", 1}}));

  // A body over several lines still prints as one line.
  Conn c(port);
  EXPECT_EQ(c.post("/agent/event", "{\n\"a\": 1\r\n}", bearer()).body, "{}");
  // Each line-ending character turns into one space. The '\n' after the brace gives one, the
  // "\r\n" after the 1 gives two, hence the double space before the closing brace.
  EXPECT_EQ(lineAfter("[event] "), "{ \"a\": 1  }");

  kill(host->pid(), SIGTERM);
  // Waiting for the exit comes before the two checks below, since a host still shutting down could
  // have its file and its port for a moment longer.
  EXPECT_EQ(host->wait(), 0);
  EXPECT_FALSE(fs::exists(runtimePath()));
  EXPECT_FALSE(Conn(port).connected());
}

TEST_F(Devhost, OptionsForTokenAndNoRuntimeFileAndBadOptions) {
  ASSERT_NO_FATAL_FAILURE(start({"--token", "my-token", "--no-runtime-file"}));
  EXPECT_EQ(token, "my-token");
  EXPECT_EQ(Conn(port).post("/mcp", rpc(1, "ping"), "Bearer my-token").status, 200);
  // Not even the directory is created when the runtime file is turned off.
  EXPECT_FALSE(fs::exists(home.path() + "/.kalvorn"));

  // Each set of options must end the program with status 2 and a message under its own name. 65536
  // is one more than a port can be; "--port" and "--era" at the end lack their value. The last two
  // combine valid options that do not go together: sessions and resumable streams with an era that
  // has neither.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--port", "x"}, {"--port", "65536"}, {"--port"}, {"--token", ""}, {"--token", "a b"}, {"--bogus"},
           {"--era", "2027"}, {"--era"}, {"--era", "2026", "--sessions"}, {"--era", "2026", "--resumable-streams"}}) {
    RunOptions o;
    o.args = args;
    o.env = {{"HOME", home.path()}};
    auto r = kalvorn::test::Run(KALVORN_DEVHOST_BIN, o);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("kalvorn-devhost: "), std::string::npos) << args[0];
  }
}

TEST_F(Devhost, RefusesEveryRequestWithoutTheExactToken) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn c(port);
  // Near misses of the right header: none at all, a wrong token, one character too many, a
  // lower-case scheme, two spaces, no scheme, and one character too few. They share one
  // connection, so each refusal must also leave it usable for the next.
  for (const std::string& auth : std::vector<std::string>{"", "Bearer wrong", bearer() + "x", "bearer " + token, "Bearer  " + token,
                                  token, bearer().substr(0, bearer().size() - 1)}) {
    auto r = c.post("/mcp", rpc(1, "ping"), auth);
    EXPECT_EQ(r.status, 401) << "[" << auth << "]";
  }
  EXPECT_EQ(c.post("/mcp", "", "", "", "GET").status, 401);  // the token comes before anything else
  EXPECT_EQ(c.post("/nowhere", "{}", "").status, 401);
  // The same method and path as above but with the token: now the answers differ, 405 here and 404
  // below. Without it both were 401, so an unauthorised caller cannot tell which paths exist.
  EXPECT_EQ(c.post("/mcp", "", bearer(), "", "GET").status, 405);
  EXPECT_EQ(c.post("/nowhere", "{}", bearer()).status, 404);
  // Refusals keep the connection.
  EXPECT_EQ(c.post("/mcp", rpc(1, "ping"), bearer()).status, 200);
}

TEST_F(Devhost, AnswersMcpMessagesOnOneKeepAliveConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  // One request with its expected answer. `pointer` picks the part of the answer to compare. With
  // an empty pointer the whole body is compared, except for status 202, where the body has to be
  // empty and `want` is not looked at.
  struct Case {
    std::string body;
    int status;
    std::string pointer;  // empty: an empty body is expected
    Json want;
  };
  auto init = [](const char* v) { return rpc(1, "initialize", {{"protocolVersion", v}, {"capabilities", Json::object()}}); };
  // Each row is sent by itself and needs nothing from the rows before it. In a JSON pointer "~1"
  // stands for a slash inside a key, so "io.modelcontextprotocol~1serverInfo" is one member and
  // not two levels. An initialize naming a version the host cannot negotiate is not refused:
  // "2099-01-01" is answered with "2025-11-25".
  const std::vector<Case> cases = {
      {init("2025-11-25"), 200, "/result/protocolVersion", "2025-11-25"},
      {init("2025-06-18"), 200, "/result/protocolVersion", "2025-06-18"},
      {init("2025-03-26"), 200, "/result/protocolVersion", "2025-03-26"},
      {init("2024-11-05"), 200, "/result/protocolVersion", "2024-11-05"},
      {init("2099-01-01"), 200, "/result/protocolVersion", "2025-11-25"},
      {init("2026-07-28"), 200, "/result/protocolVersion", "2025-11-25"},  // that revision has no initialize
      {init("2025-06-18"), 200, "/result/serverInfo", {{"name", "kalvorn-devhost"}, {"version", "0.2.0"}}},
      {init("2025-06-18"), 200, "/result/capabilities/tools", {{"listChanged", false}}},
      {rpc("p-1", "ping"), 200, "", {{"jsonrpc", "2.0"}, {"id", "p-1"}, {"result", Json::object()}}},
      {rpc(2, "tools/list"), 200, "/result/tools/0/name", "echo"},
      {rpc(2, "tools/list"), 200, "/result/tools/2/name", "large"},
      {rpc(2, "tools/list"), 200, "/result/tools/3/name", "slow"},
      {rpc(2, "tools/list"), 200, "/result/tools/3/inputSchema/required", {"ms"}},
      {rpc(2, "tools/list"), 200, "/result/tools/4/name", "ask"},
      {rpc(2, "tools/list"), 200, "/result/tools/5/name", "notify"},
      {rpc(2, "tools/list"), 200, "/result/tools/6/inputSchema/properties/region/x-mcp-header", "Region"},
      {rpc(7, "resources/read", {{"uri", "devhost://readme"}}), 200, "/result/contents/0/text",
       "kalvorn-devhost stands in for the host application during development.\n"
       "Tools: echo, stream, large, slow, ask, notify, lookup. Prompt: greet.\n"},
      {init("2025-06-18"), 200, "/result/instructions",
       "A development stand-in for the host application. Tools: echo, stream, large, slow, ask, notify, lookup."},
      {rpc(2, "server/discover"), 200, "/result/supportedVersions",
       {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}},
      {rpc(2, "server/discover"), 200, "/result/_meta/io.modelcontextprotocol~1serverInfo/name", "kalvorn-devhost"},
      {rpc(3, "no/such/method"), 200, "/error/code", -32601},
      {toolCall(4, "nope", Json::object()), 200, "/error", {{"code", -32602}, {"message", "Unknown tool: nope"}}},
      {toolCall(5, "echo", {{"text", 7}}), 200, "/result/isError", true},
      {rpc(6, "resources/list"), 200, "/result/resources/0/uri", "devhost://readme"},
      {rpc(7, "resources/read", {{"uri", "devhost://readme"}}), 200, "/result/contents/0/mimeType", "text/plain"},
      {rpc(8, "resources/read", {{"uri", "devhost://none"}}), 200, "/error/code", -32002},
      {rpc(9, "prompts/list"), 200, "/result/prompts/0/name", "greet"},
      {rpc(10, "prompts/get", {{"name", "greet"}, {"arguments", {{"name", "Ada"}}}}), 200,
       "/result/messages/0/content/text", "Please greet Ada warmly."},
      {rpc(11, "prompts/get", {{"name", "greet"}}), 200, "/error/code", -32602},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, "", nullptr},
      {R"({"jsonrpc":"2.0","id":12,"result":{}})", 202, "", nullptr},
      {"[" + rpc(13, "ping") + "," + rpc(14, "ping") + "]", 400, "",
       {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "Invalid Request: batches are not supported"}}}}},
      {R"({"jsonrpc":"2.0","id":15,"method":)", 400, "",
       {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}},
      {R"({"id":16,"method":"ping"})", 400, "/error/code", -32600},
  };
  Conn c(port);
  for (const auto& k : cases) {
    auto r = c.post("/mcp", k.body, bearer(), kAcceptBoth);
    // Stops at the first wrong status, because comparing the body of a different kind of answer
    // would just add noise.
    ASSERT_EQ(r.status, k.status) << k.body << "\n" << r.body;
    Json got = r.json();
    // Notifications and responses sent by the client have nothing to be answered with, so neither
    // a body nor a content type may come.
    if (k.status == 202) {
      EXPECT_EQ(r.body, "") << k.body;
      EXPECT_EQ(r.header("content-type"), "") << k.body;
    } else if (k.pointer.empty()) {
      EXPECT_EQ(got, k.want) << k.body;
    } else {
      Json::json_pointer ptr(k.pointer);
      // Asked first because indexing a non-const value with a pointer creates the missing member
      // as null. This way an absent member and one that is present as null stay distinct.
      ASSERT_TRUE(got.contains(ptr)) << k.body << "\n" << r.body;
      EXPECT_EQ(got[ptr], k.want) << k.body;
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
}

TEST_F(Devhost, EchoReturnsTheTextByteForByte) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn c(port);
  // Covers what a JSON writer has to escape (quotes, backslash, control characters), what it may
  // leave alone (slash, angle brackets, ampersand), multi-byte UTF-8, and the empty string.
  for (const std::string text : {"plain", "<&> \"q\" \\ /", "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89",
                                 "\xE2\x80\xA8 \x01\t\n", ""}) {
    auto r = c.post("/mcp", toolCall(1, "echo", {{"text", text}}), bearer(), kAcceptBoth);
    ASSERT_EQ(r.status, 200);
    Json got = r.json();
    EXPECT_EQ(got["result"]["content"], Json::array({{{"type", "text"}, {"text", text}}})) << r.body;
    EXPECT_FALSE(got["result"].contains("isError"));
  }
  // Escaped on the way in, plain on the way out.
  auto r = c.post("/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"\u003c\u0026\u003e\u00e9"}}})", bearer());
  EXPECT_EQ(r.json()["result"]["content"][0]["text"], "<&>\xC3\xA9");
  // Looks at the raw body as well, since parsing would hide the difference: escaped and plain
  // characters both come out of json() as the same text.
  EXPECT_NE(r.body.find("\"<&>\xC3\xA9\""), std::string::npos) << r.body;
}

TEST_F(Devhost, StreamSendsProgressThenTheResultEachEventInItsOwnChunk) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn c(port);
  auto r = c.post("/mcp", toolCall(7, "stream", {{"count", 3}}, {{"progressToken", "tok-1"}}), bearer(), kAcceptBoth);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  // Three progress notifications and one result, each in its own chunk, make four.
  ASSERT_EQ(r.chunks.size(), 4u) << r.body;
  for (int i = 0; i < 3; ++i) {
    auto ev = eventData(r.chunks[i]);
    ASSERT_EQ(ev.size(), 1u) << r.chunks[i];
    EXPECT_EQ(ev[0]["method"], "notifications/progress");
    EXPECT_EQ(ev[0]["params"]["progressToken"], "tok-1");
    EXPECT_EQ(ev[0]["params"]["progress"], i + 1);
    // Notifications carry no id; only the last event, the result, answers request 7.
    EXPECT_FALSE(ev[0].contains("id"));
  }
  auto last = eventData(r.chunks[3]);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["id"], 7);
  EXPECT_EQ(last[0]["result"]["content"][0]["type"], "text");

  // No progress token: only the result, with the default count.
  r = c.post("/mcp", toolCall(8, "stream", Json::object()), bearer(), kAcceptBoth);
  ASSERT_EQ(r.chunks.size(), 1u) << r.body;
  // The call named no count, so the 3 in the text is the tool's default. The single chunk shows
  // that progress is sent only to a caller who gave a token.
  EXPECT_EQ(eventData(r.chunks[0])[0]["result"]["content"][0]["text"], "streamed 3 steps");

  // A client that takes only JSON gets the result as JSON.
  r = c.post("/mcp", toolCall(9, "stream", {{"count", 2}}, {{"progressToken", 1}}), bearer(),
             "Accept: application/json\r\n");
  // The call had a progress token, yet with JSON as the one accepted form there is no stream to
  // carry notifications, so they are dropped and the result comes alone.
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.json()["id"], 9);
}

TEST_F(Devhost, LargeAnswersWithExactlyTheAskedBytes) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn c(port);
  // The largest size is 3 * 1024 * 1024 + 7 = 3145735 bytes. One recv brings at most 65536, so
  // this answer is put together from many reads, and a host that wrote only part of it would leave
  // the text short or the body unfinished.
  for (size_t n : {size_t(0), size_t(1), size_t(3 * 1024 * 1024 + 7)}) {
    for (bool sse : {false, true}) {
      auto r = c.post("/mcp", toolCall(1, "large", {{"bytes", n}, {"sse", sse}}), bearer(), kAcceptBoth);
      ASSERT_EQ(r.status, 200);
      Json msg;
      if (sse) {
        EXPECT_EQ(r.header("content-type"), "text/event-stream");
        // Looks at the joined body and not at the chunks, so the host may spread this one large
        // event over as many chunks as it likes.
        auto ev = eventData(r.body);
        ASSERT_EQ(ev.size(), 1u);
        msg = ev[0];
      } else {
        EXPECT_EQ(r.header("content-type"), "application/json");
        msg = r.json();
      }
      std::string text = msg["result"]["content"][0]["text"];
      EXPECT_EQ(text.size(), n) << "sse " << sse;
      EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    }
  }
  // Without text/event-stream in Accept, sse is not honoured.
  auto r = c.post("/mcp", toolCall(2, "large", {{"bytes", 10}, {"sse", true}}), bearer(), "Accept: application/json\r\n");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Below zero, one byte above 100 MiB (104857601), a number as text, and null. Each comes back as
  // a result with isError, which is the tool's refusal, and not as a JSON-RPC error.
  for (const Json& bad : {Json(-1), Json(100 * 1024 * 1024 + 1), Json("10"), Json()}) {
    r = c.post("/mcp", toolCall(3, "large", {{"bytes", bad}}), bearer());
    EXPECT_EQ(r.json()["result"]["isError"], true) << bad;
  }
}

TEST_F(Devhost, ServesAnotherConnectionWhileOneIsMidRequest) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn slow(port);
  std::string body = rpc(1, "ping");
  // Announces the full body length but sends just the first five bytes, which leaves the host
  // holding an unfinished request on this connection.
  ASSERT_TRUE(slow.send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer() +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5)));
  EXPECT_EQ(Conn(port).post("/mcp", rpc(2, "ping"), bearer()).status, 200);
  // The rest of the body completes the request, and its answer still has to come: serving the
  // other connection must not have disturbed the waiting one.
  ASSERT_TRUE(slow.send(body.substr(5)));
  EXPECT_EQ(slow.read().json()["id"], 1);
}

TEST_F(Devhost, SignalsRotateTheTokenAndMoveThePort) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn c(port);
  ASSERT_EQ(c.post("/mcp", rpc(1, "ping"), bearer()).status, 200);

  // The signal returns at once and the host acts on it later. The log line read next is the
  // synchronisation point; the file and token checks after it rely on the change being complete by
  // the time the line is printed.
  kill(host->pid(), SIGUSR1);
  std::string fresh = lineAfter("[devhost] token rotated: export KALVORN_API_TOKEN=");
  EXPECT_NE(fresh, token);
  EXPECT_EQ(runtimeFile()["token"], fresh);
  EXPECT_EQ(runtimeFile()["port"], port);
  expectPrivateFile();
  // `c` was opened and used with the old token, so this also shows that the token is checked for
  // each request and not once per connection.
  EXPECT_EQ(c.post("/mcp", rpc(2, "ping"), bearer()).status, 401);
  token = fresh;
  EXPECT_EQ(c.post("/mcp", rpc(3, "ping"), bearer()).status, 200);

  kill(host->pid(), SIGUSR2);
  uint16_t moved = uint16_t(std::stoi(lineAfter("[devhost] port moved: export KALVORN_API_PORT=")));
  EXPECT_NE(moved, port);
  EXPECT_EQ(runtimeFile()["port"], moved);
  // Moving the port must leave the token as it was, just as rotating the token above left the
  // port.
  EXPECT_EQ(runtimeFile()["token"], token);
  expectPrivateFile();
  EXPECT_TRUE(c.closedByPeer());  // kept-alive connections of the old port end too
  EXPECT_FALSE(Conn(port).connected());
  EXPECT_EQ(Conn(moved).post("/mcp", rpc(4, "ping"), bearer()).status, 200);
}

TEST_F(Devhost, AdminRequestsRotateTheTokenAndMoveThePort) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn c(port);
  auto r = c.post("/admin/rotate-token", "{}", bearer());
  // The request came with the old token and still gets its answer; the new token applies from the
  // next request on, as the 401 below shows.
  ASSERT_EQ(r.status, 200);
  std::string fresh = r.json()["token"];
  EXPECT_EQ(lineAfter("[devhost] token rotated: export KALVORN_API_TOKEN="), fresh);
  EXPECT_EQ(runtimeFile()["token"], fresh);
  EXPECT_EQ(c.post("/mcp", rpc(1, "ping"), bearer()).status, 401);
  token = fresh;

  r = c.post("/admin/move-port", "{}", bearer());
  ASSERT_EQ(r.status, 200);
  // The reply arrives on the connection of the old port, which closes only afterwards. Otherwise
  // the caller could not learn the new port from it.
  uint16_t moved = r.json()["port"];
  EXPECT_EQ(lineAfter("[devhost] port moved: export KALVORN_API_PORT="), std::to_string(moved));
  EXPECT_EQ(runtimeFile()["port"], moved);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_FALSE(Conn(port).connected());
  EXPECT_EQ(Conn(moved).post("/mcp", rpc(2, "ping"), bearer()).status, 200);
}

TEST_F(Devhost, StreamEventsLeaveOneByOneAtTheAskedPace) {
  using namespace std::chrono;
  ASSERT_NO_FATAL_FAILURE(start());
  Conn c(port);
  // Taken before the request goes out, so the measured times include everything the host does and
  // the lower bound below holds on a slow machine too.
  auto sent = steady_clock::now();
  auto head = open(c, toolCall(1, "stream", {{"count", 4}, {"delayMs", 300}}, {{"progressToken", "t"}}));
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  std::vector<Json> events;
  std::vector<steady_clock::duration> arrived;
  for (;;) {
    auto chunk = c.nextChunk();
    // Anything but data ends the loop, and then it has to be the proper end. Without that check a
    // stream that fell silent would look finished.
    if (chunk.what != Conn::Chunk::kData) {
      EXPECT_EQ(chunk.what, Conn::Chunk::kEnd);
      break;
    }
    arrived.push_back(steady_clock::now() - sent);
    events.push_back(chunkEvent(chunk));
  }
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3]["params"]["progress"], 4);
  EXPECT_EQ(events[4]["result"]["content"][0]["text"], "streamed 4 steps");
  // Four pauses: the last event cannot come sooner, and the first came well
  // before it rather than all of them at the end.
  EXPECT_GE(arrived[4], milliseconds(1200));
  // The four pauses add up to 1200 ms. Asking for half of that between first and last event leaves
  // room for a first event that is itself late, but still fails if the host holds all of them back
  // until the end.
  EXPECT_GE(arrived[4] - arrived[0], milliseconds(600));
}

TEST_F(Devhost, NewToolsRefuseBadArgumentsAsToolErrors) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  };
  // The numbers sit just outside the stated ranges, for example 60001 for a limit of 60000 and 0
  // where the range starts at 1. Missing arguments and values of the wrong type get the same text
  // as values out of range.
  const std::vector<Case> cases = {
      {"stream", {{"delayMs", -1}}, "delayMs must be an integer from 0 to 60000"},
      {"stream", {{"delayMs", 60001}}, "delayMs must be an integer from 0 to 60000"},
      {"slow", Json::object(), "ms must be an integer from 0 to 600000"},
      {"slow", {{"ms", 600001}}, "ms must be an integer from 0 to 600000"},
      {"slow", {{"ms", "5"}}, "ms must be an integer from 0 to 600000"},
      {"slow", {{"ms", 5}, {"progressEveryMs", 0}}, "progressEveryMs must be an integer from 1 to 60000"},
      {"slow", {{"ms", 5}, {"keepAliveMs", 60001}}, "keepAliveMs must be an integer from 1 to 60000"},
      {"ask", {{"kind", "weather"}}, "kind must be one of elicitation, sampling, roots"},
      {"ask", Json::object(), "kind must be one of elicitation, sampling, roots"},
      {"notify", {{"what", 3}}, "what must be tools, resources, prompts or a resource URI"},
  };
  Conn c(port);
  for (const auto& k : cases) {
    Json r = c.post("/mcp", toolCall(1, k.tool, k.args), bearer(), kAcceptBoth).json();
    EXPECT_EQ(r["result"]["isError"], true) << k.tool << " " << k.args;
    EXPECT_EQ(r["result"]["content"][0]["text"], k.text) << k.tool << " " << k.args;
  }
  // `ask` has to send its question while the call is open, which a plain JSON answer cannot do, so
  // it is refused before anything is asked.
  Json r = c.post("/mcp", toolCall(2, "ask", {{"kind", "roots"}}), bearer(), "Accept: application/json\r\n").json();
  EXPECT_EQ(r["result"]["isError"], true);
  EXPECT_EQ(r["result"]["content"][0]["text"], "ask needs an event stream");
}

TEST_F(Devhost, SlowSendsProgressAndKeepAlivesThenItsResult) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn c(port);
  // Progress is due after 300, 600 and 900 ms of the 1000, which gives the upper limit of three
  // further down. Keep-alives run on their own interval of 250 ms, so the two kinds mix in an
  // order the test does not fix.
  auto head = open(c, toolCall(2, "slow", {{"ms", 1000}, {"progressEveryMs", 300}, {"keepAliveMs", 250}},
                               {{"progressToken", 5}}));
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(lineAfter("[mcp] call 2 "), "started");
  int progress = 0, keepAlives = 0;
  Json last;
  for (;;) {
    auto chunk = c.nextChunk();
    ASSERT_NE(chunk.what, Conn::Chunk::kNone);
    if (chunk.what == Conn::Chunk::kEnd) break;
    // Has to be tested on the raw chunk before chunkEvent() sees it: a keep-alive is a comment
    // without data, and eventData() would report it as a broken event.
    if (chunk.data == ": keep-alive\n\n") {
      ++keepAlives;
      continue;
    }
    // `last` is set once the result has come, so this fails on any further message. The result
    // must be the end of the stream's messages.
    ASSERT_TRUE(last.is_null()) << "an event after the result: " << chunk.data;
    Json ev = chunkEvent(chunk);
    // Only the result carries an id, which is how it is told from progress here.
    if (ev.contains("id")) {
      last = ev;
      continue;
    }
    ++progress;
    // The whole params object is compared, so the token must come back as the number 5. The second
    // event, for instance, has progress 2 and the message "slept 600 ms".
    Json want = {{"progressToken", 5},
                 {"progress", progress},
                 {"message", "slept " + std::to_string(300 * progress) + " ms"}};
    EXPECT_EQ(ev["method"], "notifications/progress");
    EXPECT_EQ(ev["params"], want);
  }
  // The exact counts depend on the machine's pace; none at all does not.
  EXPECT_GE(progress, 1);
  EXPECT_LE(progress, 3);
  EXPECT_GE(keepAlives, 1);
  EXPECT_EQ(last["id"], 2);
  EXPECT_EQ(last["result"]["content"][0]["text"], "slept 1000 ms");
  // The host logs the end of a call as well as its start; the hang-up and cancel tests look for
  // other words at this place.
  EXPECT_EQ(lineAfter("[mcp] call 2 "), "finished");

  // JSON only: the result alone once the time is up.
  auto r = c.post("/mcp", toolCall(3, "slow", {{"ms", 50}, {"keepAliveMs", 10}}, {{"progressToken", 1}}), bearer(),
                  "Accept: application/json\r\n");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.json()["result"]["content"][0]["text"], "slept 50 ms");
}

TEST_F(Devhost, SlowStopsWhenTheClientHangsUpOrCancelsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  // While `a` carries an open stream no request can be answered on it, so the cancels go over a
  // second connection. A cancel is matched by request id, not by the connection it arrives on.
  Conn a(port), other(port);
  ASSERT_EQ(open(a, toolCall(7, "slow", {{"ms", 600000}, {"keepAliveMs", 20}})).status, 200);
  EXPECT_EQ(lineAfter("[mcp] call 7 "), "started");
  EXPECT_EQ(a.nextChunk().data, ": keep-alive\n\n");
  // Cancels that name another call, or this id with another type, or
  // nothing usable: accepted and ignored, so the hang-up below is what ends it.
  for (const Json& c : {cancel("7"), cancel(8), cancel(nullptr),
                        Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", "7"}},
                        Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}}}) {
    auto r = other.post("/mcp", c.dump(), bearer());
    // Accepted is all that a notification is told, whether or not it matched anything. That they
    // had no effect shows in the next log line.
    EXPECT_EQ(r.status, 202) << c;
  }
  a.hangUp();
  // Had one of the cancels above taken effect, the reason here would read "cancelled".
  EXPECT_EQ(lineAfter("[mcp] call 7 "), "stopped: connection closed");

  Conn b(port);
  ASSERT_EQ(open(b, toolCall("a", "slow", {{"ms", 600000}})).status, 200);
  // The log prints ids as JSON, so a string id appears in quotes and cannot be confused with a
  // number.
  EXPECT_EQ(lineAfter("[mcp] call \"a\" "), "started");
  EXPECT_EQ(other.post("/mcp", cancel("a").dump(), bearer()).status, 202);
  EXPECT_EQ(lineAfter("[mcp] call \"a\" "), "stopped: cancelled");
  EXPECT_EQ(b.nextChunk().what, Conn::Chunk::kEnd);  // no result
  // Ending the stream by a cancel leaves the connection in order: the same one serves the next
  // request.
  EXPECT_EQ(b.post("/mcp", rpc(1, "ping"), bearer()).status, 200);
}

TEST_F(Devhost, AskRelaysTheClientsAnswerToEachKindOfQuestion) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string kind, method;
    Json params;
    Json answer;  // {"result": ...} or {"error": ...}
  };
  // The question's params are compared in full. Two answers are results and one is an error, since
  // a client may refuse a question and the tool has to pass that on too.
  const std::vector<Case> cases = {
      {"elicitation", "elicitation/create",
       Json::parse(R"({"message":"Which colour?","requestedSchema":)"
                   R"({"type":"object","properties":{"colour":{"type":"string"}},"required":["colour"]}})"),
       {{"result", {{"action", "accept"}, {"content", {{"colour", "teal"}}}}}}},
      {"sampling", "sampling/createMessage",
       Json::parse(R"({"messages":[{"role":"user","content":{"type":"text","text":"Say hello"}}],"maxTokens":20})"),
       {{"result", {{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "hello"}}}, {"model", "m"}}}}},
      {"roots", "roots/list", Json::object(), {{"error", {{"code", -32601}, {"message", "no roots here"}}}}},
  };
  Conn other(port);
  // Follows the host's own numbering of its questions. A fresh host starts at 1 and adds one for
  // each, so the first is "devhost-1"; the cancelled question after the loop is number four.
  int n = 0;
  for (const auto& k : cases) {
    ++n;
    const std::string requestId = "devhost-" + std::to_string(n);
    // The stream of each call occupies its own connection; answers are posted through `other`. The
    // host ties them to the waiting call by the id of the question.
    Conn c(port);
    ASSERT_EQ(open(c, toolCall(10 + n, "ask", {{"kind", k.kind}})).status, 200) << k.kind;
    Json question = chunkEvent(c.nextChunk());
    EXPECT_EQ(question, Json({{"jsonrpc", "2.0"}, {"id", requestId}, {"method", k.method}, {"params", k.params}}));
    EXPECT_EQ(lineAfter("[mcp] asked "), requestId + " " + k.method);

    // An answer to some other request is accepted but answers nothing.
    Json stray = {{"jsonrpc", "2.0"}, {"id", "devhost-99"}, {"result", {{"stray", true}}}};
    EXPECT_EQ(other.post("/mcp", stray.dump(), bearer()).status, 202);
    Json answer = k.answer;
    answer["jsonrpc"] = "2.0";
    answer["id"] = requestId;
    EXPECT_EQ(other.post("/mcp", answer.dump(), bearer()).status, 202);
    // lineAfter() returns the first line of this kind, so if the stray answer had been taken for
    // one, its id would show up here.
    EXPECT_EQ(lineAfter("[mcp] answered "), requestId);

    Json result = chunkEvent(c.nextChunk());
    EXPECT_EQ(result["id"], 10 + n) << k.kind;
    bool refused = k.answer.contains("error");
    // An error from the client does not become a JSON-RPC error of the call. It comes as a tool
    // result marked isError, with the error object as its text.
    EXPECT_EQ(result["result"].value("isError", false), refused) << result;
    Json text = Json::parse(result["result"]["content"][0].value("text", ""), nullptr, false);
    EXPECT_EQ(text, refused ? k.answer["error"] : k.answer["result"]) << k.kind;
    EXPECT_EQ(c.nextChunk().what, Conn::Chunk::kEnd);
  }

  // A cancel ends the wait: no result follows the question.
  Conn c(port);
  ASSERT_EQ(open(c, toolCall(20, "ask", {{"kind", "roots"}})).status, 200);
  EXPECT_EQ(chunkEvent(c.nextChunk())["id"], "devhost-4");
  EXPECT_EQ(other.post("/mcp", cancel(20).dump(), bearer()).status, 202);
  EXPECT_EQ(lineAfter("[mcp] call 20 "), "stopped: cancelled");
  EXPECT_EQ(c.nextChunk().what, Conn::Chunk::kEnd);
}

TEST_F(Devhost, ListenStreamsGetWhatTheyAskedForUntilCancelledOrClosed) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn one(port), two(port), c(port);
  // The request mixes what can be honoured with what cannot: a type set to false, a URI the host
  // does not have, and a list entry that is not a string. None of these makes the listen fail.
  auto head = open(one, rpc("sub-1", "subscriptions/listen",
                            {{"notifications",
                              {{"toolsListChanged", true},
                               {"promptsListChanged", false},
                               {"resourceSubscriptions", {"devhost://readme", "devhost://nope", 3}}}}}));
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  // Only what it honours comes back: false and unknown URIs are left out.
  EXPECT_EQ(chunkEvent(one.nextChunk()),
            Json::parse(R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged",
    "params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"sub-1"},
              "notifications":{"toolsListChanged":true,"resourceSubscriptions":["devhost://readme"]}}})"));
  EXPECT_EQ(lineAfter("[mcp] listen "), "\"sub-1\" open");
  ASSERT_EQ(open(two, rpc(9, "subscriptions/listen",
                          {{"notifications", {{"promptsListChanged", true}, {"resourcesListChanged", true}}}}))
                .status,
            200);
  EXPECT_EQ(chunkEvent(two.nextChunk())["params"]["notifications"],
            Json({{"promptsListChanged", true}, {"resourcesListChanged", true}}));
  EXPECT_EQ(lineAfter("[mcp] listen "), "9 open");

  // One change announced through the notify tool and the stream that should hear of it. A null
  // `to` means that the host must count no stream at all.
  struct Case {
    std::string what;
    Conn* to;  // none: no stream asked for it
    Json id;
    std::string method;
  };
  // Only the stream that should get a notice is read, so a stray one on the other stream surfaces
  // at its next turn as the wrong message. The last row reads `one` again after two rows meant for
  // `two`, which catches strays left there.
  const std::vector<Case> cases = {
      {"tools", &one, "sub-1", "notifications/tools/list_changed"},
      {"devhost://sample.json", nullptr, nullptr, ""},
      {"devhost://readme", &one, "sub-1", "notifications/resources/updated"},
      {"prompts", &two, 9, "notifications/prompts/list_changed"},
      {"resources", &two, 9, "notifications/resources/list_changed"},
      {"tools", &one, "sub-1", "notifications/tools/list_changed"},
  };
  for (const auto& k : cases) {
    std::string want = k.to ? "notified 1 streams" : "notified 0 streams";
    EXPECT_EQ(toolText(c, toolCall(1, "notify", {{"what", k.what}})), want) << k.what;
    if (!k.to) continue;
    Json params = {{"_meta", {{kSubscriptionId, k.id}}}};
    // Only resource updates name a URI; the list changes carry nothing but the subscription id.
    if (k.what.starts_with("devhost://")) params["uri"] = k.what;
    EXPECT_EQ(chunkEvent(k.to->nextChunk()), Json({{"jsonrpc", "2.0"}, {"method", k.method}, {"params", params}}))
        << k.what;
  }

  EXPECT_EQ(c.post("/mcp", cancel("sub-1").dump(), bearer()).status, 202);
  EXPECT_EQ(lineAfter("[mcp] listen "), "\"sub-1\" ended: cancelled");
  EXPECT_EQ(one.nextChunk().what, Conn::Chunk::kEnd);
  EXPECT_EQ(toolText(c, toolCall(2, "notify", {{"what", "tools"}})), "notified 0 streams");
  two.hangUp();
  // The host notices a hang-up in its own time. Waiting for this line before notifying again keeps
  // the count of 0 below from depending on who is faster.
  EXPECT_EQ(lineAfter("[mcp] listen "), "9 ended: connection closed");
  EXPECT_EQ(toolText(c, toolCall(3, "notify", {{"what", "prompts"}})), "notified 0 streams");

  auto r = c.post("/mcp", rpc(5, "subscriptions/listen"), bearer(), "Accept: application/json\r\n");
  // Refused as a request, with an HTTP status and a JSON-RPC error, unlike the ask tool, whose
  // refusal is a tool result.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), Json::parse(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,
    "message":"subscriptions/listen needs an event stream"}})"));
}

TEST_F(Devhost, StoppingEndsEveryOpenStreamPromptly) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Four ways of being blocked when the signal arrives: waiting for changes, sleeping, waiting for
  // an answer, and pausing between two events.
  Conn listen(port), slow(port), ask(port), stream(port);
  ASSERT_EQ(open(listen, rpc(4, "subscriptions/listen", {{"notifications", {{"toolsListChanged", true}}}})).status,
            200);
  ASSERT_EQ(open(slow, toolCall(5, "slow", {{"ms", 600000}})).status, 200);
  ASSERT_EQ(open(ask, toolCall(6, "ask", {{"kind", "roots"}})).status, 200);
  ASSERT_EQ(open(stream, toolCall(7, "stream", {{"count", 2}, {"delayMs", 60000}}, {{"progressToken", 1}})).status,
            200);
  // Reading the first events and the log lines makes sure that all four requests are under way
  // before the signal. Without that the host might stop before it had started some of them, and
  // the test would prove less.
  EXPECT_EQ(chunkEvent(listen.nextChunk())["method"], "notifications/subscriptions/acknowledged");
  EXPECT_EQ(chunkEvent(ask.nextChunk())["method"], "roots/list");
  EXPECT_EQ(chunkEvent(stream.nextChunk())["method"], "notifications/progress");
  EXPECT_EQ(awaitLines({"[mcp] listen 4 open", "[mcp] call 5 started", "[mcp] asked devhost-1 roots/list"}),
            std::set<std::string>{});

  kill(host->pid(), SIGTERM);
  // A listen stream is told it ended on purpose; the calls just end.
  EXPECT_EQ(chunkEvent(listen.nextChunk()),
            Json::parse(R"({"jsonrpc":"2.0","id":4,"result":{"resultType":"complete",
              "_meta":{"io.modelcontextprotocol/subscriptionId":4}}})"));
  // kEnd is the proper last chunk. A process that simply died would cut the connections and give
  // kNone.
  for (Conn* c : {&listen, &slow, &ask, &stream}) EXPECT_EQ(c->nextChunk().what, Conn::Chunk::kEnd);
  // The streams end side by side, so these lines have no fixed order and are gathered as a set.
  EXPECT_EQ(awaitLines({"[mcp] listen 4 ended: host stopping", "[mcp] call 5 stopped: host stopping",
                        "[mcp] call 6 stopped: host stopping", "[devhost] stopped"}),
            std::set<std::string>{});
  EXPECT_EQ(host->wait(), 0);  // a thread left blocked would keep it alive until killed
}

}  // namespace

namespace {

// `want` at `pointer` in an answer, or nothing there when `want` is null.
void expectAt(const Json& got, const std::string& pointer, const Json& want, const std::string& body) {
  // A null `want` stands for "absent", so a member that is there with the value null fails as
  // well. Tests can therefore state in one table what must be there and what must not.
  Json::json_pointer ptr(pointer);
  if (want.is_null()) {
    EXPECT_FALSE(got.contains(ptr)) << pointer << ": " << body;
    return;
  }
  EXPECT_TRUE(got.contains(ptr)) << pointer << ": " << body;
  // EXPECT_TRUE does not leave the function, so the member is checked again; looking up a missing
  // one through a const value is not allowed.
  if (got.contains(ptr)) EXPECT_EQ(got[ptr], want) << pointer << ": " << body;
}

}  // namespace

// Requests of the 2026-07-28 revision must mirror their version, method, name
// and annotated arguments into headers; anything that disagrees is refused
// with the host's own error, so the bridge's relaying of it can be tested.
TEST_F(Devhost, ChecksModernRequestsAgainstTheirHeaders) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The version as a modern request carries it in its body. The header built by `modern` below has
  // to name the same one; rows that leave either out are about the mismatch.
  const Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  auto call = [&](const std::string& name, const Json& args) { return toolCall(9, name, args, meta); };
  // `more` is appended as it stands, so each header in it needs its own line ending.
  auto modern = [](const std::string& more) {
    return std::string(kAcceptBoth) + "MCP-Protocol-Version: 2026-07-28\r\n" + more;
  };
  const std::string callHeads = "Mcp-Method: tools/call\r\n";
  struct Case {
    std::string what, headers, body;
    int status;
    std::string pointer;
    Json want;
  };
  // Headers that disagree with the body give 400 and -32020; once they agree, even an unknown tool
  // is a normal 200 with an error inside. Header names match in either case and numbers by value,
  // so "mcp-param-limit: 42.0" fits the argument 42. Values that cannot stand in a header as they
  // are use the "=?base64?...?=" form; the malformed row has seven characters where the valid one
  // has eight. A null argument needs no header, and a header without its argument is refused.
  const std::vector<Case> cases = {
      {"discover", modern("Mcp-Method: server/discover\r\n"), rpc(1, "server/discover", {{"_meta", meta}}), 200,
       "/result/resultType", "complete"},
      {"unsupported version", std::string(kAcceptBoth) + "MCP-Protocol-Version: 1999-01-01\r\n", rpc(3, "tools/list"),
       400, "/error",
       {{"code", -32022},
        {"message", "Unsupported protocol version: 1999-01-01"},
        {"data",
         {{"supported", {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}},
          {"requested", "1999-01-01"}}}}},
      {"unsupported version keeps the id", std::string(kAcceptBoth) + "MCP-Protocol-Version: x\r\n",
       rpc("r-3", "ping"), 400, "/id", "r-3"},
      {"version only in the header", modern("Mcp-Method: tools/list\r\n"), rpc(2, "tools/list"), 400, "/error/code",
       -32020},
      {"other version in the body", modern("Mcp-Method: tools/list\r\n"),
       rpc(2, "tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2025-06-18"}}}}), 400,
       "/error/code", -32020},
      {"no method header", modern(""), rpc(2, "tools/list", {{"_meta", meta}}), 400, "/error/message",
       "Header mismatch: Mcp-Method header is missing"},
      {"other method header", modern("Mcp-Method: ping\r\n"), rpc(2, "tools/list", {{"_meta", meta}}), 400,
       "/error/code", -32020},
      {"listed", modern("Mcp-Method: tools/list\r\n"), rpc(2, "tools/list", {{"_meta", meta}}), 200,
       "/result/tools/0/name", "echo"},
      {"no name header", modern(callHeads), call("echo", {{"text", "x"}}), 400, "/error/message",
       "Header mismatch: Mcp-Name header is missing"},
      {"named", modern(callHeads + "Mcp-Name: echo\r\n"), call("echo", {{"text", "x"}}), 200,
       "/result/content/0/text", "x"},
      {"other name", modern(callHeads + "Mcp-Name: large\r\n"), call("echo", {{"text", "x"}}), 400, "/error/code",
       -32020},
      {"name in base64", modern(callHeads + "Mcp-Name: =?base64?aMOpbGxv?=\r\n"), call("h\xC3\xA9llo", {}), 200,
       "/error/message", "Unknown tool: h\xC3\xA9llo"},
      {"malformed base64", modern(callHeads + "Mcp-Name: =?base64?aMOpbGx?=\r\n"), call("h\xC3\xA9llo", {}), 400,
       "/error/code", -32020},
      {"uri", modern("Mcp-Method: resources/read\r\nMcp-Name: devhost://readme\r\n"),
       rpc(4, "resources/read", {{"uri", "devhost://readme"}, {"_meta", meta}}), 200, "/result/contents/0/mimeType",
       "text/plain"},
      {"parameters", modern(callHeads + "Mcp-Name: lookup\r\nMcp-Param-Region: eu-1\r\nmcp-param-limit: 42.0\r\n"
                                        "Mcp-Param-Exact: true\r\n"),
       call("lookup", {{"region", "eu-1"}, {"limit", 42}, {"exact", true}}), 200, "/result/isError", nullptr},
      {"parameter in base64", modern(callHeads + "Mcp-Name: lookup\r\nMcp-Param-Region: =?base64?IGV1?=\r\n"),
       call("lookup", {{"region", " eu"}}), 200, "/result/content/0/text", R"({"region":" eu"})"},
      {"parameter header missing", modern(callHeads + "Mcp-Name: lookup\r\n"), call("lookup", {{"region", "eu-1"}}),
       400, "/error/message", "Header mismatch: Mcp-Param-Region header is missing"},
      {"parameter differs", modern(callHeads + "Mcp-Name: lookup\r\nMcp-Param-Region: eu-1\r\nMcp-Param-Limit: 43\r\n"),
       call("lookup", {{"region", "eu-1"}, {"limit", 42}}), 400, "/error/code", -32020},
      {"header for an absent argument",
       modern(callHeads + "Mcp-Name: lookup\r\nMcp-Param-Region: eu-1\r\nMcp-Param-Exact: false\r\n"),
       call("lookup", {{"region", "eu-1"}}), 400, "/error/code", -32020},
      {"null argument needs no header", modern(callHeads + "Mcp-Name: lookup\r\nMcp-Param-Region: eu-1\r\n"),
       call("lookup", {{"region", "eu-1"}, {"limit", nullptr}}), 200, "/result/isError", nullptr},
      {"unknown method", modern("Mcp-Method: no/such\r\n"), rpc(5, "no/such", {{"_meta", meta}}), 404, "/error/code",
       -32601},
      {"older requests are not checked", std::string(kAcceptBoth) + "MCP-Protocol-Version: 2025-06-18\r\n",
       toolCall(6, "echo", {{"text", "y"}}), 200, "/result/content/0/text", "y"},
  };
  Conn c(port);
  for (const auto& k : cases) {
    // Adds the row's name to each failure in this pass; the rows share one loop and would
    // otherwise look alike in the output.
    SCOPED_TRACE(k.what);
    auto r = c.post("/mcp", k.body, bearer(), k.headers);
    ASSERT_EQ(r.status, k.status) << r.body;
    Json got = r.json();
    expectAt(got, k.pointer, k.want, r.body);
    // A null `want` says only that something is absent, and an error reply would satisfy that too.
    // This makes sure the call really succeeded.
    if (k.want.is_null()) EXPECT_TRUE(got.contains("result")) << r.body;
  }
}

// The modern way to ask the client: an answer that names its questions, and
// a retry that carries the answers and the state back.
TEST_F(Devhost, AsksForInputInTheAnswerToModernRequests) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", {{"elicitation", Json::object()}}}};
  // The same headers serve the first call and each retry, because method and tool name stay the
  // same; what changes is in the body.
  const std::string heads =
      std::string(kAcceptBoth) + "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: ask\r\n";
  Conn c(port);
  auto first = c.post("/mcp", toolCall(1, "ask", {{"kind", "elicitation"}}, meta), bearer(), heads).json();
  EXPECT_EQ(first["id"], 1);
  // The call does not stay open for the answer: the host finishes the request at once and says
  // what it needs. The next request has to bring all of it back.
  EXPECT_EQ(first["result"]["resultType"], "input_required") << first;
  EXPECT_EQ(first["result"]["inputRequests"]["answer"]["method"], "elicitation/create") << first;
  ASSERT_TRUE(first["result"]["requestState"].is_string()) << first;

  // The retry is a complete call with a new id. It repeats the original arguments, gives its
  // answers under the keys that inputRequests used (here "answer"), and returns requestState
  // unchanged.
  Json retry = {{"name", "ask"},
                {"arguments", {{"kind", "elicitation"}}},
                {"_meta", meta},
                {"inputResponses", {{"answer", {{"action", "accept"}, {"content", {{"colour", "teal"}}}}}}},
                {"requestState", first["result"]["requestState"]}};
  auto done = c.post("/mcp", rpc(2, "tools/call", retry), bearer(), heads).json();
  ASSERT_TRUE(done.contains("result")) << done;
  EXPECT_EQ(done["result"]["resultType"], "complete") << done;
  EXPECT_EQ(Json::parse(done["result"]["content"][0]["text"].get<std::string>()),
            Json({{"action", "accept"}, {"content", {{"colour", "teal"}}}}));

  // A state from another question asks again rather than trusting it.
  retry["requestState"] = "sampling";
  auto again = c.post("/mcp", rpc(3, "tools/call", retry), bearer(), heads).json();
  EXPECT_EQ(again["result"]["resultType"], "input_required") << again;

  // Capabilities come with each request: without the one the question
  // needs, the request is refused and says which.
  for (const Json& caps : {Json(nullptr), Json::object(), Json({{"sampling", Json::object()}})}) {
    // Three ways of lacking the capability: not stated at all, stated as empty, and stated with
    // only a different one. `m` is built anew each time, so nothing carries over from the first
    // request, which did have it.
    Json m = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
    if (!caps.is_null()) m["io.modelcontextprotocol/clientCapabilities"] = caps;
    auto r = c.post("/mcp", toolCall(4, "ask", {{"kind", "elicitation"}}, m), bearer(), heads);
    EXPECT_EQ(r.status, 400) << caps;
    EXPECT_EQ(r.json(), Json({{"jsonrpc", "2.0"},
                              {"id", 4},
                              {"error",
                               {{"code", -32021},
                                {"message", "Missing required client capability: elicitation"},
                                {"data", {{"requiredCapabilities", {{"elicitation", Json::object()}}}}}}}}))
        << caps;
  }
}

// What a modern request gets back: every result says its type and who
// answered, what a client may cache says for how long, and what the
// revision dropped is an unknown method.
TEST_F(Devhost, AnswersModernRequestsAsTheRevisionHasThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  auto heads = [](const std::string& method, const std::string& name = "") {
    std::string h = std::string(kAcceptBoth) + "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + method + "\r\n";
    return name.empty() ? h : h + "Mcp-Name: " + name + "\r\n";
  };
  // Takes params by value because it adds the version to them. The requests of the table all use
  // id 1; none overlaps another, so this is unambiguous.
  auto req = [&](const std::string& method, Json params = Json::object()) {
    params["_meta"] = meta;
    return rpc(1, method, params);
  };
  struct Case {
    std::string what, headers, body;
    int status;
    std::map<std::string, Json> want;  // pointer: value, or null for "absent"
  };
  const Json devhost = {{"name", "kalvorn-devhost"}, {"version", "0.2.0"}};
  // "~1" is the pointer form of a slash inside a key, so this names the single member
  // "io.modelcontextprotocol/serverInfo".
  const std::string info = "/result/_meta/io.modelcontextprotocol~1serverInfo";
  // What each cacheable answer must have on top of its own content: the lists, the discovery and a
  // resource that was read. Prompts and tool results have a type but no lifetime, which their rows
  // check with a null for ttlMs.
  const std::map<std::string, Json> cached = {
      {"/result/resultType", "complete"}, {"/result/ttlMs", 0}, {"/result/cacheScope", "public"}, {info, devhost}};
  auto with = [](std::map<std::string, Json> base, std::map<std::string, Json> more) {
    // merge() keeps the value already in `base` when both have a key, so `more` can add checks but
    // not override the common ones.
    base.merge(more);
    return base;
  };
  // Errors carry neither type nor server info. Methods the revision no longer has, initialize and
  // ping, answer 404 with -32601, whereas an unknown resource is a 200 with an error inside. The
  // last row sends an older version and must see none of the new members.
  const std::vector<Case> cases = {
      {"discover", heads("server/discover"), req("server/discover"), 200,
       with(cached, {{"/result/supportedVersions/0", "2026-07-28"}})},
      {"tools", heads("tools/list"), req("tools/list"), 200, with(cached, {{"/result/tools/0/name", "echo"}})},
      {"resources", heads("resources/list"), req("resources/list"), 200,
       with(cached, {{"/result/resources/0/uri", "devhost://readme"}})},
      {"templates", heads("resources/templates/list"), req("resources/templates/list"), 200,
       with(cached, {{"/result/resourceTemplates", Json::array()}})},
      {"prompts", heads("prompts/list"), req("prompts/list"), 200,
       with(cached, {{"/result/prompts/0/name", "greet"}})},
      {"read", heads("resources/read", "devhost://readme"), req("resources/read", {{"uri", "devhost://readme"}}), 200,
       with(cached, {{"/result/contents/0/uri", "devhost://readme"}})},
      {"read nothing", heads("resources/read", "devhost://none"), req("resources/read", {{"uri", "devhost://none"}}),
       200, {{"/error/code", -32602}, {"/error/data/uri", "devhost://none"}}},
      {"prompt", heads("prompts/get", "greet"), req("prompts/get", {{"name", "greet"}, {"arguments", {{"name", "A"}}}}),
       200, {{"/result/resultType", "complete"}, {info, devhost}, {"/result/ttlMs", nullptr}}},
      {"call", heads("tools/call", "echo"), req("tools/call", {{"name", "echo"}, {"arguments", {{"text", "x"}}}}), 200,
       {{"/result/resultType", "complete"}, {info, devhost}, {"/result/content/0/text", "x"}, {"/result/ttlMs", nullptr}}},
      {"a tool's own error", heads("tools/call", "echo"), req("tools/call", {{"name", "echo"}, {"arguments", {}}}),
       200, {{"/result/resultType", "complete"}, {"/result/isError", true}}},
      {"large", heads("tools/call", "large"),
       req("tools/call", {{"name", "large"}, {"arguments", {{"bytes", 5}}}}), 200,
       {{"/result/resultType", "complete"}, {info, devhost}, {"/result/content/0/text", "abcde"}}},
      {"initialize", heads("initialize"), req("initialize", {{"protocolVersion", "2025-11-25"}}), 404,
       {{"/error/code", -32601}, {"/result", nullptr}}},
      {"ping", heads("ping"), req("ping"), 404, {{"/error/code", -32601}}},
      {"older revisions as they were", std::string(kAcceptBoth) + "MCP-Protocol-Version: 2025-11-25\r\n",
       rpc(1, "tools/list"), 200,
       {{"/result/tools/0/name", "echo"}, {"/result/resultType", nullptr}, {"/result/ttlMs", nullptr},
        {"/result/_meta", nullptr}}},
  };
  Conn c(port);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.post("/mcp", k.body, bearer(), k.headers);
    ASSERT_EQ(r.status, k.status) << r.body;
    Json got = r.json();
    for (const auto& [pointer, want] : k.want) expectAt(got, pointer, want, r.body);
  }

  // The same members on a result that ends an event stream.
  auto s = c.post("/mcp", req("tools/call", {{"name", "stream"}, {"arguments", {{"count", 1}, {"delayMs", 0}}}}),
                  bearer(), heads("tools/call", "stream"));
  auto events = eventData(s.body);
  ASSERT_FALSE(events.empty()) << s.body;
  // Only the last event is the result, whatever came before it on the stream.
  EXPECT_EQ(events.back()["result"]["resultType"], "complete") << s.body;
  EXPECT_EQ(events.back()["result"]["_meta"]["io.modelcontextprotocol/serverInfo"], devhost) << s.body;
}

// A host that keeps sessions and resumes streams for older clients serves a
// modern request on its own: no session, no GET, nothing cut short.
TEST_F(Devhost, ServesModernRequestsWithoutSessionsOrResuming) {
  // Both options are on, so the host does have sessions and resuming to offer. The test shows that
  // they stay out of modern requests.
  ASSERT_NO_FATAL_FAILURE(start({"--sessions", "--resumable-streams"}));
  const Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  const std::string modern = std::string(kAcceptBoth) + "MCP-Protocol-Version: 2026-07-28\r\n";
  Conn c(port);
  // Once without a session and once with an id the host never gave out. For a modern request the
  // header is ignored, where an older one would be turned away for it.
  for (const std::string& session : {std::string(), std::string("Mcp-Session-Id: 0123456789abcdef\r\n")}) {
    auto r = c.post("/mcp", rpc(1, "tools/list", {{"_meta", meta}}), bearer(),
                    modern + session + "Mcp-Method: tools/list\r\n");
    EXPECT_EQ(r.status, 200) << session << r.body;
    EXPECT_EQ(r.header("mcp-session-id"), "") << session;
  }
  Json streamMeta = meta;
  streamMeta["progressToken"] = "t";
  auto s = c.post("/mcp", toolCall(2, "stream", {{"count", 2}, {"delayMs", 0}}, streamMeta), bearer(),
                  modern + "Mcp-Method: tools/call\r\nMcp-Name: stream\r\n");
  // Event ids exist so that a stream can be resumed. The search cannot hit the messages
  // themselves, because their compact JSON has a quote and a colon after the word and no blank.
  EXPECT_EQ(s.body.find("id: "), std::string::npos) << s.body;
  auto events = eventData(s.body);
  // Two progress events and the result, all in one answer: the stream was not ended early.
  ASSERT_EQ(events.size(), 3u) << s.body;
  EXPECT_EQ(events[2]["id"], 2) << s.body;
  for (const char* method : {"GET", "DELETE"}) {
    Conn g(port);
    EXPECT_EQ(g.post("/mcp", "", bearer(), modern + "Last-Event-ID: s00000001-0\r\n", method).status, 405) << method;
  }
}

// The 2025 ways, when asked for: sessions that initialize opens and later
// requests must carry, and event streams that end early and are resumed.
TEST_F(Devhost, KeepsSessionsAndResumesStreamsWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(start({"--sessions", "--resumable-streams"}));
  Conn c(port);
  // Without a session id the request is refused with -32000; an id that is not known gets a 404
  // further down. A client can tell from the 404 that it has to initialize again.
  EXPECT_EQ(c.post("/mcp", rpc(1, "tools/list"), bearer(), kAcceptBoth).json()["error"]["code"], -32000);
  auto init = c.post("/mcp", rpc(1, "initialize", {{"protocolVersion", "2025-11-25"}}), bearer(), kAcceptBoth);
  ASSERT_EQ(init.status, 200);
  const std::string sid = init.header("mcp-session-id");
  ASSERT_EQ(sid.size(), 32u) << init.body;
  // The header set of an established session. Both the id and the agreed version belong to it, as
  // the requests below with one of them missing or different show.
  const std::string session =
      std::string(kAcceptBoth) + "Mcp-Session-Id: " + sid + "\r\nMCP-Protocol-Version: 2025-11-25\r\n";
  EXPECT_EQ(c.post("/mcp", rpc(2, "ping"), bearer(), kAcceptBoth + std::string("Mcp-Session-Id: nope\r\n")).status, 404);
  EXPECT_EQ(c.post("/mcp", rpc(2, "ping"), bearer(), session).status, 200);
  // The version agreed at initialize, on every request after it.
  for (const char* v : {"", "MCP-Protocol-Version: 2025-06-18\r\n"}) {
    auto r = c.post("/mcp", rpc(2, "ping"), bearer(), std::string(kAcceptBoth) + "Mcp-Session-Id: " + sid + "\r\n" + v);
    EXPECT_EQ(r.status, 400) << v;
    // 22 is the length of "MCP-Protocol-Version '", so the comparison stops before the version
    // itself, which differs between the two passes.
    EXPECT_EQ(lineAfter("[mcp] session " + sid + " refused: ").substr(0, 22), "MCP-Protocol-Version '") << v;
  }

  // The stream ends after its first message; the connection with it.
  Conn s(port);
  // With resuming on, the host closes the connection after the first message, so the call gets a
  // connection of its own and `c` stays usable.
  auto early = s.post("/mcp", toolCall(3, "stream", {{"count", 3}, {"delayMs", 0}}, {{"progressToken", "t"}}),
                      bearer(), session);
  ASSERT_EQ(early.status, 200);
  EXPECT_EQ(early.header("connection"), "close");
  // The first chunk is a priming event that only hands out an id; the second is the first progress
  // message. The other two steps and the result are still to be fetched.
  ASSERT_EQ(early.chunks.size(), 2u) << early.body;
  const std::string& priming = early.chunks[0];
  ASSERT_EQ(priming.rfind("id: ", 0), 0u) << priming;
  // An event id is the stream's name, a dash and a number. In "id: s00000001-0" the dash is at 13,
  // so nine characters from position 4 give "s00000001".
  const std::string stream = priming.substr(4, priming.find('-') - 4);
  EXPECT_EQ(priming, "id: " + stream + "-0\nretry: 100\ndata:\n\n");
  EXPECT_EQ(early.chunks[1].rfind("id: " + stream + "-1\n", 0), 0u) << early.chunks[1];
  EXPECT_EQ(eventData(early.chunks[1]).at(0)["params"]["progress"], 1);

  Conn g(port);
  // Last-Event-ID names the last event received, and the host goes on after it: from 1 that leaves
  // events 2 and 3 with progress and 4 with the result, three chunks.
  auto rest = g.post("/mcp", "", bearer(), session + "Last-Event-ID: " + stream + "-1\r\n", "GET");
  ASSERT_EQ(rest.status, 200) << rest.body;
  ASSERT_EQ(rest.chunks.size(), 3u) << rest.body;
  EXPECT_EQ(rest.chunks[0].rfind("id: " + stream + "-2\n", 0), 0u) << rest.chunks[0];
  EXPECT_EQ(eventData(rest.chunks[1]).at(0)["params"]["progress"], 3);
  EXPECT_EQ(eventData(rest.chunks[2]).at(0)["id"], 3);
  // From the start, as often as asked.
  Conn g2(port);
  auto all = g2.post("/mcp", "", bearer(), session + "Last-Event-ID: " + stream + "-0\r\n", "GET");
  // Going on from the priming event gives all four messages. The priming event itself is not sent
  // again, and having been fetched before does not use the messages up.
  EXPECT_EQ(all.chunks.size(), 4u) << all.body;
  // A number that is none, an unknown stream, nothing at all, and a stream without a number. Each
  // gets a 404, not a stream that starts somewhere else.
  for (const std::string& bad : std::vector<std::string>{stream + "-x", "nope-1", "", stream}) {
    Conn b(port);
    EXPECT_EQ(b.post("/mcp", "", bearer(), session + "Last-Event-ID: " + bad + "\r\n", "GET").status, 404) << bad;
  }
  // Without one it asks for a standing stream, which is not offered.
  Conn none(port);
  EXPECT_EQ(none.post("/mcp", "", bearer(), session, "GET").status, 405);

  // A plain answer is not cut short.
  EXPECT_EQ(c.post("/mcp", toolCall(4, "echo", {{"text", "x"}}), bearer(), session).json()["result"]["content"][0]["text"],
            "x");
  // DELETE ends the session at the client's wish. The ping after it gets the same 404 as an id
  // that was never given out.
  EXPECT_EQ(c.post("/mcp", "", bearer(), session, "DELETE").status, 200);
  EXPECT_EQ(c.post("/mcp", rpc(5, "ping"), bearer(), session).status, 404);

  // Forgetting, as a restart would.
  auto again = c.post("/mcp", rpc(6, "initialize", {{"protocolVersion", "2025-06-18"}}), bearer(), kAcceptBoth);
  const std::string other = std::string(kAcceptBoth) + "Mcp-Session-Id: " + again.header("mcp-session-id") +
                            "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
  EXPECT_EQ(c.post("/mcp", rpc(7, "ping"), bearer(), other).status, 200);
  // One session is forgotten, the one opened just above; the session ended by DELETE no longer
  // counts.
  EXPECT_EQ(c.post("/admin/forget-sessions", "", bearer()).json(), Json({{"forgot", 1}}));
  EXPECT_EQ(c.post("/mcp", rpc(8, "ping"), bearer(), other).status, 404);
}

TEST_F(Devhost, RefusesGetAndDeleteUnlessAsked) {
  ASSERT_NO_FATAL_FAILURE(start());
  Conn c(port);
  // The same kinds of request that work with the options are refused here. 405 says that the
  // method is not offered, whatever session or event id comes with it.
  EXPECT_EQ(c.post("/mcp", "", bearer(), "Last-Event-ID: s00000001-0\r\n", "GET").status, 405);
  EXPECT_EQ(c.post("/mcp", "", bearer(), "Mcp-Session-Id: x\r\n", "DELETE").status, 405);
  auto init = c.post("/mcp", rpc(1, "initialize", {{"protocolVersion", "2025-11-25"}}), bearer(), kAcceptBoth);
  EXPECT_EQ(init.header("mcp-session-id"), "");
  auto s = c.post("/mcp", toolCall(2, "stream", {{"count", 2}, {"delayMs", 0}}), bearer(), kAcceptBoth);
  EXPECT_EQ(s.body.find("id: "), std::string::npos) << s.body;
  // No progress token was given, so the stream consists of the result alone, and no priming event
  // precedes it.
  EXPECT_EQ(s.chunks.size(), 1u) << s.body;
}

// A 2025-only host, as the translating bridge meets one.
class DevhostEra2025 : public Devhost {
 protected:
  // The start belongs in SetUp here, since each test of the fixture wants the same host. A fatal
  // failure in it keeps the test body from running.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({"--era", "2025"})); }
  // Opens a session on `c`; the headers every later request of it carries.
  std::string openSession(Conn& c) {
    // The session id arrives as a header of the initialize answer. EXPECT is used because ASSERT
    // cannot be used in a function that returns a value. The version in the returned headers must
    // be the one agreed here.
    auto init = c.post("/mcp", rpc("i", "initialize", {{"protocolVersion", "2025-11-25"}}), bearer(), kAcceptBoth);
    const std::string sid = init.header("mcp-session-id");
    EXPECT_EQ(sid.size(), 32u) << init.body;
    return std::string(kAcceptBoth) + "Mcp-Session-Id: " + sid + "\r\nMCP-Protocol-Version: 2025-11-25\r\n";
  }
  static std::string sessionId(const std::string& headers) {
    // 16 is the length of "Mcp-Session-Id: ", so this points at the first of the 32 characters of
    // the id. It expects headers made by openSession().
    auto at = headers.find("Mcp-Session-Id: ") + 16;
    return headers.substr(at, 32);
  }
  HttpReply openStanding(Conn& c, const std::string& session) {
    // A GET without Last-Event-ID asks for the session's standing stream. Only the head is read,
    // because the stream stays open until the session or the host ends.
    if (!c.request("/mcp", "", bearer(), session, "GET")) return {};
    return c.readHead();
  }
};

TEST_F(DevhostEra2025, AnswersAsA2025ServerAndRefusesTheModernRevision) {
  Conn c(port);
  const Json noSession = Json::parse(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: No valid session ID provided"}})");
  const Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  const std::string modern =
      std::string(kAcceptBoth) + "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: server/discover\r\n";
  // Before any session: a 2026-07-28 client's first request gets what any
  // sessionless request does.
  for (const std::string& heads : {std::string(kAcceptBoth), modern}) {
    auto r = c.post("/mcp", rpc(1, "server/discover", {{"_meta", meta}}), bearer(), heads);
    EXPECT_EQ(r.status, 400) << heads;
    // The id is null although the request had one: the host turns the request down for its missing
    // session and does not answer the message inside.
    EXPECT_EQ(r.json(), noSession) << heads;
  }
  const std::string session = openSession(c);
  struct Case {
    std::string what, headers, body;
    int status;
    std::map<std::string, Json> want;
  };
  // On a session the modern methods are merely unknown, and errors come with status 200. Where the
  // version is named matters for initialize: a 2026-07-28 in the header is refused with 400, while
  // the same version in the body alone is negotiated down to 2025-11-25.
  const std::vector<Case> cases = {
      {"discover", session, rpc(2, "server/discover", {{"_meta", meta}}), 200,
       {{"/error/code", -32601}, {"/result", nullptr}}},
      {"listen", session, rpc(3, "subscriptions/listen", {{"notifications", {{"toolsListChanged", true}}}}), 200,
       {{"/error/code", -32601}}},
      {"modern header on the session", session + "Mcp-Method: tools/list\r\n",
       rpc(4, "tools/list", {{"_meta", meta}}), 200, {{"/result/tools/0/name", "echo"}, {"/result/resultType", nullptr}}},
      {"ping", session, rpc(5, "ping"), 200, {{"/result", Json::object()}}},
      {"no modern version to initialize", std::string(kAcceptBoth) + "MCP-Protocol-Version: 2026-07-28\r\n",
       rpc(6, "initialize", {{"protocolVersion", "2026-07-28"}}), 400,
       {{"/error/code", -32022},
        {"/error/data/supported", {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}}}},
      {"initialize asking for it", kAcceptBoth, rpc(7, "initialize", {{"protocolVersion", "2026-07-28"}}), 200,
       {{"/result/protocolVersion", "2025-11-25"},
        {"/result/capabilities",
         {{"tools", {{"listChanged", true}}},
          {"resources", {{"subscribe", true}, {"listChanged", true}}},
          {"prompts", {{"listChanged", true}}},
          {"logging", Json::object()}}}}},
      {"bad level", session, rpc(8, "logging/setLevel", {{"level", "loud"}}), 200, {{"/error/code", -32602}}},
      {"no level", session, rpc(9, "logging/setLevel"), 200, {{"/error/code", -32602}}},
      {"subscribe to nothing", session, rpc(10, "resources/subscribe", {{"uri", "devhost://none"}}), 200,
       {{"/error/code", -32002}, {"/error/data/uri", "devhost://none"}}},
      {"subscribe without uri", session, rpc(11, "resources/subscribe"), 200, {{"/error/code", -32602}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.post("/mcp", k.body, bearer(), k.headers);
    ASSERT_EQ(r.status, k.status) << r.body;
    for (const auto& [pointer, want] : k.want) expectAt(r.json(), pointer, want, r.body);
  }
  // The session's version header still wins over the modern one.
  auto r = c.post("/mcp", rpc(12, "tools/list"), bearer(),
                  std::string(kAcceptBoth) + "Mcp-Session-Id: " + sessionId(session) +
                      "\r\nMCP-Protocol-Version: 2026-07-28\r\n");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["error"]["code"], -32000) << r.body;
}

TEST_F(DevhostEra2025, StandingStreamsCarryEachSessionsNotificationsUntilItEnds) {
  // `a` and `b` are taken up by the standing streams of their sessions. Everything else, for both
  // sessions, goes over `c`, since a session belongs to its id and not to a connection.
  Conn c(port), a(port), b(port);
  const std::string sa = openSession(c), sb = openSession(c);
  for (auto [conn, session] : {std::pair{&a, sa}, std::pair{&b, sb}}) {
    auto head = openStanding(*conn, session);
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
  }
  // One per session, so that each message goes out once.
  Conn again(port);
  auto second = again.post("/mcp", "", bearer(), sa, "GET");
  // Read with post() because a refusal is a complete answer. The first stream is not replaced by
  // the second attempt; it still gets its notices below.
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(Conn(port).post("/mcp", "", bearer(), kAcceptBoth, "GET").status, 400);  // no session

  auto post = [&](const std::string& session, const std::string& method, const std::string& uri) {
    return c.post("/mcp", rpc(1, method, {{"uri", uri}}), bearer(), session).json();
  };
  EXPECT_EQ(post(sa, "resources/subscribe", "devhost://readme")["result"], Json::object());
  EXPECT_EQ(post(sb, "resources/subscribe", "devhost://sample.json")["result"], Json::object());
  // Which of the two sessions should hear of a change. List changes go to both; a resource update
  // goes to the session that subscribed to that URI.
  struct Case {
    std::string what;
    bool toA, toB;
    std::string method;
    std::string unsubscribeA;  // before notifying
  };
  // The fifth row repeats the second after session A has unsubscribed, and now nobody is notified.
  // The row after it reaches both streams, so a notice sent wrongly would be found there.
  const std::vector<Case> cases = {
      {"tools", true, true, "notifications/tools/list_changed", ""},
      {"devhost://readme", true, false, "notifications/resources/updated", ""},
      {"devhost://sample.json", false, true, "notifications/resources/updated", ""},
      {"prompts", true, true, "notifications/prompts/list_changed", ""},
      {"devhost://readme", false, false, "", "devhost://readme"},
      {"resources", true, true, "notifications/resources/list_changed", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (!k.unsubscribeA.empty())
      EXPECT_EQ(post(sa, "resources/unsubscribe", k.unsubscribeA)["result"], Json::object());
    // The tool reports how many streams it reached, the sum of the two flags: true and false make
    // "notified 1 streams".
    EXPECT_EQ(toolText(c, toolCall(2, "notify", {{"what", k.what}}), sa),
              "notified " + std::to_string(int(k.toA) + int(k.toB)) + " streams");
    Json params = Json::object();
    if (k.what.starts_with("devhost://")) params["uri"] = k.what;
    const Json want = {{"jsonrpc", "2.0"}, {"method", k.method}, {"params", params}};
    // The next event on a stream that should not get this one is the next
    // case's, so a stray one shows there.
    if (k.toA) EXPECT_EQ(chunkEvent(a.nextChunk()), want);
    if (k.toB) EXPECT_EQ(chunkEvent(b.nextChunk()), want);
  }

  // Its session gone, a stream ends; another session's stays.
  EXPECT_EQ(c.post("/mcp", "", bearer(), sa, "DELETE").status, 200);
  EXPECT_EQ(a.nextChunk().what, Conn::Chunk::kEnd);
  EXPECT_EQ(lineAfter("[mcp] standing stream " + sessionId(sa) + " ended: "), "session ended");
  // Session B's own list of subscriptions does not matter for this notice; what counts is that
  // ending A left B's stream in place.
  EXPECT_EQ(toolText(c, toolCall(3, "notify", {{"what", "tools"}}), sb), "notified 1 streams");
  EXPECT_EQ(chunkEvent(b.nextChunk())["method"], "notifications/tools/list_changed");
  kill(host->pid(), SIGTERM);
  EXPECT_EQ(b.nextChunk().what, Conn::Chunk::kEnd);
  EXPECT_EQ(lineAfter("[mcp] standing stream " + sessionId(sb) + " ended: "), "host stopping");
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(DevhostEra2025, AskTakesOnlyTheAnswerPostedOnItsOwnSession) {
  Conn other(port);
  // Both sessions are opened over the same connection, so nothing but the session id in the
  // headers can tell them apart.
  const std::string mine = openSession(other), theirs = openSession(other);
  struct Case {
    std::string kind, method;
    Json answer;  // {"result": ...} or {"error": ...}
  };
  const std::vector<Case> cases = {
      {"elicitation", "elicitation/create", {{"result", {{"action", "accept"}, {"content", {{"colour", "teal"}}}}}}},
      {"sampling", "sampling/createMessage",
       {{"result", {{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "hi"}}}, {"model", "m"}}}}},
      {"roots", "roots/list", {{"error", {{"code", -32601}, {"message", "no roots here"}}}}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    ++n;
    Conn c(port);
    ASSERT_EQ(open(c, toolCall(n, "ask", {{"kind", k.kind}}), mine).status, 200);
    Json question = chunkEvent(c.nextChunk());
    EXPECT_EQ(question["method"], k.method) << question;
    ASSERT_TRUE(question["id"].is_string()) << question;

    // Has the right id but arrives on the wrong session. It is accepted like a stray answer and
    // must not reach the call; if it did, the result text below would be the forged object.
    // Without a session it is refused outright.
    Json forged = {{"jsonrpc", "2.0"}, {"id", question["id"]}, {"result", {{"forged", true}}}};
    EXPECT_EQ(other.post("/mcp", forged.dump(), bearer(), theirs).status, 202);
    EXPECT_EQ(other.post("/mcp", forged.dump(), bearer(), kAcceptBoth).status, 400);  // no session at all
    Json answer = k.answer;
    answer["jsonrpc"] = "2.0";
    answer["id"] = question["id"];
    auto posted = other.post("/mcp", answer.dump(), bearer(), mine);
    EXPECT_EQ(posted.status, 202);
    EXPECT_EQ(posted.body, "");

    Json result = chunkEvent(c.nextChunk());
    EXPECT_EQ(result["id"], n) << result;
    const bool refused = k.answer.contains("error");
    EXPECT_EQ(result["result"].value("isError", false), refused) << result;
    Json text = Json::parse(result["result"]["content"][0].value("text", ""), nullptr, false);
    // The text holds the client's result, or its error object when it refused, and therefore shows
    // which of the posted answers the tool took.
    EXPECT_EQ(text, refused ? k.answer["error"] : k.answer["result"]) << result;
    EXPECT_EQ(c.nextChunk().what, Conn::Chunk::kEnd);
  }
}

namespace {

// The log tool's messages: debug and info, each only at or above the level
// the client set.
const std::vector<std::pair<Json, std::vector<std::string>>> kLevelCases = {
    {nullptr, {"debug", "info"}}, {"debug", {"debug", "info"}}, {"info", {"info"}},
    {"warning", {}},              {"emergency", {}},            {"debug", {"debug", "info"}},
};

// Expects a stream of log messages closed by one result and returns the levels in the order they
// came. It also holds the tool to its own count: two levels must go with "logged 2 messages".
std::vector<std::string> loggedLevels(const HttpReply& r) {
  std::vector<std::string> levels;
  auto events = eventData(r.body);
  // Stops before the last event, which is the result. Writing the bound as i + 1 avoids size() -
  // 1, which would wrap round to a huge number for an empty list.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["method"], "notifications/message") << r.body;
    levels.push_back(events[i]["params"].value("level", "?"));
  }
  EXPECT_FALSE(events.empty()) << r.body;
  if (!events.empty())
    EXPECT_EQ(events.back()["result"]["content"][0]["text"], "logged " + std::to_string(levels.size()) + " messages")
        << r.body;
  return levels;
}

}  // namespace

TEST_F(DevhostEra2025, LogHonoursTheLevelItsSessionSet) {
  Conn c(port);
  const std::string mine = openSession(c), theirs = openSession(c);
  // The level stays with the session from one row to the next, so the row with null has to come
  // first: it sets nothing and shows the default. The closing "debug" shows that the level can be
  // lowered again after "emergency".
  for (const auto& [level, want] : kLevelCases) {
    SCOPED_TRACE(level.dump());
    if (!level.is_null())
      EXPECT_EQ(c.post("/mcp", rpc(1, "logging/setLevel", {{"level", level}}), bearer(), mine).json()["result"],
                Json::object());
    EXPECT_EQ(loggedLevels(c.post("/mcp", toolCall(2, "log", Json::object()), bearer(), mine)), want);
    // A bad level changes nothing.
    EXPECT_EQ(c.post("/mcp", rpc(3, "logging/setLevel", {{"level", 3}}), bearer(), mine).json()["error"]["code"],
              -32602);
    // Runs the log again after the refused setting and expects the same levels as before it.
    EXPECT_EQ(loggedLevels(c.post("/mcp", toolCall(4, "log", Json::object()), bearer(), mine)), want);
  }
  // Another session's level is its own.
  EXPECT_EQ(loggedLevels(c.post("/mcp", toolCall(5, "log", Json::object()), bearer(), theirs)),
            (std::vector<std::string>{"debug", "info"}));
  // Uses a valid session but accepts JSON only, so it is the missing stream that the tool refuses
  // and not the session.
  auto plain = c.post("/mcp", toolCall(6, "log", Json::object()), bearer(),
                      "Accept: application/json\r\nMcp-Session-Id: " + sessionId(mine) +
                          "\r\nMCP-Protocol-Version: 2025-11-25\r\n");
  EXPECT_EQ(plain.json()["result"]["content"][0]["text"], "log needs an event stream") << plain.body;
}

// A host of the 2026-07-28 revision alone.
class DevhostEra2026 : public Devhost {
 protected:
  // Started once per test, as for the 2025 era; a failure here keeps the test body from running.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({"--era", "2026"})); }
  static std::string heads(const std::string& method, const std::string& name = "") {
    std::string h = std::string(kAcceptBoth) + "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + method + "\r\n";
    return name.empty() ? h : h + "Mcp-Name: " + name + "\r\n";
  }
  // The version is put in last and overrides one given in `more`. Tests that need a different
  // version write their _meta by hand.
  static Json meta(Json more = Json::object()) {
    more["io.modelcontextprotocol/protocolVersion"] = "2026-07-28";
    return more;
  }
};

TEST_F(DevhostEra2026, RefusesInitializeAndEveryOtherVersionWithTheOneItSpeaks) {
  auto refusal = [](const Json& id, const Json& requested) {
    // "requested" is included only when the client named a version somewhere, in the header or in
    // the body. A request that names none gets a refusal without that member.
    Json data = {{"supported", {"2026-07-28"}}};
    if (!requested.is_null()) data["requested"] = requested;
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"error", {{"code", -32022}, {"message", "Unsupported protocol version"}, {"data", data}}}};
  };
  struct Case {
    std::string what, headers, body;
    int status;
    Json want;  // the whole body, or at /error/code when a number
  };
  const std::string old = std::string(kAcceptBoth) + "MCP-Protocol-Version: 2025-11-25\r\n";
  // Which error comes depends on whether the client named the right version at all. Naming none or
  // an older one gives -32022 with the supported list; naming it in the body but not in the header
  // is a mismatch, -32020; and with both in place an obsolete method is just unknown, 404 and
  // -32601.
  const std::vector<Case> cases = {
      {"initialize", kAcceptBoth,
       rpc(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}), 400,
       refusal(1, "2025-06-18")},
      {"initialize with a header", heads("initialize"),
       rpc("i", "initialize", {{"protocolVersion", "2025-11-25"}, {"_meta", meta()}}), 400, refusal("i", "2025-11-25")},
      {"initialize naming nothing", kAcceptBoth, rpc(2, "initialize"), 400, refusal(2, nullptr)},
      {"an older version's header", old, rpc(3, "tools/list"), 400, refusal(3, "2025-11-25")},
      {"an older version in the body", kAcceptBoth,
       rpc(4, "tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2025-06-18"}}}}), 400,
       refusal(4, "2025-06-18")},
      {"no version at all", kAcceptBoth, rpc(5, "tools/list"), 400, refusal(5, nullptr)},
      {"ping", kAcceptBoth, rpc(6, "ping"), 400, refusal(6, nullptr)},
      {"the version in the body only", kAcceptBoth, rpc(7, "tools/list", {{"_meta", meta()}}), 400, -32020},
      {"ping of the revision", heads("ping"), rpc(8, "ping", {{"_meta", meta()}}), 404, -32601},
  };
  Conn c(port);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.post("/mcp", k.body, bearer(), k.headers);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.header("mcp-session-id"), "");
    // A number in the table stands for the error code alone; an object is the complete body.
    if (k.want.is_number()) EXPECT_EQ(r.json()["error"]["code"], k.want) << r.body;
    else EXPECT_EQ(r.json(), k.want) << r.body;
  }
  auto d = c.post("/mcp", rpc(9, "server/discover", {{"_meta", meta()}}), bearer(), heads("server/discover")).json();
  EXPECT_EQ(d["result"]["supportedVersions"], Json({"2026-07-28"})) << d;
  EXPECT_EQ(d["result"]["capabilities"],
            Json({{"tools", {{"listChanged", true}}},
                  {"resources", {{"subscribe", true}, {"listChanged", true}}},
                  {"prompts", {{"listChanged", true}}},
                  {"logging", Json::object()}}))
      << d;
  for (const char* method : {"GET", "DELETE"}) {
    Conn g(port);
    // The session header makes no difference: this era has no sessions to stream from or to
    // delete.
    EXPECT_EQ(g.post("/mcp", "", bearer(), heads("tools/list") + "Mcp-Session-Id: x\r\n", method).status, 405) << method;
  }
}

TEST_F(DevhostEra2026, LogHonoursTheLevelEachRequestNames) {
  Conn c(port);
  for (const auto& [level, want] : kLevelCases) {
    SCOPED_TRACE(level.dump());
    // The level is part of each request, and nothing is remembered between them. Leaving it out
    // gives the default, both levels, whatever the request before asked for.
    Json m = level.is_null() ? meta() : meta({{"io.modelcontextprotocol/logLevel", level}});
    auto r = c.post("/mcp", toolCall(1, "log", Json::object(), m), bearer(), heads("tools/call", "log"));
    EXPECT_EQ(loggedLevels(r), want);
    EXPECT_EQ(eventData(r.body).back()["result"]["resultType"], "complete") << r.body;
  }
  auto bad = c.post("/mcp", toolCall(2, "log", Json::object(), meta({{"io.modelcontextprotocol/logLevel", "loud"}})),
                    bearer(), heads("tools/call", "log"));
  // An unknown level refuses the call itself, so the tool does not run; it is not a tool error
  // inside a result.
  EXPECT_EQ(bad.json()["error"]["code"], -32602) << bad.body;
}

// Both revisions on one endpoint: a modern request names its level, an
// older one without a session has none to set.
TEST_F(Devhost, LogHonoursAModernRequestsLevelBesideOlderRequests) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string modern =
      std::string(kAcceptBoth) + "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: log\r\n";
  Conn c(port);
  for (const auto& [level, want] : kLevelCases) {
    SCOPED_TRACE(level.dump());
    Json m = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
    if (!level.is_null()) m["io.modelcontextprotocol/logLevel"] = level;
    EXPECT_EQ(loggedLevels(c.post("/mcp", toolCall(1, "log", Json::object(), m), bearer(), modern)), want);
    // Sent after each modern call on the same connection: the level that one named must not carry
    // over to an older request, which gets both messages in every pass.
    EXPECT_EQ(loggedLevels(c.post("/mcp", toolCall(2, "log", Json::object()), bearer(), kAcceptBoth)),
              (std::vector<std::string>{"debug", "info"}));
  }
  // Without a session there is nowhere to keep a level, so this host does not know the method at
  // all.
  EXPECT_EQ(c.post("/mcp", rpc(3, "logging/setLevel", {{"level", "info"}}), bearer()).json()["error"]["code"], -32601);
}

// The bridge in front of the devhost, line by line.
class Bridged : public Devhost {
 protected:
  void bridge(std::map<std::string, std::string> env = {}) {
    // Call after start(), which provides the port and token. insert() keeps entries that are
    // already there, so a test may override one of these three through `env`.
    env.insert({{"HOME", home.path()}, {"KALVORN_API_PORT", std::to_string(port)}, {"KALVORN_API_TOKEN", token}});
    kalvorn = std::make_unique<Child>(KALVORN_BIN, std::vector<std::string>{"mcp"}, env);
  }
  Json ask(const std::string& line) {
    // One message per line in both directions. The next line is taken to be the reply, so this
    // fits only where no notification or question can come first; otherwise write and read
    // separately.
    kalvorn->write(line + "\n");
    return next();
  }
  Json next() {
    auto l = kalvorn->readLine();
    // Without a line the bridge's error output becomes the value, so the failed comparison shows
    // what the bridge had to say.
    return l ? Json::parse(*l, nullptr, false) : Json("no line; stderr: " + kalvorn->stderrText());
  }
  // Being a member of the derived class it is destroyed before the host, so the bridge goes first.
  std::unique_ptr<Child> kalvorn;
};

TEST_F(Bridged, ModernRequestsCarryTheirHeadersAndGetTheHostsOwnErrors) {
  ASSERT_NO_FATAL_FAILURE(start());
  bridge();
  const Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", {{"roots", Json::object()}}}};
  // The keys of a Json object are kept sorted, so dump() gives exact, limit, region whatever the
  // order here. The lookup tool answers with its arguments as text, and the comparisons below rest
  // on both sides writing them the same way.
  const Json lookupArgs = {{"region", "eu-1"}, {"limit", 42}, {"exact", true}};

  Json d = ask(rpc(1, "server/discover", {{"_meta", meta}}));
  EXPECT_EQ(d["result"]["supportedVersions"][0], "2026-07-28") << d;
  // Before the tool's definition went by, the bridge cannot know which
  // arguments the host wants in headers: refused, it lists the tools itself
  // and sends the call again, and the client sees only the answer.
  Json early = ask(toolCall(2, "lookup", lookupArgs, meta));
  EXPECT_EQ(early["id"], 2) << early;
  EXPECT_EQ(early["result"]["content"][0]["text"], lookupArgs.dump()) << early;

  Json list = ask(rpc(3, "tools/list", {{"_meta", meta}}));
  ASSERT_TRUE(list.contains("result")) << list;
  Json found = ask(toolCall(4, "lookup", lookupArgs, meta));
  EXPECT_EQ(found["result"]["content"][0]["text"], lookupArgs.dump()) << found;
  // A value that needs the base64 form, in a parameter and in the name.
  Json spaced = ask(toolCall(5, "lookup", {{"region", " r\xC3\xA9gion\n"}}, meta));
  EXPECT_EQ(spaced["result"]["content"][0]["text"], Json({{"region", " r\xC3\xA9gion\n"}}).dump()) << spaced;
  Json named = ask(toolCall(6, "h\xC3\xA9llo", Json::object(), meta));
  EXPECT_EQ(named["error"]["message"], "Unknown tool: h\xC3\xA9llo") << named;

  // A modern client gets the request for input as it is: the bridge neither asks the question
  // itself nor waits for the answer.
  Json input = ask(toolCall(7, "ask", {{"kind", "roots"}}, meta));
  EXPECT_EQ(input["result"]["resultType"], "input_required") << input;
  EXPECT_EQ(input["result"]["inputRequests"]["answer"]["method"], "roots/list") << input;

  Json old = ask(rpc("v", "tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "1999-01-01"}}}}));
  EXPECT_EQ(old["id"], "v") << old;
  // The host's refusal arrives whole, with its own code and the data that tells a client which
  // versions it could use instead.
  EXPECT_EQ(old["error"]["code"], -32022) << old;
  EXPECT_EQ(old["error"]["data"]["requested"], "1999-01-01") << old;
  EXPECT_EQ(old["error"]["data"]["supported"][0], "2026-07-28") << old;
  Json unknown = ask(rpc(8, "no/such", {{"_meta", meta}}));
  EXPECT_EQ(unknown["id"], 8) << unknown;
  EXPECT_EQ(unknown["error"]["code"], -32601) << unknown;

  // The end of its input is the bridge's signal to finish, and it must then exit normally.
  kalvorn->closeStdin();
  EXPECT_EQ(kalvorn->wait(), 0);
}

// A host of the 2025 ways: sessions it may forget, and streams it ends
// early. The client sees nothing of either, only its answers.
TEST_F(Bridged, SessionsSurviveAForgetfulHostAndEarlyStreamsAreResumed) {
  ASSERT_NO_FATAL_FAILURE(start({"--era", "2025", "--resumable-streams"}));
  bridge();
  Json init = ask(rpc(1, "initialize", {{"protocolVersion", "2025-11-25"},
                                        {"capabilities", {{"elicitation", Json::object()}}},
                                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
  ASSERT_EQ(init["result"]["protocolVersion"], "2025-11-25") << init;
  // The rest of the line is the 32-character session id and " opened". It is kept to compare with
  // the session that replaces it.
  const std::string first = lineAfter("[mcp] session ");
  kalvorn->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");

  kalvorn->write(toolCall(2, "stream", {{"count", 3}, {"delayMs", 50}}, {{"progressToken", "p"}}) + "\n");
  // The host ends the stream after its first message, so the later steps reach the client only
  // because the bridge resumes it. A lost or repeated event would put the numbers 1, 2, 3 out of
  // step.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(next()["params"]["progress"], i);
  Json streamed = next();
  EXPECT_EQ(streamed["id"], 2) << streamed;
  EXPECT_TRUE(streamed.contains("result")) << streamed;

  // The question comes before the stream ends; the answer after it resumes.
  Json q = ask(toolCall(3, "ask", {{"kind", "elicitation"}}));
  ASSERT_EQ(q["method"], "elicitation/create") << q;
  // The answer repeats the id of the question, which is what ties it to the waiting call.
  Json answer = {{"jsonrpc", "2.0"}, {"id", q["id"]}, {"result", {{"action", "accept"}, {"content", {{"colour", "red"}}}}}};
  Json asked = ask(answer.dump());
  EXPECT_EQ(asked["id"], 3) << asked;
  EXPECT_EQ(Json::parse(asked["result"]["content"][0]["text"].get<std::string>(), nullptr, false), answer["result"]);

  Conn admin(port);
  EXPECT_EQ(admin.post("/admin/forget-sessions", "", bearer()).json(), Json({{"forgot", 1}}));
  // The host no longer knows the bridge's session when this arrives. The client sends its call
  // once and gets the result; opening another session and repeating the call is left to the
  // bridge.
  Json echoed = ask(toolCall(4, "echo", {{"text", "after"}}));
  EXPECT_EQ(echoed["result"]["content"][0]["text"], "after") << echoed;
  const std::string second = lineAfter("[mcp] session ");
  // The first 32 characters are the id, so this shows that the session is a new one and not the
  // old one revived.
  EXPECT_NE(second.substr(0, 32), first.substr(0, 32));
  EXPECT_EQ(second.substr(32), " opened");

  kalvorn->closeStdin();
  EXPECT_EQ(kalvorn->wait(), 0);
  EXPECT_EQ(lineAfter("[mcp] session " + second.substr(0, 32) + " "), "ended");
  // Only the new session is logged; nothing of the resumed streams.
  EXPECT_EQ(kalvorn->stderrText(), "[kalvorn mcp] upstream 404: session lost, setting it up again\n");
}

// A 2025 client's whole session through the bridge, the devhost in one era.
class BridgedEras : public Bridged {
 protected:
  void session(const std::string& era, std::map<std::string, std::string> env = {}) {
    // A failure to start returns from here at once, before bridge() could run with port 0 and no
    // token. Callers wrap session() in turn for the same reason.
    ASSERT_NO_FATAL_FAILURE(start({"--era", era}));
    bridge(std::move(env));
  }
  // The client's initialize, then its notifications/initialized.
  Json initialize() {
    // The client always speaks 2025-06-18 here, whatever the host's era. The notification
    // afterwards has no reply, so it is written without reading a line.
    Json init =
        ask(rpc(1, "initialize",
                {{"protocolVersion", "2025-06-18"},
                 {"capabilities",
                  {{"elicitation", Json::object()}, {"sampling", Json::object()}, {"roots", {{"listChanged", true}}}}},
                 {"clientInfo", {{"name", "eras-test"}, {"version", "1"}}}}));
    write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return init;
  }
  // Every line the client gets goes through here, so that a line it must
  // never see is looked for in all of them.
  Json line() {
    Json l = next();
    seen.push_back(l);
    return l;
  }
  void write(const std::string& l) { kalvorn->write(l + "\n"); }
  // The lines up to and with the reply to `id`.
  std::vector<Json> through(const Json& id) {
    // Collects the notifications that come before a reply. A reply is recognised by its id and by
    // having no method, because a question from the host also carries an id. Anything that is not
    // an object, such as the note for a missing line, ends the loop too, so it cannot run on after
    // the bridge has stopped.
    std::vector<Json> got;
    for (;;) {
      got.push_back(line());
      const Json& l = got.back();
      if (!l.is_object() || (!l.contains("method") && l.value("id", Json()) == id)) return got;
    }
  }
  // Stops the devhost; its output lines from here on.
  std::vector<std::string> stopHost() {
    // Drains the output to its end before waiting for the exit. Lines already taken by lineAfter()
    // are gone, so the result covers only what no earlier call has read.
    kill(host->pid(), SIGTERM);
    std::vector<std::string> rest;
    while (auto l = host->readLine()) rest.push_back(*l);
    EXPECT_EQ(host->wait(), 0);
    return rest;
  }
  // An answer to a question the client was asked.
  static std::string reply(const Json& question, const Json& answer) {
    Json r = answer;
    r["jsonrpc"] = "2.0";
    r["id"] = question["id"];
    return r.dump();
  }
  static bool never(const std::vector<Json>& lines, const std::string& method) {
    // The check on the type comes first, since value() may be used on objects only, and `lines`
    // can also hold the plain-text note for a missing line.
    return std::none_of(lines.begin(), lines.end(),
                        [&](const Json& l) { return l.is_object() && l.value("method", "") == method; });
  }
  std::vector<Json> seen;
};

namespace {

struct AskCase {
  std::string kind, method;
  Json answer;     // the client's: {"result": ...} or {"error": ...}
  Json wantError;  // the call's error, when the client's answer is one
};

// The order matters to the tests that use it. The first entry serves as the sample elicitation
// wherever one is needed. In the run with ids from 11 on, the fourth entry, the refused roots
// question, gets id 14, and the expected error output names that number.
const std::vector<AskCase> kAskCases = {
    {"elicitation",
     "elicitation/create",
     {{"result", {{"action", "accept"}, {"content", {{"colour", "teal"}}}}}},
     nullptr},
    {"sampling",
     "sampling/createMessage",
     {{"result", {{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "hi"}}}, {"model", "m"}}}},
     nullptr},
    {"roots", "roots/list", {{"result", {{"roots", {{{"uri", "file:///w"}, {"name", "w"}}}}}}}, nullptr},
    {"roots",
     "roots/list",
     {{"error", {{"code", -32601}, {"message", "no roots here"}}}},
     {{"code", -32603}, {"message", "the client did not answer the host's roots/list: no roots here"}}},
};

}  // namespace

// The two hosts that answer server/discover with 2026-07-28: the bridge
// serves the client as a 2025 server, and the host sees only requests of
// its own revision.
class BridgedModern : public BridgedEras, public ::testing::WithParamInterface<const char*> {};

// Runs each test of this fixture once per value; GetParam() is passed to the host as its era.
INSTANTIATE_TEST_SUITE_P(Eras, BridgedModern, ::testing::Values("2026", "both"));

TEST_P(BridgedModern, ServesA2025ClientsWholeSession) {
  ASSERT_NO_FATAL_FAILURE(session(GetParam()));
  // The 2026-only devhost refuses an initialize with -32022; this answer
  // is the bridge's, from the discovery.
  Json init = initialize();
  EXPECT_EQ(init["id"], 1) << init;
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18") << init;
  EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "kalvorn-devhost"}, {"version", "0.2.0"}})) << init;
  EXPECT_EQ(init["result"]["capabilities"]["tools"], Json({{"listChanged", true}})) << init;
  EXPECT_EQ(init["result"]["capabilities"]["resources"]["subscribe"], true) << init;
  EXPECT_EQ(init["result"]["instructions"].get<std::string>().rfind("A development stand-in", 0), 0u) << init;
  // The capabilities are those of the host behind the bridge: the 2026 host offers logging and the
  // one with both eras does not, so the expectation follows the parameter.
  EXPECT_EQ(init["result"]["capabilities"].contains("logging"), std::string(GetParam()) == "2026") << init;
  // The bridge's own listen, once the client said it is ready.
  const std::string listen = lineAfter("[mcp] listen ");
  // The id carries the bridge's own prefix, in JSON quotes, since the client never asked for a
  // listen. The line is kept to recognise this listen when it is replaced.
  EXPECT_EQ(listen.rfind("\"kalvorn-listen-", 0), 0u) << listen;
  EXPECT_TRUE(listen.ends_with("\" open")) << listen;

  Json list = ask(rpc(2, "tools/list"));
  EXPECT_EQ(list["id"], 2) << list;
  ASSERT_EQ(list["result"]["tools"].size(), 8u) << list;
  EXPECT_EQ(list["result"]["tools"][0]["name"], "echo") << list;

  write(toolCall(3, "stream", {{"count", 3}, {"delayMs", 0}}, {{"progressToken", "p"}}));
  auto streamed = through(3);
  // Three progress lines and the reply. The client's own progress token must be on them, even
  // though the host received the call in another revision.
  ASSERT_EQ(streamed.size(), 4u) << Json(streamed);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(streamed[i]["method"], "notifications/progress") << streamed[i];
    EXPECT_EQ(streamed[i]["params"]["progressToken"], "p") << streamed[i];
    EXPECT_EQ(streamed[i]["params"]["progress"], i + 1) << streamed[i];
  }
  EXPECT_EQ(streamed[3]["result"]["content"][0]["text"], "streamed 3 steps") << streamed[3];

  int id = 10;
  for (const auto& k : kAskCases) {
    SCOPED_TRACE(k.kind + " " + k.answer.dump());
    ++id;
    write(toolCall(id, "ask", {{"kind", k.kind}}));
    Json q = line();
    EXPECT_EQ(q["method"], k.method) << q;
    ASSERT_TRUE(q["id"].is_string()) << q;
    EXPECT_EQ(q["id"].get<std::string>().rfind("kalvorn-input-", 0), 0u) << q;
    // The host finished the call by asking for input, under the client's id. The client saw an
    // ordinary question instead, with an id that the bridge made up.
    EXPECT_EQ(lineAfter("[mcp] input required for "), std::to_string(id) + ": " + k.method);
    write(reply(q, k.answer));
    Json done = line();
    EXPECT_EQ(done["id"], id) << done;
    if (k.wantError.is_null()) {
      EXPECT_EQ(Json::parse(done["result"]["content"][0].value("text", ""), nullptr, false), k.answer["result"])
          << done;
      // The answer reached the host in a second call with an id of the bridge's own, yet the reply
      // to the client has the original one. When the client refuses, no retry is made, so this
      // line is looked for only in the good cases.
      EXPECT_EQ(lineAfter("[mcp] answered in retry ").rfind("\"kalvorn-retry-", 0), 0u);
    } else {
      EXPECT_EQ(done["error"], k.wantError) << done;
    }
  }

  // A cancel while the question is out takes the question back.
  write(toolCall(15, "ask", {{"kind", "elicitation"}}));
  Json asked = line();
  EXPECT_EQ(lineAfter("[mcp] input required for "), "15: elicitation/create");
  write(cancel(15).dump());
  Json back = line();
  // The question was the bridge's, so it is the bridge that withdraws it, naming the id the client
  // was given and not the id of the cancelled call.
  EXPECT_EQ(back["method"], "notifications/cancelled") << back;
  EXPECT_EQ(back["params"]["requestId"], asked["id"]) << back;
  // A late answer to it gets nothing (the next line read is the next reply).
  write(reply(asked, kAskCases[0].answer));

  // Change notifications come from the bridge's listen; a subscription
  // opens it again with the URI.
  write(rpc(20, "resources/subscribe", {{"uri", "devhost://readme"}}));
  EXPECT_EQ(line(), Json({{"jsonrpc", "2.0"}, {"id", 20}, {"result", Json::object()}}));
  // The first one ends and another opens, in either order; both before a
  // notice, or the host would still count the first.
  std::string again, ended;
  for (int i = 0; i < 2; ++i) {
    // The two lines are sorted by how they end. Each must turn up once in the two passes; if both
    // were of the same kind, the other variable would stay empty and fail below.
    std::string said = lineAfter("[mcp] listen ");
    (said.ends_with("\" open") ? again : ended) = said;
  }
  EXPECT_TRUE(again.ends_with("\" open")) << again;
  EXPECT_NE(again, listen);
  // Cutting the five characters of " open" from the first line leaves the quoted id, so this shows
  // that it was the first listen that ended.
  EXPECT_EQ(ended.rfind(listen.substr(0, listen.size() - 5) + " ended", 0), 0u) << ended;
  struct Notice {
    std::string what, method;
  };
  for (const auto& [what, method] : std::vector<Notice>{{"tools", "notifications/tools/list_changed"},
                                                        {"prompts", "notifications/prompts/list_changed"},
                                                        {"resources", "notifications/resources/list_changed"},
                                                        {"devhost://readme", "notifications/resources/updated"}}) {
    SCOPED_TRACE(what);
    write(toolCall(21, "notify", {{"what", what}}));
    // The notice and the reply come on two connections, in either order.
    std::vector<Json> two = {line(), line()};
    // Puts the notice first whichever way they came: only the reply has an id.
    if (two[0].contains("id")) std::swap(two[0], two[1]);
    EXPECT_EQ(two[0]["method"], method) << two[0];
    if (what.starts_with("devhost://")) EXPECT_EQ(two[0]["params"]["uri"], what) << two[0];
    EXPECT_EQ(two[1]["id"], 21) << two[1];
    // One stream, because the host sees a single listen from the bridge. A count of 2 would mean
    // that the earlier listen was still open.
    EXPECT_EQ(two[1]["result"]["content"][0]["text"], "notified 1 streams") << two[1];
  }

  EXPECT_EQ(ask(rpc(30, "logging/setLevel", {{"level", "info"}})),
            Json({{"jsonrpc", "2.0"}, {"id", 30}, {"result", Json::object()}}));
  write(toolCall(31, "log", Json::object()));
  auto logs = through(31);
  // The info message and the result. The debug message that the tool also produces is left out at
  // this level, so the bridge must have passed the client's setting on with the call.
  ASSERT_EQ(logs.size(), 2u) << Json(logs);
  EXPECT_EQ(logs[0]["method"], "notifications/message") << logs[0];
  EXPECT_EQ(logs[0]["params"]["level"], "info") << logs[0];
  EXPECT_EQ(logs[1]["result"]["content"][0]["text"], "logged 1 messages") << logs[1];

  // A cancel closes the call's connection and posts nothing: the devhost
  // sees the connection go, not a cancel.
  write(toolCall(40, "slow", {{"ms", 60000}}));
  EXPECT_EQ(lineAfter("[mcp] call 40 "), "started");
  write(cancel(40).dump());
  // Tells the two ways of stopping apart: a posted cancel would read "stopped: cancelled".
  EXPECT_EQ(lineAfter("[mcp] call 40 "), "stopped: connection closed");
  // Nothing of the cancelled call comes before the next reply.
  EXPECT_EQ(ask(rpc(41, "ping")), Json({{"jsonrpc", "2.0"}, {"id", 41}, {"result", Json::object()}}));

  kalvorn->closeStdin();
  EXPECT_EQ(kalvorn->wait(), 0);
  // The complete error output of the run, so nothing else in the session may have caused a
  // complaint. Request 14 is the refused roots question.
  EXPECT_EQ(kalvorn->stderrText(),
            "[kalvorn mcp] request 14 ended: the client did not answer the host's roots/list: no roots here\n");
  EXPECT_TRUE(never(seen, "notifications/subscriptions/acknowledged")) << Json(seen);
  // Covers the lines not read so far. A session line among them would mean that the bridge had
  // fallen back to the older way with a host that does not need it.
  for (const auto& l : stopHost()) EXPECT_EQ(l.find("session"), std::string::npos) << l;
}

// A 2025-only host turns the probe down: the session is relayed as it
// comes, with the host's session, its standing stream and its own questions.
TEST_F(BridgedEras, A2025OnlyHostIsRelayedUntranslated) {
  ASSERT_NO_FATAL_FAILURE(session("2025"));
  Json init = initialize();
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18") << init;
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "kalvorn-devhost") << init;
  const std::string opened = lineAfter("[mcp] session ");
  // 32 characters of session id and the 7 of " opened".
  ASSERT_EQ(opened.size(), 32u + 7) << opened;
  EXPECT_EQ(opened.substr(32), " opened");
  const std::string sid = opened.substr(0, 32);
  EXPECT_EQ(lineAfter("[mcp] standing stream " + sid + " "), "open");

  write(toolCall(2, "ask", {{"kind", "elicitation"}}));
  Json q = line();
  EXPECT_EQ(q["method"], "elicitation/create") << q;
  // With a translated session the id would begin with the bridge's prefix. Here the question
  // passes through as the host wrote it.
  EXPECT_EQ(q["id"], "devhost-1") << q;  // the host's own id
  EXPECT_EQ(lineAfter("[mcp] asked "), "devhost-1 elicitation/create");
  write(reply(q, kAskCases[0].answer));
  Json done = line();
  EXPECT_EQ(done["id"], 2) << done;
  EXPECT_EQ(Json::parse(done["result"]["content"][0].value("text", ""), nullptr, false), kAskCases[0].answer["result"]);
  // That member belongs to the newer revision and would give away a translation.
  EXPECT_FALSE(done["result"].contains("resultType")) << done;

  // The level is the host's session's; notices come on its standing stream.
  EXPECT_EQ(ask(rpc(3, "logging/setLevel", {{"level", "info"}}))["result"], Json::object());
  write(toolCall(5, "log", Json::object()));
  auto logs = through(5);
  ASSERT_EQ(logs.size(), 2u) << Json(logs);
  EXPECT_EQ(logs[0]["params"]["level"], "info") << logs[0];
  write(toolCall(6, "notify", {{"what", "tools"}}));
  std::vector<Json> two = {line(), line()};
  // The notice travels on the standing stream and the reply on the call's own connection, so
  // either may come first.
  if (two[0].contains("id")) std::swap(two[0], two[1]);
  EXPECT_EQ(two[0],
            Json({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}, {"params", Json::object()}}));
  EXPECT_EQ(two[1]["result"]["content"][0]["text"], "notified 1 streams") << two[1];

  kalvorn->closeStdin();
  EXPECT_EQ(kalvorn->wait(), 0);
  // Turning down the bridge's probe is normal for such a host and must not be reported as a
  // problem.
  EXPECT_EQ(kalvorn->stderrText(), "");
  EXPECT_EQ(lineAfter("[mcp] session " + sid + " "), "ended");
}

// KALVORN_MCP_TRANSLATE before a host of both eras: off relays the
// initialize itself and every message after it; anything but off translates.
TEST_F(BridgedEras, TranslateSettingDecidesBeforeAHostOfBothEras) {
  struct Case {
    std::optional<std::string> setting;
    bool translated;
    std::string err;
  };
  // The last row shows that a value which is neither on nor off counts as on and earns one line of
  // warning. An unset variable behaves like "on" and warns of nothing.
  const std::vector<Case> cases = {
      {"off", false, ""},
      {"on", true, ""},
      {std::nullopt, true, ""},
      {"bogus", true, "[kalvorn mcp] KALVORN_MCP_TRANSLATE=\"bogus\" is neither on nor off; translating\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.setting.value_or("(unset)"));
    std::map<std::string, std::string> env;
    // Left out of the environment for the unset row; an empty value would be a different case.
    if (k.setting) env["KALVORN_MCP_TRANSLATE"] = *k.setting;
    // Each pass gets its own host and bridge. Both are stopped at the end of the pass, so the next
    // one starts afresh with question ids and log lines.
    ASSERT_NO_FATAL_FAILURE(session("both", env));
    // The host's own answer to an initialize tells of no changes; the
    // bridge's, from the discovery, of those its listen brings.
    Json init = initialize();
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18") << init;
    EXPECT_EQ(init["result"]["capabilities"]["tools"]["listChanged"], k.translated) << init;

    write(toolCall(2, "ask", {{"kind", "elicitation"}}));
    Json q = line();
    ASSERT_TRUE(q["id"].is_string()) << q;
    EXPECT_EQ(q["id"].get<std::string>().rfind(k.translated ? "kalvorn-input-" : "devhost-", 0), 0u) << q;
    write(reply(q, kAskCases[0].answer));
    EXPECT_EQ(line()["id"], 2);
    // The level is the bridge's to keep; the host of both eras takes none
    // from an older request.
    Json level = ask(rpc(3, "logging/setLevel", {{"level", "info"}}));
    EXPECT_EQ(level.contains("result"), k.translated) << level;

    kalvorn->closeStdin();
    EXPECT_EQ(kalvorn->wait(), 0);
    EXPECT_EQ(kalvorn->stderrText(), k.err);
    bool listened = false, inputAsked = false;
    // No line of the host has been read since it started, so these are all it printed. Relayed
    // requests leave neither kind of line; translated ones must leave both.
    for (const auto& l : stopHost()) {
      listened = listened || l.starts_with("[mcp] listen ");
      inputAsked = inputAsked || l.starts_with("[mcp] input required ");
    }
    EXPECT_EQ(listened, k.translated);
    EXPECT_EQ(inputAsked, k.translated);
  }
}

// A client of 2026-07-28 alone in front of a 2025-only devhost: the bridge
// keeps the host's session and serves the client in its revision.
class BridgedOlder : public BridgedEras {
 protected:
  static Json meta(Json more = Json::object()) {
    Json m = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
              {"io.modelcontextprotocol/clientInfo", {{"name", "older-test"}, {"version", "3"}}},
              {"io.modelcontextprotocol/clientCapabilities",
               {{"elicitation", Json::object()}, {"roots", Json::object()}}}};
    // update() lets `more` replace a member of the same name as well as add new ones.
    m.update(more);
    return m;
  }
  static std::string req(const Json& id, const std::string& method, Json params = Json::object(),
                         Json more = Json::object()) {
    // `more` ends up in _meta, where a progress token or a log level belongs; `params` are the
    // method's own. The identity and capabilities go with each request, since this revision has no
    // initialize to state them once.
    params["_meta"] = meta(std::move(more));
    return rpc(id, method, params);
  }
  static Json withMeta(Json m) {
    // For notifications built elsewhere, such as cancel(), which need the same _meta as the
    // requests.
    m["params"]["_meta"] = meta();
    return m;
  }
};

TEST_F(BridgedOlder, ServesA2026ClientsWholeSessionOnTheHostsSession) {
  ASSERT_NO_FATAL_FAILURE(session("2025"));
  const Json serverInfo = {{"io.modelcontextprotocol/serverInfo", {{"name", "kalvorn-devhost"}, {"version", "0.2.0"}}}};

  // The first request is refused for want of a session: the bridge opens
  // one with the client's identity and answers from its InitializeResult.
  Json d = ask(req("server-discover-probe-1", "server/discover"));
  EXPECT_EQ(d["id"], "server-discover-probe-1") << d;
  EXPECT_EQ(d["result"]["resultType"], "complete") << d;
  EXPECT_EQ(d["result"]["supportedVersions"], Json({"2026-07-28"})) << d;
  EXPECT_EQ(d["result"]["capabilities"]["resources"]["subscribe"], true) << d;
  EXPECT_EQ(d["result"]["_meta"], serverInfo) << d;
  EXPECT_EQ(d["result"]["ttlMs"], 0) << d;
  // Private, where the host's own modern answers say public: these answers come out of one
  // client's session.
  EXPECT_EQ(d["result"]["cacheScope"], "private") << d;
  EXPECT_EQ(d["result"]["instructions"].get<std::string>().rfind("A development stand-in", 0), 0u) << d;
  const std::string opened = lineAfter("[mcp] session ");
  ASSERT_EQ(opened.size(), 32u + 7) << opened;
  const std::string sid = opened.substr(0, 32);
  EXPECT_EQ(lineAfter("[mcp] standing stream " + sid + " "), "open");

  Json list = ask(req(2, "tools/list"));
  ASSERT_EQ(list["result"]["tools"].size(), 8u) << list;
  EXPECT_EQ(list["result"]["resultType"], "complete") << list;
  EXPECT_EQ(list["result"]["ttlMs"], 0) << list;
  EXPECT_EQ(list["result"]["cacheScope"], "private") << list;

  write(req(3, "tools/call", {{"name", "stream"}, {"arguments", {{"count", 3}, {"delayMs", 0}}}}, {{"progressToken", "p"}}));
  auto streamed = through(3);
  ASSERT_EQ(streamed.size(), 4u) << Json(streamed);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(streamed[i]["params"]["progressToken"], "p") << streamed[i];
    EXPECT_EQ(streamed[i]["params"]["progress"], i + 1) << streamed[i];
  }
  EXPECT_EQ(streamed[3]["result"]["content"][0]["text"], "streamed 3 steps") << streamed[3];
  EXPECT_EQ(streamed[3]["result"]["resultType"], "complete") << streamed[3];

  // The host's question comes back as a request for input; the retry's
  // answer goes to the host under the host's id.
  const Json callParams = {{"name", "ask"}, {"arguments", {{"kind", "elicitation"}}}};
  Json ir = ask(req(4, "tools/call", callParams));
  ASSERT_EQ(ir["result"]["resultType"], "input_required") << ir;
  ASSERT_EQ(ir["result"]["inputRequests"].size(), 1u) << ir;
  // The first entry, copied: its view lives no longer than the statement.
  const auto first = ir["result"]["inputRequests"].begin();
  const std::string key = first.key();
  const Json question = first.value();
  EXPECT_EQ(question["method"], "elicitation/create") << ir;
  EXPECT_EQ(question["params"]["message"], "Which colour?") << ir;
  // The line reads like "devhost-1 elicitation/create". The part before the blank is the id the
  // host waits for; the rest is the method.
  const std::string hostId = lineAfter("[mcp] asked ");
  EXPECT_EQ(hostId.substr(hostId.find(' ')), " elicitation/create");
  const Json answer = {{"action", "accept"}, {"content", {{"colour", "teal"}}}};
  Json retry = callParams;
  // The answer goes under the key the bridge chose in inputRequests, which is read from its reply
  // and not assumed.
  retry["inputResponses"] = {{key, answer}};
  retry["requestState"] = ir["result"]["requestState"];
  Json done = ask(req(5, "tools/call", retry));
  EXPECT_EQ(done["id"], 5) << done;
  EXPECT_EQ(done["result"]["resultType"], "complete") << done;
  EXPECT_EQ(Json::parse(done["result"]["content"][0].value("text", ""), nullptr, false), answer) << done;
  // Confirms that the answer reached the waiting call on the host under the host's own id, even
  // though the client sent it in a new request with id 5.
  EXPECT_EQ(lineAfter("[mcp] answered "), hostId.substr(0, hostId.find(' ')));
  // The same state again is refused.
  Json again = ask(req(6, "tools/call", retry));
  // The state stands for one waiting call, and that call is finished. Sending it a second time
  // gives -32602 and does not start the tool again.
  EXPECT_EQ(again["error"]["code"], -32602) << again;

  // The listen: acknowledged, then the host's notices stamped with its id.
  write(req("listen:0", "subscriptions/listen",
            {{"notifications", {{"toolsListChanged", true}, {"resourceSubscriptions", {"devhost://readme"}}}}}));
  Json ack = line();
  // The acknowledgement names what was asked for and carries the client's listen id, as the later
  // notices must.
  EXPECT_EQ(ack, Json({{"jsonrpc", "2.0"},
                       {"method", "notifications/subscriptions/acknowledged"},
                       {"params",
                        {{"notifications", {{"toolsListChanged", true}, {"resourceSubscriptions", {"devhost://readme"}}}},
                         {"_meta", {{kSubscriptionId, "listen:0"}}}}}}));
  for (const auto& [what, method] : std::vector<std::pair<std::string, std::string>>{
           {"tools", "notifications/tools/list_changed"}, {"devhost://readme", "notifications/resources/updated"}}) {
    SCOPED_TRACE(what);
    // The subscription is the bridge's errand: the notice counts once it is in.
    std::vector<Json> two;
    // Subscribing is a separate request of the bridge that may still be on its way, so a count of
    // 0 means try again. Fifty tries with 20 ms between them allow about a second.
    for (int tries = 0; tries < 50; ++tries) {
      write(req(7, "tools/call", {{"name", "notify"}, {"arguments", {{"what", what}}}}));
      Json r = line();
      // The notice came before the reply; the reply is then the next line.
      if (r.value("method", "") == method) {
        two = {r, line()};
        break;
      }
      // The reply came first and says that the notice was sent, so the notice has to be the next
      // line. Any other count falls through to the pause.
      if (r["result"]["content"][0]["text"] == "notified 1 streams") {
        two = {line(), r};
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Empty when no try got through, which fails here before the entries are looked at.
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0]["method"], method) << two[0];
    EXPECT_EQ(two[0]["params"]["_meta"][kSubscriptionId], "listen:0") << two[0];
    if (what.starts_with("devhost://")) EXPECT_EQ(two[0]["params"]["uri"], what) << two[0];
    EXPECT_EQ(two[1]["result"]["content"][0]["text"], "notified 1 streams") << two[1];
  }
  // Prompts were not asked for: their notice is not the listen's.
  write(req(8, "tools/call", {{"name", "notify"}, {"arguments", {{"what", "prompts"}}}}));
  // A prompts notice passed on by mistake would be read here in place of the reply, and it has no
  // id.
  EXPECT_EQ(line()["id"], 8);

  // The log level: messages only for the request that asked, at its level.
  write(req(9, "tools/call", {{"name", "log"}, {"arguments", Json::object()}}, {{"io.modelcontextprotocol/logLevel", "info"}}));
  auto logs = through(9);
  ASSERT_EQ(logs.size(), 2u) << Json(logs);
  EXPECT_EQ(logs[0]["method"], "notifications/message") << logs[0];
  EXPECT_EQ(logs[0]["params"]["level"], "info") << logs[0];
  EXPECT_EQ(logs[1]["result"]["content"][0]["text"], "logged 1 messages") << logs[1];
  write(req(10, "tools/call", {{"name", "log"}, {"arguments", Json::object()}}));
  auto quiet = through(10);
  // The reply alone: the level named by request 9 must not last beyond that request, even though
  // the host keeps its level for the whole session.
  EXPECT_EQ(quiet.size(), 1u) << Json(quiet);
  Json loud = ask(req(11, "tools/call", {{"name", "log"}, {"arguments", Json::object()}},
                      {{"io.modelcontextprotocol/logLevel", "loud"}}));
  EXPECT_EQ(loud["error"]["code"], -32602) << loud;

  // A cancel reaches the host under the call's id.
  write(req(12, "tools/call", {{"name", "slow"}, {"arguments", {{"ms", 60000}}}}));
  EXPECT_EQ(lineAfter("[mcp] call 12 "), "started");
  write(withMeta(cancel(12)).dump());
  // The stream closes and the cancel is posted, in either order.
  std::set<std::string> stopped;
  for (int i = 0; i < 2; ++i) {
    // The prefix is cut short so that it fits both lines, "[mcp] cancel 12" and "[mcp] call 12
    // stopped", whichever comes first. What remains up to the colon is "ancel 12" and "all 12
    // stopped"; the reason after the colon depends on the order and is dropped.
    const std::string l = lineAfter("[mcp] c");
    stopped.insert(l.substr(0, l.find(':')));
  }
  EXPECT_TRUE(stopped.count("ancel 12")) << Json(stopped);
  EXPECT_TRUE(stopped.count("all 12 stopped")) << Json(stopped);
  EXPECT_EQ(ask(req(13, "tools/list"))["id"], 13);

  write(withMeta(cancel("listen:0")).dump());
  kalvorn->closeStdin();
  EXPECT_EQ(kalvorn->wait(), 0);
  EXPECT_EQ(lineAfter("[mcp] session " + sid + " "), "ended");
  // This client's revision gets questions as input requests, so the host's own question must not
  // have come through among the recorded lines.
  EXPECT_TRUE(never(seen, "elicitation/create")) << Json(seen);
  EXPECT_TRUE(never(seen, "notifications/prompts/list_changed")) << Json(seen);
  // Exactly the two refusals made on purpose, the state used twice and the unknown level. Both are
  // the bridge's own, made before anything reached the host.
  EXPECT_EQ(kalvorn->stderrText(),
            "[kalvorn mcp] request 6 refused: unknown requestState: not one this bridge gave, or used already\n"
            "[kalvorn mcp] request 11 refused: unknown log level \"loud\"\n");
}

// Translation off: the request goes as the client wrote it, and the client
// gets the host's refusal.
TEST_F(BridgedOlder, TranslationOffRelaysTheHostsRefusal) {
  ASSERT_NO_FATAL_FAILURE(session("2025", {{"KALVORN_MCP_TRANSLATE", "off"}}));
  Json r = ask(req(1, "tools/list"));
  EXPECT_EQ(r["id"], 1) << r;
  EXPECT_FALSE(r.contains("result")) << r;
  // The host's refusal has a null id, so the client gets an error under its own id that says which
  // status came back.
  EXPECT_EQ(r["error"], Json({{"code", -32000}, {"message", "Kalvorn /mcp returned 400"}})) << r;
  kalvorn->closeStdin();
  EXPECT_EQ(kalvorn->wait(), 0);
  // The bridge must not have opened a session on the client's behalf when it was told to leave
  // things alone.
  for (const auto& l : stopHost()) EXPECT_EQ(l.find("[mcp] session"), std::string::npos) << l;
}

// A client's probe runs in a process of its own, stopped by SIGTERM once
// answered: it goes at once, and the session it opened ends with it.
TEST_F(BridgedOlder, AProbeProcessAnswersDiscoverAndEndsItsSessionOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(session("2025"));
  // The session is opened in the course of this one request, so by the time the answer is here
  // there is something to clean up.
  Json d = ask(req("server-discover-probe-1", "server/discover"));
  EXPECT_EQ(d["result"]["supportedVersions"], Json({"2026-07-28"})) << d;
  const std::string opened = lineAfter("[mcp] session ");
  ASSERT_EQ(opened.size(), 32u + 7) << opened;
  kalvorn->closeStdin();
  kill(kalvorn->pid(), SIGTERM);
  // Not killed by the wait's bound: it went by itself.
  int status = kalvorn->wait();
  // Closing the input and the signal arrive almost together, and either may be noticed first. Both
  // ways of ending are accepted; what counts is that the session is ended, as the next line
  // checks.
  EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status;
  EXPECT_EQ(lineAfter("[mcp] session " + opened.substr(0, 32) + " "), "ended");
}
