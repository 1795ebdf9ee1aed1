// The seam below the bridge: how it starts, waits on, advances and closes
// its exchanges with the host, and reads the connection settings. The real
// one speaks HTTP; tests put a scripted one in its place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcpcmd/headers.h"
#include "routing/routing.h"
#include "transport/transport.h"

namespace kalvorn::mcpcmd {

using Clock = std::chrono::steady_clock;

// What one attempt sends.
struct Attempt {
  bool get = false;          // a GET for an event stream, else a POST of `body`
  std::string_view body;     // outlives the exchange
  HeaderLines headLines;     // the message's own headers, made safe
  std::string lastEventID;   // a GET: where the stream is taken up again
  bool live = false;         // an event-stream answer goes to the sink as it comes
  // For a live stream: the bound on each silence (none: no bound).
  std::optional<Clock::duration> silence;
};

// One exchange under way. Dropping it closes its connection.
class Link {
 public:
  using Want = transport::Exchange::Want;
  virtual ~Link() = default;
  virtual Want want() const = 0;
  virtual transport::net::Socket socket() const = 0;
  // When Advance must be called even if the socket is not ready.
  virtual Clock::time_point deadline() const = 0;
  // Moves the deadline on by time the bridge could not read (blocked on
  // its own output): that time is not the host's silence.
  virtual void Postpone(Clock::duration d) = 0;
  // A live stream's bound on each silence from now on, the one under way
  // included (none: no bound).
  virtual void Bound(std::optional<Clock::duration> silence) = 0;
  // Does all it can without blocking; the answer goes to the sink given at
  // the start. An error ends the exchange.
  virtual Result<Want> Advance() = 0;
};

class Exchanger {
 public:
  virtual ~Exchanger() = default;
  virtual Result<std::unique_ptr<Link>> Start(const Attempt& a, transport::Sink& sink) = 0;
  // Which reading of the connection settings the next start uses; it moves
  // on whenever they are read again and differ.
  virtual unsigned Generation() const = 0;
  // Reads the settings again (after a 401): true when they differ.
  virtual bool Refresh() = 0;
  // Drops the settings, read again at the next start: the host may have
  // moved to another port.
  virtual void Forget() = 0;
  // Ends the host's session: a DELETE, best effort, within `limit`.
  virtual void End(const HeaderLines& headLines, Clock::duration limit) = 0;
};

using ClientFactory = std::function<Result<transport::Client>()>;

// The real one: the host's /mcp endpoint, on settings from `newClient`,
// with `headers` on every request.
class HttpExchanger final : public Exchanger {
 public:
  HttpExchanger(ClientFactory newClient, transport::Headers headers);
  Result<std::unique_ptr<Link>> Start(const Attempt& a, transport::Sink& sink) override;
  unsigned Generation() const override { return generation_; }
  bool Refresh() override;
  void Forget() override { client_.reset(); }
  void End(const HeaderLines& headLines, Clock::duration limit) override;

 private:
  Result<const transport::Client*> client();

  ClientFactory newClient_;
  std::optional<transport::Client> client_;
  std::string lastToken_, lastURL_;  // of the last settings read
  unsigned generation_ = 0;
  transport::Headers headers_;
  // The same as lines, made at the first post; none when they cannot go
  // that way (the map is sent as it is then, and refused as it was).
  std::optional<std::string> sharedLines_;
  bool sharedLinesMade_ = false;
};

// The headers of every request: Accept, and routing when set.
transport::Headers requestHeaders(const routing::Routing& r);

}  // namespace kalvorn::mcpcmd
