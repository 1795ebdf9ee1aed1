// Client for the host application's loopback API. Beast stays inside
// transport.cpp; this header is cheap to include.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runtime/runtime.h"
#include "transport/net.h"

namespace kalvorn::transport {

inline constexpr int64_t kDefaultMaxResponseBody = int64_t{100} * 1024 * 1024;

using Headers = std::map<std::string, std::string>;

// Kept-alive HTTP/1.1 connections, a few. The process-wide default is used when a
// Client names none; tests make their own to stay isolated.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  static std::shared_ptr<HttpClient> Default();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Response {
  int StatusCode = 0;
  std::string Body;
  std::string ContentType;
  std::string Captured;  // the header ExchangeOptions::capture named
};

// Takes an answer as it arrives, for a caller that relays it live.
class Sink {
 public:
  virtual ~Sink() = default;
  // The head of the final answer (interim 1xx heads are skipped), before
  // any of its body, with the value of the header the options asked to
  // capture (empty when absent). An error ends the exchange with it.
  virtual Result<void> OnHead(int status, std::string_view contentType, std::string_view captured) = 0;
  // The next bytes of the body, with any chunking undone.
  virtual Result<void> OnBody(std::string_view bytes) = 0;
};

struct ExchangeOptions {
  std::string method = "POST";  // GET and DELETE go without a body or its type
  // A header of the answer handed to Sink::OnHead, when not empty.
  std::string capture;
  // Bounds connect, write and the read of the whole answer.
  std::chrono::nanoseconds limit{0};
  // For an event-stream answer, once its head is in: the limit bounds only
  // each silence (none: no bound at all), and the body's size, declared or
  // not, is left to the sink, which sees it message by message.
  bool liveEventStreams = false;
  std::optional<std::chrono::nanoseconds> silence;
  // The body limit (zero or less: the client's).
  int64_t maxBody = 0;
  // Headers of this request alone, set after the caller's shared ones.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  // Only the status matters: the answer is read to its end for its framing
  // alone (Sink::OnHead gets the status, no type, no captured header; OnBody
  // gets nothing), without Beast's parser, whose table of header names costs
  // more than a short exchange. Not with live event streams or a capture.
  bool dropBody = false;
  // Whole header lines, "Name: value\r\n" each, sent as they are after all
  // the others: for headers built safe at the source, the cheap way. A line
  // that is not a token, ": " and a value without control characters fails
  // the exchange.
  std::string headLines;
};

// One POST whose answer goes to a Sink as it arrives. It never blocks: the
// owner waits for socket() to be ready for want(), or for deadline(), then
// calls Advance(). The connection goes back to the client when the answer
// ended cleanly; dropping an unfinished Exchange closes it.
class Exchange {
 public:
  enum class Want { Read, Write, Done };
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Want want() const;
  net::Socket socket() const;
  std::chrono::steady_clock::time_point deadline() const;
  // Moves the deadline on by time its owner could not serve it (blocked on
  // another stream): that time is not the peer's.
  void Postpone(std::chrono::steady_clock::duration d);
  // A live stream's bound on each silence, from now on (none: no bound).
  void Bound(std::optional<std::chrono::nanoseconds> silence);
  // Does all it can without blocking. An error ends the exchange.
  Result<Want> Advance();

  struct Impl;
  explicit Exchange(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Client {
  std::string BaseURL;
  std::string Token;
  std::shared_ptr<HttpClient> HTTP;  // none: the shared default
  int64_t MaxResponseBody = 0;       // zero or less: 100 MiB

  // Posts `body` as JSON to BaseURL + path. A Response comes back for every
  // status; an error means no usable answer. `limit` bounds connect, write
  // and the whole read. A refused connection keeps ECONNREFUSED in the chain.
  Result<Response> Post(std::string_view path, std::string_view body, const Headers* headers,
                        std::chrono::nanoseconds limit) const;

  // The same for any request the options describe.
  Result<Response> Send(std::string_view path, std::string_view body, const Headers* headers,
                        const ExchangeOptions& opt) const;

  // Starts a POST of `body` (which must outlive the exchange) whose answer
  // goes to `sink`. A connection that is up and idle is used first.
  Result<std::unique_ptr<Exchange>> Start(std::string_view path, std::string_view body, const Headers* headers,
                                          const ExchangeOptions& opt, Sink* sink) const;
};

Client FromFile(const runtime::File& f);
Result<Client> New();

// True when a content type names an event stream (parameters allowed).
bool IsEventStream(std::string_view contentType);

// Header name in canonical form; names with characters outside the token set
// are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Bytes allowed in header names (RFC 9110 token characters).
bool IsTokenChar(unsigned char c);
// Header names compare without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// The header lines Start writes for `headers` (names canonical, the ones
// that describe the message left out), made once by a caller that sends the
// same ones with every request, as ExchangeOptions::headLines; an error
// where Start would refuse one.
Result<std::string> FormatHeaders(const Headers& headers);

}  // namespace kalvorn::transport
